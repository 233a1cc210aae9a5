#' Methods for fitted multivariate normal hidden Markov models
#'
#' `print()` shows the estimates (and, when the data had gaps, how many
#' components and rows were missing), `summary()` adds per-state occupancy
#' and expected dwell times and, by default, standard errors and Wald
#' intervals of the parameters and of the dwell times (see
#' [vcov()][vcov.mvnhmm]), `logLik()` returns the maximised
#' log-likelihood with its degrees of freedom and number of observations
#' (time points, whatever was missing in them), so that [AIC()] and
#' [BIC()] work.
#'
#' @param x,object A fitted model from [fit_mvnhmm()].
#' @param digits Number of significant digits to print.
#' @param se If `TRUE`, `summary()` computes the observed information and
#'   shows standard errors and confidence intervals.
#' @param level Level of the confidence intervals.
#' @param threads Threads of the log-likelihood evaluations behind the
#'   standard errors.
#' @param ... Not used.
#' @return `print()` returns `x` invisibly; `summary()` an object of class
#'   `"summary.mvnhmm"`; `logLik()` an object of class `"logLik"`;
#'   `nobs()` the number of time points.
#' @name mvnhmm-methods
#' @examples
#' set.seed(1)
#' gamma <- matrix(c(0.9, 0.1, 0.1, 0.9), 2)
#' sim <- rmvnhmm(200, c(0.5, 0.5), gamma, list(c(0, 0), c(4, 4)),
#'                list(diag(2), diag(2)))
#' fit <- fit_mvnhmm(sim$series, 2, nstart = 2)
#' summary(fit)
#' logLik(fit)
#' BIC(fit)
NULL

#' @rdname mvnhmm-methods
#' @export
print.mvnhmm <- function(x, digits = max(3L, getOption("digits") - 3L), ...) {
  print_header(x, "Multivariate normal hidden Markov model", "", digits)
  cat("\nTransition matrix:\n")
  print(named_square(x$gamma), digits = digits)
  print_emission(x, digits)
  invisible(x)
}

# Everything print() of a fit shows.
print_fields <- function(x) {
  c("m", "y", "x", "ntimes", "nobs", "loglik", "df", "iterations", "converged", "starts",
    "delta", chain_fields(x), "mu", "sigma", "coef", "fixed", "prior")
}

# The lines every fitted model starts with, through the initial distribution.
print_header <- function(x, title, states, digits) {
  check_fit(x, print_fields(x), "x")
  cat(title, "\n", sep = "")
  cat(sprintf("%d states%s, %d-dimensional observations%s, %d time points in %d series\n",
              x$m, states, ncol(x$y), if (is.null(x$x)) "" else
                sprintf(" with %d covariate(s)", ncol(x$x)),
              x$nobs, length(x$ntimes)))
  miss <- missing_counts(x$y)
  if (miss[["components"]] > 0)
    cat(sprintf("%d of %d components missing, in %d of %d rows (%d with nothing observed)\n",
                miss[["components"]], length(x$y), miss[["rows"]], nrow(x$y),
                miss[["empty_rows"]]))
  cat(sprintf("log-likelihood %s, df %d, AIC %s, BIC %s\n",
              format(x$loglik, digits = digits + 3L), as.integer(x$df),
              format(stats::AIC(x), digits = digits + 3L),
              format(stats::BIC(x), digits = digits + 3L)))
  cat(sprintf("EM %s after %d iterations (%s)\n",
              if (x$converged) "converged" else "did NOT converge", x$iterations,
              starts_line(x$starts)))
  print_structure(x)
  cat("\n")
  cat("Initial distribution:\n")
  print(setNames(x$delta, state_names(x$m)), digits = digits)
}

# The model's shape where it differs from the default: covariance
# structure, fixed parameters, transition covariates and the guard.
print_structure <- function(x) {
  parts <- c(
    if (!is.null(x$covariance) && x$covariance != "full")
      sprintf("%s covariances", x$covariance),
    if (n_fixed(x$fixed) > 0)
      sprintf("%d fixed parameter entries (%s)", n_fixed(x$fixed),
              paste(names(x$fixed), collapse = ", ")),
    if (!is.null(x$xtrans))
      sprintf("transition covariates: %s", paste(colnames(x$xtrans), collapse = ", ")),
    if (!is.null(x$prior))
      sprintf("inverse-Wishart prior on the covariances (df %s)%s", format(x$prior$df),
              if (!is.null(x$starts$guarded) && any(x$starts$guarded))
                sprintf(", which held states in %d of %d runs", sum(x$starts$guarded),
                        nrow(x$starts)) else ""))
  if (length(parts)) cat("Model: ", paste(parts, collapse = "; "), "\n", sep = "")
}

