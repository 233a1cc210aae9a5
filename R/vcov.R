# Standard errors of a fit from the observed information.
#
# The information is the negative Hessian of the log-likelihood (under the
# guard, of the log-posterior) on the working scale of working_map(). Its
# columns are central differences of the score, which one E step gives
# analytically (R/score.R): 2p E steps in all. Steps are 1e-4 of a typical
# scale of each working parameter (1 for logits, logs and log Cholesky
# diagonals, the state's standard deviation for means and Cholesky entries).
# A piece without a score hook falls back to differences of the fast forward
# pass for its own parameters: the rows of the others are still differences
# of their scores, the block among its own parameters is formed from
# f(theta +- h_a e_a +- h_b e_b).
#
# Directions along which the information is zero (the data do not identify
# them, say an initial distribution that every series forgets before its
# first observation) are found on the information scaled to a correlation
# matrix, and the parameters that load on them are left out: the others'
# covariance is the inverse of their own block.

# Score of the working parameters `use` at theta (NA for the others).
working_score <- function(pc, map, th, use, threads = 1L) {
  par <- map$to_par(th)
  res <- engine_estep(pc$data$y, pc$data$x, pc$data$ntimes,
                      complete_native(pc$family$native(par), pc$family$rows, pc$family$finish),
                      complete_native(pc$chain$native(par), pc$chain$rows, pc$chain$finish),
                      FALSE, threads)
  g <- c(if (any(use & map$state != 0L)) pc$family$score(res$stats, par),
         if (any(use & map$state == 0L)) pc$chain$score(par, res$init, res$trans))
  map$grad(g, par, use)
}

# Negative Hessian of the objective on the working scale; with
# use_score = FALSE all of it from the forward pass.
working_information <- function(pc, map, threads = 1L, use_score = TRUE) {
  th0 <- map$theta
  p <- length(th0)
  # Parameters of the pieces with a score hook.
  use <- use_score &
    ifelse(map$state == 0L, !is.null(pc$chain$score), !is.null(pc$family$score))
  penalty <- if (is.null(pc$family$penalty)) function(par) 0 else pc$family$penalty
  H <- matrix(0, p, p)
  h <- 1e-4 * map$step
  a_rows <- which(use)
  for (a in if (length(a_rows)) seq_len(p)) {
    up <- dn <- th0
    up[a] <- up[a] + h[a]
    dn[a] <- dn[a] - h[a]
    gu <- working_score(pc, map, up, use, threads)
    gd <- working_score(pc, map, dn, use, threads)
    H[a_rows, a] <- (gu[a_rows] - gd[a_rows]) / (2 * h[a])
  }
  rest <- which(!use)
  if (length(rest)) {
    H[rest, a_rows] <- t(H[a_rows, rest])
    H[rest, rest] <- loglik_hessian(pc, map, rest, 1e-3 * map$step[rest], penalty, threads)
  }
  -(H + t(H)) / 2
}

# The Hessian among the working parameters `idx` by central differences of
# the fast forward pass, recomputing only the log densities of the states a
# step touches and the chain only when a step touches it.
loglik_hessian <- function(pc, map, idx, h, penalty, threads = 1L) {
  th0 <- map$theta
  m <- map$m
  par0 <- map$to_par(th0)
  ld0 <- pc$family$logdens(par0, threads = threads)
  ch0 <- native_chain(pc, par0)
  f <- function(th, touched) {
    st <- unique(map$state[touched])
    if (any(st < 0L)) st <- c(setdiff(st, -1L), seq_len(m))
    par <- map$to_par(th)
    ld <- ld0
    es <- st[st > 0L]
    if (length(es)) ld[, es] <- pc$family$logdens(par, es, threads)
    ch <- if (any(st == 0L)) native_chain(pc, par) else ch0
    fast_forward(ld, ch, pc$data$ntimes, threads)$loglik + penalty(par)
  }
  f0 <- fast_forward(ld0, ch0, pc$data$ntimes, threads)$loglik + penalty(par0)
  k <- length(idx)
  H <- matrix(0, k, k)
  e <- function(a, s) {
    v <- numeric(length(th0))
    v[idx[a]] <- s
    v
  }
  for (a in seq_len(k)) {
    ia <- idx[a]
    H[a, a] <- (f(th0 + e(a, h[a]), ia) - 2 * f0 + f(th0 - e(a, h[a]), ia)) / h[a]^2
    for (b in seq_len(a - 1L)) {
      ea <- e(a, h[a])
      eb <- e(b, h[b])
      tch <- c(ia, idx[b])
      v <- f(th0 + ea + eb, tch) - f(th0 + ea - eb, tch) -
        f(th0 - ea + eb, tch) + f(th0 - ea - eb, tch)
      H[a, b] <- H[b, a] <- v / (4 * h[a] * h[b])
    }
  }
  H
}