# How many starts were made, how many went on to convergence and how many
# distinct optima those reached.
starts_line <- function(starts) {
  n <- nrow(starts)
  if (n == 1L) return("1 start")
  full <- sum(starts$status != "short run only")
  k <- n_optima(starts)
  sprintf("best of %d starts; %d run to convergence reached %d distinct optim%s", n, full, k,
          if (k == 1L) "um" else "a")
}

# The distinct optima of a starts table: log-likelihood and how many starts
# reached each.
optima_table <- function(starts) {
  ok <- !is.na(starts$optimum)
  if (!any(ok)) return(NULL)
  ids <- sort(unique(starts$optimum[ok]))
  data.frame(optimum = ids,
             loglik = vapply(ids, function(i) max(starts$loglik[ok & starts$optimum == i]),
                             numeric(1)),
             starts = vapply(ids, function(i) sum(ok & starts$optimum == i), integer(1)))
}

# Means (or intercepts and coefficients) and covariances.
print_emission <- function(x, digits) {
  cat(if (is.null(x$x)) "\nMeans (one column per state):\n" else
    "\nIntercepts (one column per state):\n")
  print(mean_table(x), digits = digits)
  if (!is.null(x$coef)) {
    cat("\nCoefficients:\n")
    for (j in seq_len(x$m)) {
      cat(state_names(x$m)[j], "\n")
      print(x$coef[[j]], digits = digits)
    }
  }
  cat("\nCovariances:\n")
  for (j in seq_len(x$m)) {
    cat(state_names(x$m)[j], "\n")
    print(x$sigma[[j]], digits = digits)
  }
}

state_names <- function(m) paste("state", seq_len(m))

# Horizontal legend just above the plotting region.
state_legend <- function(m, col, pch) {
  graphics::legend("bottomright", legend = state_names(m), col = col[seq_len(m)],
                   pch = pch, bty = "n", horiz = TRUE, cex = 0.8, xpd = NA,
                   inset = c(0, 1))
}

named_square <- function(g) {
  dimnames(g) <- list(from = state_names(nrow(g)), to = state_names(nrow(g)))
  g
}

mean_table <- function(x) {
  tab <- do.call(cbind, x$mu)
  dimnames(tab) <- list(var_names(x$y), state_names(x$m))
  tab
}

var_names <- function(y) {
  if (!is.null(colnames(y))) colnames(y) else paste0("y", seq_len(ncol(y)))
}

#' @rdname mvnhmm-methods
#' @export
summary.mvnhmm <- function(object, se = TRUE, level = 0.95,
                           threads = getOption("quorval.threads", 1L), ...) {
  check_fit(object, summary_fields(object))
  g <- object$gamma
  fit_summary(object, "dwell", 1 / (1 - diag(g)), "summary.mvnhmm",
              stationary = stationary(g),
              inference = summary_inference(object, se, level, threads))
}

#' @rdname mvnhmm-methods
#' @export
print.summary.mvnhmm <- function(x, digits = max(3L, getOption("digits") - 3L), ...) {
  print_fit_summary(x, "expected dwell time", digits)
  if (!is.null(x$stationary)) {
    cat("\nStationary distribution:\n")
    print(setNames(x$stationary, state_names(length(x$stationary))), digits = digits)
  }
  invisible(x)
}

# The summary every fit shares: a table of its states whose last column, the
# time spent in a state, differs by model; `...` adds model-specific parts.
fit_summary <- function(object, time_name, time, class, ..., inference = NULL) {
  check_fit(object, summary_fields(object))
  states <- data.frame(initial = object$delta, occupancy = colMeans(object$posterior),
                       row.names = state_names(object$m))
  states[[time_name]] <- time
  if (!is.null(inference)) states[[paste(time_name, "se")]] <- inference$dwell_se
  structure(list(fit = object, states = states, ..., inference = inference,
                 aic = stats::AIC(object), bic = stats::BIC(object)),
            class = class)
}

summary_fields <- function(object) c(print_fields(object), "posterior")

print_fit_summary <- function(x, time_label, digits) {
  print(x$fit, digits = digits)
  opt <- optima_table(x$fit$starts)
  if (!is.null(opt) && nrow(x$fit$starts) > 1L) {
    cat("\nDistinct optima of the runs that converged:\n")
    print(opt, digits = digits + 3L, row.names = FALSE)
  }
  cat("\nStates (initial probability, mean posterior occupancy, ", time_label, "):\n",
      sep = "")
  print(x$states, digits = digits)
  print_inference(x$inference, digits)
  invisible(x)
}

# Left eigenvector of eigenvalue 1, when the chain has a unique one.
stationary <- function(g) {
  m <- nrow(g)
  A <- rbind(t(g) - diag(m), rep(1, m))
  s <- tryCatch(qr.solve(A, c(rep(0, m), 1)), error = function(e) NULL)
  if (is.null(s) || any(s < -1e-8)) return(NULL)
  pmax(s, 0)
}

#' @rdname mvnhmm-methods
#' @export
logLik.mvnhmm <- function(object, ...) {
  check_fit(object, c("loglik", "df", "nobs"))
  structure(object$loglik, df = object$df, nobs = object$nobs, class = "logLik")
}

#' @rdname mvnhmm-methods
#' @export
nobs.mvnhmm <- function(object, ...) {
  check_fit(object, "nobs")
  object$nobs
}

#' State probabilities, decoded states and imputed values of a fitted model
#'
#' For the data of the fit or for new data under the fitted parameters:
#' smoothed (posterior) state probabilities from the forward-backward
#' recursion, the most likely state path (Viterbi), the most probable
#' state at each time point on its own, or the observations with their
#' missing components filled in.
#'
#' Observations may have missing components (`NA`): every row counts,
#' through the density of its observed part (see [nodeprob_mvn()]).
#' `type = "impute"` returns the observations with each missing component
#' replaced by its posterior mean, `sum_j P(state j | data) E[y_m | y_o, j]`,
#' where `E[y_m | y_o, j]` is the conditional mean of the missing block given
#' the observed one under the normal distribution of state `j` (at that time
#' point's covariates). Observed components are returned as they are.
#'
#' @param object A fitted model from [fit_mvnhmm()].
#' @param newdata Optional new observations (a matrix or data frame with the
#'   columns of the fitted data; `NA` marks a missing component); by default
#'   those of the fit. When both it and the fitted data have column names, its
#'   columns are taken by name (and must be the same names); otherwise in order.
#' @param ntimes Lengths of the stacked series of `newdata`.
#' @param x Covariates of `newdata`, for a model fitted with covariates;
#'   their columns are matched to the fitted covariates as those of
#'   `newdata` are.
#' @param type `"posterior"` for the matrix of state probabilities,
#'   `"viterbi"` for the most likely path, `"local"` for the state of highest
#'   posterior probability at each time point, `"impute"` for the
#'   observations with their missing components filled in, `"forecast"` for
#'   the state probabilities `h` steps past the end of each series of the fit
#'   (from the filtered probabilities of its last row).
#' @param h Forecast horizons: whole numbers of steps, or for a
#'   continuous-time fit, time units after the last observation.
#' @param ... Not used.
#' @return For `"posterior"` a matrix with one row per time point and one
#'   column per state; for `"impute"` a matrix like the observations;
#'   for `"forecast"` a data frame with the series, the horizon `h` and the
#'   state probabilities, one row per series and horizon;
#'   otherwise an integer vector of states.
#' @export
#' @examples
#' set.seed(1)
#' gamma <- matrix(c(0.9, 0.1, 0.1, 0.9), 2)
#' sim <- rmvnhmm(200, c(0.5, 0.5), gamma, list(c(0, 0), c(2, 2)),
#'                list(diag(2), matrix(c(1, 0.8, 0.8, 1), 2)))
#' fit <- fit_mvnhmm(sim$series, 2, nstart = 2)
#' head(predict(fit))
#' mean(predict(fit, type = "viterbi") == sim$state)
#' # New data with gaps: decoded, and filled in.
#' new <- sim$series[1:6, ]
#' new[c(2, 5), 1] <- NA
#' new[3, ] <- NA
#' predict(fit, newdata = new, type = "viterbi")
#' predict(fit, newdata = new, type = "impute")
predict.mvnhmm <- function(object, newdata = NULL, ntimes = NULL, x = NULL,
                           type = c("posterior", "viterbi", "local", "impute", "forecast"),
                           h = 1, ...) {
  type <- match_choice(type)
  if (type == "forecast") {
    if (!is.null(newdata)) qv_stop("forecast_newdata")
    return(forecast_states(object, h))
  }
  if (is.null(newdata)) {
    if (!is.null(ntimes) || !is.null(x)) qv_stop("with_newdata", "'ntimes' and 'x'")
    if (type %in% c("posterior", "local")) {
      check_fit(object, "posterior")
      if (type == "posterior") return(state_cols(object$posterior))
      return(max.col(object$posterior, ties.method = "first"))
    }
  }
  check_fit(object, c("delta", "gamma", "mu", "sigma", "coef", "ntimes",
                      if (is.null(newdata) && type == "impute") "posterior"))
  if (is.null(newdata)) {
    y <- object$y
    x <- object$x
    ntimes <- object$ntimes
    if (type == "impute") return(impute_fit(object, y, x, object$posterior))
  } else {
    y <- newdata_obs(object, newdata)
    if (is.null(ntimes)) ntimes <- nrow(y)
    check_ntimes(ntimes, nrow(y))
  }
  chain <- list(type = "indexed", delta = object$delta,
                P = array(object$gamma, c(object$m, object$m, 1L)), index = NULL)
  chain_states(object, y, x, ntimes, chain, type)
}