# Working parameters along which the information I is zero: those whose
# diagonal entry vanishes on the working parameters' typical scales, and
# those that load on the eigenvectors of the rest (as a correlation matrix)
# with eigenvalues near zero.
null_directions <- function(I, step, tol = 1e-9) {
  p <- nrow(I)
  Is <- I * outer(step, step)
  dg <- diag(Is)
  null <- which(!(abs(dg) > tol * max(abs(dg), 0)))
  keep <- setdiff(seq_len(p), null)
  while (length(keep)) {
    s <- sqrt(abs(dg[keep]))
    ev <- eigen(Is[keep, keep, drop = FALSE] / outer(s, s), symmetric = TRUE)
    small <- abs(ev$values) <= tol * max(abs(ev$values))
    if (!any(small)) break
    load <- rowSums(ev$vectors[, small, drop = FALSE]^2)
    out <- keep[load > 1e-4]
    null <- c(null, out)
    keep <- setdiff(keep, out)
  }
  sort(null)
}

# Names of the natural parameters that move with the working parameters
# `idx`.
moved_params <- function(map, idx) {
  th0 <- map$theta
  nat0 <- map$params(map$to_par(th0))
  moved <- logical(length(nat0))
  for (a in idx) {
    th <- th0
    th[a] <- th[a] + map$step[a]
    moved <- moved | map$params(map$to_par(th)) != nat0
  }
  names(nat0)[moved]
}

# Covariance of the working parameters and what is needed to map it back.
# The covariance is 0 in the rows and columns of unidentified parameters
# (`null`), which the natural covariance turns into NA.
working_vcov <- function(object, threads = 1L, pc = model_pieces(object), use_score = TRUE) {
  map <- working_map(object, pc)
  p <- length(map$theta)
  I <- working_information(pc, map, threads, use_score)
  if (!all(is.finite(I))) qv_stop("vcov_not_finite")
  null <- if (p > 0) null_directions(I, map$step) else integer(0)
  keep <- setdiff(seq_len(p), null)
  unidentified <- character(0)
  if (length(null)) {
    unidentified <- setdiff(moved_params(map, null), names(map$held))
    qv_warn("vcov_not_identified", paste(unidentified, collapse = ", "))
  }
  V <- matrix(0, p, p)
  Vk <- tryCatch(solve(I[keep, keep, drop = FALSE]), error = function(err) NULL)
  if (is.null(Vk) || inherits(try(chol((Vk + t(Vk)) / 2), silent = TRUE), "try-error")) {
    qv_warn("vcov_not_pd")
    if (is.null(Vk)) Vk <- matrix(NA_real_, length(keep), length(keep))
  }
  V[keep, keep] <- Vk
  list(V = V, map = map, null = null, unidentified = unidentified)
}

# The natural parameters' covariance by the delta method; held parameters
# (fixed, on the boundary) get NA.
natural_vcov <- function(w) {
  map <- w$map
  th0 <- map$theta
  nat0 <- map$params(map$to_par(th0))
  p <- length(th0)
  J <- matrix(0, length(nat0), p)
  h <- 1e-5 * map$step
  for (a in seq_len(p)) {
    up <- th0
    dn <- th0
    up[a] <- up[a] + h[a]
    dn[a] <- dn[a] - h[a]
    J[, a] <- (map$params(map$to_par(up)) -
                 map$params(map$to_par(dn))) / (2 * h[a])
  }
  V <- J %*% w$V %*% t(J)
  V <- (V + t(V)) / 2
  dimnames(V) <- list(names(nat0), names(nat0))
  why <- c(map$held, setNames(rep("not identified", length(w$unidentified)), w$unidentified))
  held <- intersect(names(why), names(nat0))
  V[held, ] <- NA_real_
  V[, held] <- NA_real_
  structure(V, held = why[held])
}