# The observations of `newdata`, checked against the fitted model: missing
# components are allowed, and its columns are matched to those of the fitted
# data by name when both have names.
newdata_obs <- function(object, newdata) {
  y <- as_obs(newdata, "newdata", allow_missing = TRUE)
  if (nrow(y) < 1L) qv_stop("newdata_empty")
  if (ncol(y) != ncol(object$y))
    stop_arg("newdata", sprintf("a matrix with %d columns", ncol(object$y)))
  match_columns(y, object$y, "newdata")
}

# Posterior state probabilities, their most probable states ("local"), the
# observations with missing components filled in ("impute") or the Viterbi
# path of y under a fit's emission parameters and a chain in the engine's
# form; the semi-Markov chain reports the states, not the expanded states.
# Densities are on the log scale, so an outlier stays a finite step, and
# missing components are integrated out.
chain_states <- function(object, y, x, ntimes, chain, type) {
  if (is.null(object$x) != is.null(x)) qv_stop(if (is.null(x)) "needs_x" else "no_x")
  if (!is.null(x)) x <- as_covariates(covariates(object, x), nrow(y))
  fam <- fit_family(object, y, x)
  if (type == "viterbi")
    return(.Call(quorval_viterbi_log, chain, mvn_logdens(y, x, fam), as.double(ntimes)))
  post <- state_cols(engine_estep(y, x, as.double(ntimes), fam, chain, posterior = TRUE)$posterior)
  switch(type,
         posterior = post,
         local = max.col(post, ties.method = "first"),
         impute = impute_fit(object, y, x, post))
}

# The engine's emission list for a fit's parameters at y (checked) and the
# covariates x (checked, or NULL).
fit_family <- function(object, y, x) {
  d <- ncol(y)
  m <- object$m
  q <- if (is.null(x)) 0L else ncol(x)
  B <- array(0, c(1L + q, d, m))
  for (j in seq_len(m)) B[, , j] <- rbind(object$mu[[j]], if (q > 0) t(object$coef[[j]]))
  miss <- missing_patterns(y)
  list(B = B, sigma = array(unlist(lapply(object$sigma, as.double)), c(d, d, m)),
       diagonal = FALSE, pattern = miss$pattern, observed = miss$observed)
}

# y with its missing components filled in from the posterior `post` (one
# column per state of the fit's emission parameters).
impute_fit <- function(object, y, x, post) {
  if (!is.null(x)) x <- as_covariates(x, nrow(y))
  out <- impute_obs(y, x, post, object$mu, object$sigma, object$coef)
  if (is.null(colnames(out))) colnames(out) <- colnames(object$y)
  out
}

# Covariates given to a method of a fit with covariates: their columns are
# those of the fitted covariates, matched by name when both have names.
covariates <- function(object, x) {
  x <- as_obs(x, "x")
  if (ncol(x) != ncol(object$x))
    stop_arg("x", sprintf("a matrix with %d columns", ncol(object$x)))
  match_columns(x, object$x, "x")
}

# The generator state that simulate() reports, after `seed` is set when
# given; the caller restores the previous state with restore() on exit, as
# stats::simulate() does.
seed_scope <- function(seed) {
  if (!exists(".Random.seed", envir = globalenv(), inherits = FALSE)) stats::runif(1)
  if (is.null(seed))
    return(list(rng = get(".Random.seed", envir = globalenv()), restore = function() NULL))
  old <- get(".Random.seed", envir = globalenv())
  set.seed(seed)
  list(rng = structure(seed, kind = as.list(RNGkind())),
       restore = function() assign(".Random.seed", old, envir = globalenv()))
}

state_cols <- function(p) {
  colnames(p) <- state_names(ncol(p))
  p
}

#' Simulate from a fitted model
#'
#' Draws `nsim` independent series of length `n` from the fitted model with
#' [rmvnhmm()], stacked one below the other as [fit_mvnhmm()] takes them.
#' For a model with covariates the observation noise and the states are
#' drawn the same way and the covariate-dependent means are added; `x`
#' (default: the covariates of the fit) then fixes `n`.
#'
#' @param object A fitted model from [fit_mvnhmm()].
#' @param nsim Number of series.
#' @param seed Optional seed for [set.seed()]; R's generator state is
#'   restored afterwards, as in [stats::simulate()].
#' @param n Length of each series; by default the total length of the fitted
#'   data.
#' @param x Covariates, one row per time point of a series (models with
#'   covariates only).
#' @param ... Not used.
#' @return A list with `series` (matrix), `state` (integer vector) and
#'   `ntimes` (the series lengths); attribute `"seed"` holds the generator
#'   state used.
#' @export
#' @importFrom stats simulate
#' @examples
#' set.seed(1)
#' gamma <- matrix(c(0.9, 0.1, 0.1, 0.9), 2)
#' sim <- rmvnhmm(200, c(0.5, 0.5), gamma, list(c(0, 0), c(3, 3)),
#'                list(diag(2), diag(2)))
#' fit <- fit_mvnhmm(sim$series, 2, nstart = 2)
#' new <- simulate(fit, nsim = 2, n = 50, seed = 7)
#' str(new)
simulate.mvnhmm <- function(object, nsim = 1, seed = NULL, n = NULL, x = NULL, ...) {
  check_fit(object, c("nobs", "delta", "gamma", "mu", "sigma", "coef"))
  check_whole(nsim, "nsim", 1)
  scope <- seed_scope(seed)
  on.exit(scope$restore())
  rng <- scope$rng
  d <- ncol(object$y)
  if (!is.null(object$coef)) {
    x <- covariates(object, if (is.null(x)) object$x else x)
    if (!is.null(n) && n != nrow(x)) stop_arg("n", sprintf("nrow(x) (%d)", nrow(x)))
    n <- nrow(x)
    mu <- rep(list(numeric(d)), object$m)
  } else {
    if (!is.null(x)) qv_stop("no_x")
    if (is.null(n)) n <- object$nobs
    mu <- object$mu
  }
  check_whole(n, "n", 1)
  sims <- lapply(seq_len(nsim), function(i)
    rmvnhmm(n, object$delta, object$gamma, mu, object$sigma))
  series <- do.call(rbind, lapply(sims, `[[`, "series"))
  state <- unlist(lapply(sims, `[[`, "state"))
  if (!is.null(object$coef)) {
    xx <- x[rep(seq_len(n), nsim), , drop = FALSE]
    means <- t(vapply(seq_along(state), function(t)
      object$mu[[state[t]]] + as.vector(object$coef[[state[t]]] %*% xx[t, ]), numeric(d)))
    series <- series + matrix(means, ncol = d)
  }
  colnames(series) <- colnames(object$y)
  structure(list(series = series, state = state, ntimes = rep(as.double(n), nsim)),
            seed = rng)
}