#' Covariance matrix, confidence intervals and standard errors of a fit
#'
#' `vcov()` returns the asymptotic covariance matrix of the estimates from
#' the observed information, `confint()` Wald intervals, and
#' [summary()][print.qvhmm] shows both.
#'
#' The observed information is the negative Hessian of the log-likelihood,
#' computed on an unconstrained parameterisation: probability vectors
#' (initial distribution, rows of the transition matrix, the off-diagonal
#' rows of the switching matrix, the dwell-length probabilities together with
#' the probability of a longer dwell) by multinomial logits, rates by their
#' logs, covariance matrices by their Cholesky factor with a log diagonal,
#' means and coefficients as they are. The Hessian is formed by central
#' differences of the score, the gradient of the log-likelihood, which one
#' E step gives exactly (by Fisher's identity, the gradient of the expected
#' complete-data log-likelihood): two E steps per parameter. It is inverted,
#' and the delta method carries the result over to the natural parameters.
#' Parameters held at their values — fixed ones,
#' probabilities on the boundary of their range (the initial distribution of
#' a single series), structural zeros (the off-diagonal entries of a
#' diagonal or spherical covariance, the coefficients of the reference move
#' of each row under transition covariates) — have no standard error: their
#' rows and columns are `NA`, and the attribute `"held"` says why.
#' So have parameters that the data do not identify, along which the
#' information is zero (an initial distribution, say, when every series
#' starts with rows with nothing observed, long enough for the chain to
#' forget where it started): a warning names them, and the others' standard
#' errors are those with them held at their estimates.
#'
#' The parameterisation follows the fit's model: a diagonal covariance by
#' its log variances, a spherical one by its log variance, tied covariances
#' by one shared log-Cholesky factor; the free entries of a covariance with
#' fixed entries as they are (shared by all states when tied); transition-covariate
#' coefficients as they are. With the guard `prior`, the fit maximises the
#' log-posterior, and the information is its negative Hessian (the prior's
#' curvature included), so the covariance is that of the posterior's
#' normal approximation at the estimate.
#'
#' `confint()` forms each interval on a scale on which the parameter is
#' unbounded — logit for probabilities, log for variances and rates, the
#' identity for means, coefficients and covariances — and maps it back, so
#' that the interval stays inside the parameter space.
#'
#' @param object A fit from [fit_mvnhmm()], [fit_mvnhmm_ct()] or
#'   [fit_mvnhsmm()].
#' @param parm Names or indices of the parameters; all by default.
#' @param level Confidence level.
#' @param threads Threads of the log-likelihood evaluations.
#' @param ... Not used.
#' @return `vcov()`: a symmetric matrix whose rows and columns are named after
#'   the parameters: `delta[j]`, `gamma[i,j]` (or `Q[i,j]`, or `omega[i,j]`
#'   and `dwellprob[j,k]`), `mu[j,k]` (state `j`, component `k`),
#'   `sigma[j,k,l]` (`k <= l`) and `coef[j,k,l]` (covariate `l`). A fit
#'   with transition covariates has `beta[i,j,k]` in place of `gamma[i,j]`,
#'   indexed as its array `beta`: the move from state `i` to state `j`,
#'   `k = 1` its intercept and `k = 1 + l` its coefficient of column `l` of
#'   `xtrans`.
#'   `confint()`: a matrix with one row per parameter and the lower and upper
#'   limits in its columns.
#' @name vcov.qvhmm
#' @examples
#' set.seed(1)
#' gamma <- matrix(c(0.9, 0.1, 0.2, 0.8), 2, byrow = TRUE)
#' sim <- rmvnhmm(400, c(0.5, 0.5), gamma, list(c(0, 0), c(3, 2)),
#'                list(diag(2), diag(2)))
#' fit <- fit_mvnhmm(sim$series, 2, nstart = 3)
#' sqrt(diag(vcov(fit)))
#' confint(fit)
NULL

#' @rdname vcov.qvhmm
#' @export
#' @importFrom stats vcov
vcov.qvhmm <- function(object, threads = getOption("quorval.threads", 1L), ...) {
  check_inference_fit(object)
  check_whole(threads, "threads", 1)
  natural_vcov(working_vcov(object, threads))
}