#' Plot a fitted model
#'
#' Base-graphics views of a fit: `"series"` draws each observed variable
#' against time with the points coloured by the decoded (Viterbi) state,
#' `"posterior"` the smoothed probability of each state against time, and
#' `"scatter"` the first two variables against each other, coloured by
#' decoded state, with each state's 95% ellipse (models without covariates),
#' and `"residuals"` a normal QQ plot and the autocorrelation function of
#' each column of the forecast pseudo-residuals ([residuals()][residuals.mvnhmm]).
#' Vertical dashed lines mark the boundaries of stacked series.
#'
#' @param x A fitted model from [fit_mvnhmm()].
#' @param type Which view to draw.
#' @param col Colours of the states.
#' @param ... Further graphical parameters passed to [graphics::plot()].
#' @return `x`, invisibly.
#' @importFrom grDevices hcl.colors
#' @export
#' @examples
#' set.seed(1)
#' gamma <- matrix(c(0.9, 0.1, 0.1, 0.9), 2)
#' sim <- rmvnhmm(200, c(0.5, 0.5), gamma, list(c(0, 0), c(3, 3)),
#'                list(diag(2), diag(2)))
#' fit <- fit_mvnhmm(sim$series, 2, nstart = 2)
#' plot(fit)
#' plot(fit, type = "posterior")
#' plot(fit, type = "scatter")
#' plot(fit, type = "residuals")
plot.mvnhmm <- function(x, type = c("series", "posterior", "scatter", "residuals"),
                        col = hcl.colors(x$m, "Dark 3"), ...) {
  type <- match_choice(type)
  check_fit(x, c("m", "ntimes", "nobs", if (type == "posterior") "posterior"), "x")
  if (type == "residuals") return(plot_residuals(x, ...))
  if (length(col) < x$m) stop_arg("col", sprintf("%d colours, one per state", x$m))
  T <- x$nobs
  bounds <- cumsum(x$ntimes)[-length(x$ntimes)] + 0.5
  if (type == "series") {
    state <- predict(x, type = "viterbi")
    d <- ncol(x$y)
    op <- graphics::par(mfrow = c(d, 1), mar = c(2, 4, 1.5, 1), oma = c(2, 0, 1.5, 0))
    on.exit(graphics::par(op))
    nm <- var_names(x$y)
    for (k in seq_len(d)) {
      graphics::plot(seq_len(T), x$y[, k], type = "l", col = "grey75", xlab = "",
                     ylab = nm[k], ...)
      graphics::points(seq_len(T), x$y[, k], pch = 20, col = col[state])
      graphics::abline(v = bounds, lty = 2, col = "grey40")
      if (k == 1L) state_legend(x$m, col, pch = 20)
    }
    graphics::mtext("time", side = 1, outer = TRUE, line = 0.5)
    graphics::mtext("observations coloured by decoded state", side = 3, outer = TRUE,
                    adj = 0.05, line = 0.5)
  } else if (type == "posterior") {
    # Stacked bands: the height of band j at time t is P(state j | data).
    op <- graphics::par(mar = c(4, 4, 3, 1))
    on.exit(graphics::par(op))
    graphics::plot(NA, xlim = c(0.5, T + 0.5), ylim = c(0, 1), xaxs = "i", yaxs = "i",
                   xlab = "time", ylab = "posterior state probability", ...)
    upper <- t(apply(x$posterior, 1, cumsum))
    if (x$m == 1L) upper <- t(upper)
    lower <- cbind(0, upper[, -x$m, drop = FALSE])
    tt <- c(seq_len(T) - 0.5, seq_len(T) + 0.5)
    o <- order(tt)
    for (j in seq_len(x$m)) {
      graphics::polygon(c(tt[o], rev(tt[o])),
                        c(rep(upper[, j], 2)[o], rev(rep(lower[, j], 2)[o])),
                        col = col[j], border = NA)
    }
    graphics::abline(v = bounds, lty = 2, col = "grey20")
    state_legend(x$m, col, pch = 15)
  } else {
    if (ncol(x$y) < 2L) qv_stop("scatter_vars")
    state <- predict(x, type = "viterbi")
    nm <- var_names(x$y)
    graphics::plot(x$y[, 1], x$y[, 2], pch = 20, col = col[state], xlab = nm[1],
                   ylab = nm[2], ...)
    if (is.null(x$coef)) {
      r <- sqrt(stats::qchisq(0.95, 2))
      a <- seq(0, 2 * pi, length.out = 100)
      for (j in seq_len(x$m)) {
        L <- t(chol(x$sigma[[j]][1:2, 1:2]))
        e <- t(x$mu[[j]][1:2] + r * L %*% rbind(cos(a), sin(a)))
        graphics::lines(e, col = col[j], lwd = 2)
      }
    }
    graphics::legend("topleft", legend = state_names(x$m), col = col[seq_len(x$m)],
                     pch = 20, bty = "n", cex = 0.8)
  }
  invisible(x)
}