# Scale on which a parameter's Wald interval is formed: "logit", "log",
# "neglog" (minus a positive rate) or "identity".
param_scale <- function(nm) {
  kind <- sub("\\[.*", "", nm)
  idx <- regmatches(nm, regexpr("\\[.*\\]", nm))
  ij <- lapply(strsplit(gsub("\\[|\\]", "", idx), ","), as.integer)
  vapply(seq_along(nm), function(i) {
    switch(kind[i],
           delta = , gamma = , omega = , dwellprob = "logit",
           Q = if (ij[[i]][1] == ij[[i]][2]) "neglog" else "log",
           sigma = if (ij[[i]][2] == ij[[i]][3]) "log" else "identity",
           "identity")
  }, character(1))
}

# Wald intervals on the parameters' unbounded scales.
wald_intervals <- function(est, se, level) {
  z <- stats::qnorm(1 - (1 - level) / 2)
  sc <- param_scale(names(est))
  lo <- hi <- rep(NA_real_, length(est))
  for (i in seq_along(est)) {
    e <- est[i]
    s <- se[i]
    if (!is.finite(s)) next
    switch(sc[i],
           logit = {
             if (e <= 0 || e >= 1) next
             g <- s / (e * (1 - e))
             lo[i] <- stats::plogis(stats::qlogis(e) - z * g)
             hi[i] <- stats::plogis(stats::qlogis(e) + z * g)
           },
           log = {
             if (e <= 0) next
             lo[i] <- e * exp(-z * s / e)
             hi[i] <- e * exp(z * s / e)
           },
           neglog = {
             if (e >= 0) next
             lo[i] <- e * exp(z * s / -e)
             hi[i] <- e * exp(-z * s / -e)
           },
           {
             lo[i] <- e - z * s
             hi[i] <- e + z * s
           })
  }
  cbind(lo, hi)
}

#' @rdname vcov.qvhmm
#' @export
#' @importFrom stats confint
confint.qvhmm <- function(object, parm, level = 0.95,
                           threads = getOption("quorval.threads", 1L), ...) {
  check_level(level)
  V <- vcov(object, threads = threads)
  est <- fit_params(object)
  if (!missing(parm)) {
    if (is.numeric(parm)) parm <- names(est)[parm]
    bad <- setdiff(parm, names(est))
    if (length(bad) || anyNA(parm))
      stop_arg("parm", "names or indices of the fit's parameters (see names(coef) of vcov())")
    est <- est[parm]
  }
  ci <- wald_intervals(est, sqrt(pmax(diag(V)[names(est)], 0)), level)
  pct <- paste(format(100 * c((1 - level) / 2, 1 - (1 - level) / 2), trim = TRUE,
                      scientific = FALSE, digits = 3), "%")
  dimnames(ci) <- list(names(est), pct)
  ci
}

# Standard errors and intervals for summary(): the parameter table, why some
# parameters have none, and the dwell times' standard errors.
summary_inference <- function(object, se, level, threads) {
  check_flag(se, "se")
  if (!se) return(NULL)
  check_level(level)
  check_whole(threads, "threads", 1)
  check_inference_fit(object)
  w <- working_vcov(object, threads)
  V <- natural_vcov(w)
  est <- fit_params(object)
  s <- sqrt(pmax(diag(V)[names(est)], 0))
  ci <- wald_intervals(est, s, level)
  tab <- data.frame(estimate = est, se = s, lower = ci[, 1], upper = ci[, 2],
                    row.names = names(est))
  list(table = tab, level = level, held = attr(V, "held"), dwell_se = dwell_se(object, w))
}

print_inference <- function(inf, digits) {
  if (is.null(inf)) return(invisible())
  cat(sprintf("\nParameters (estimate, standard error, %s%% Wald interval):\n",
              format(100 * inf$level)))
  print(inf$table, digits = digits)
  if (length(inf$held)) {
    why <- split(names(inf$held), inf$held)
    cat("No standard error (NA) for parameters that are held:\n")
    for (r in names(why))
      cat(sprintf("  %s: %s\n", r, paste(why[[r]], collapse = ", ")))
  }
  invisible()
}
