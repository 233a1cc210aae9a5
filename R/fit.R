#' Fit a multivariate normal hidden Markov model by EM
#'
#' Estimates a discrete-time hidden Markov model whose states emit
#' multivariate normal vectors by the EM (Baum-Welch) algorithm: the E step
#' runs the compiled node-probability and forward-backward kernels, the M
#' step has closed forms. Several stacked series share the parameters and
#' each starts afresh from the initial distribution. With covariates `x` the
#' mean of state `j` at time `t` is `mu[[j]] + coef[[j]] %*% x[t, ]`, and its
#' M step is a weighted least-squares regression.
#'
#' Each run starts from the parameters of a random partition of the data
#' (k-means from random centres, mildly smoothed), or from `init`, and
#' iterates until the log-likelihood rises by less than
#' `tol * abs(loglik)` or `maxit` iterations have been made. The run with the
#' highest log-likelihood is returned. A run in which a state collapses (its
#' covariance is no longer positive definite, or it keeps fewer than
#' `ncol(y) + 1` observations' worth of weight) is abandoned. States are
#' numbered in increasing order of the first component of their (intercept)
#' mean, so fits of the same data are comparable.
#'
#' @param y Observations: a matrix (or data frame) with one row per time
#'   point; a vector is a univariate series. Stacked series lie one below
#'   the other.
#' @param m Number of states, a whole number of at least 1.
#' @param ntimes Lengths of the stacked series, adding up to `nrow(y)`.
#' @param x Optional covariates, a matrix with one row per time point.
#' @param nstart Number of random starts (besides `init`).
#' @param tol Convergence tolerance on the relative increase of the
#'   log-likelihood.
#' @param maxit Largest number of EM iterations per start.
#' @param init Optional starting values: a list with `delta`, `gamma`, `mu`
#'   and `sigma` (and `coef` when `x` is given), in the form of the fitted
#'   object's components.
#' @param verbose If `TRUE`, print the iteration number and the
#'   log-likelihood of every iteration.
#' @return An object of class `"mvnhmm"`, a list with
#' \describe{
#'   \item{delta, gamma}{estimated initial distribution and transition matrix;}
#'   \item{mu, sigma}{lists of the state means (intercepts when `x` is given)
#'     and covariance matrices;}
#'   \item{coef}{with covariates, the list of `ncol(y) x ncol(x)` coefficient
#'     matrices, otherwise `NULL`;}
#'   \item{loglik, df, nobs}{maximised log-likelihood, number of free
#'     parameters and number of time points;}
#'   \item{posterior}{smoothed state probabilities at the estimates, one row
#'     per time point;}
#'   \item{trace}{log-likelihood after every iteration of the chosen run;}
#'   \item{iterations, converged}{of the chosen run;}
#'   \item{starts}{a data frame with the outcome of every run;}
#' }
#' and the data (`y`, `x`, `ntimes`) and settings.
#' @seealso [predict.mvnhmm()], [simulate.mvnhmm()], [plot.mvnhmm()],
#'   [logLik.mvnhmm()].
#' @export
#' @importFrom stats setNames
#' @examples
#' set.seed(42)
#' gamma <- matrix(c(0.95, 0.05, 0.1, 0.9), 2, byrow = TRUE)
#' sim <- rmvnhmm(300, c(0.5, 0.5), gamma, mu = list(c(0, 0), c(3, 1)),
#'                sigma = list(diag(2), matrix(c(1, 0.5, 0.5, 1), 2)))
#' fit <- fit_mvnhmm(sim$series, m = 2, nstart = 3)
#' fit
#' AIC(fit)
#' table(decoded = predict(fit, type = "viterbi"), true = sim$state)
fit_mvnhmm <- function(y, m, ntimes = nrow(y), x = NULL, nstart = if (is.null(init)) 5 else 0,
                       tol = 1e-8, maxit = 1000, init = NULL, verbose = FALSE) {
  cl <- match.call()
  y <- as_fit_obs(y)
  T <- nrow(y)
  d <- ncol(y)
  check_whole(m, "m", 1)
  m <- as.integer(m)
  if (m > T) stop_arg("m", sprintf("at most the number of time points (%d)", T))
  force(ntimes)
  check_ntimes(ntimes, T)
  x <- check_em_args(x, T, nstart, tol, maxit, verbose)
  check_fit_size(T, m, d, nstart, maxit)
  if (!is.null(init)) init <- check_init(init, m, d, x)
  if (nstart + (!is.null(init)) < 1) stop_arg("nstart", "at least 1 when 'init' is not given")

  data <- list(y = y, x = x, ntimes = as.double(ntimes), T = T, d = d, m = m,
               first = cumsum(c(1, ntimes))[seq_along(ntimes)])
  starts <- c(if (!is.null(init)) list(init),
              lapply(seq_len(nstart), function(i) random_start(data)))
  res <- run_starts(data, starts, !is.null(init), tol, maxit, verbose)
  best <- res$best
  table <- res$table

  q <- if (is.null(x)) 0L else ncol(x)
  fit <- c(order_states(best$par, best$posterior),
           list(loglik = best$loglik,
                df = (m - 1) + m * (m - 1) + m * d * (1 + q) + m * d * (d + 1) / 2,
                nobs = T, m = m, trace = best$trace, iterations = best$iterations,
                converged = best$converged, starts = table, y = y, x = x,
                ntimes = as.double(ntimes), tol = tol, maxit = maxit, call = cl))
  fit <- name_emission(fit, y, x)
  class(fit) <- "mvnhmm"
  fit
}

# Variable (and covariate) names on the estimated means, covariances and
# coefficients.
name_emission <- function(fit, y, x) {
  vn <- var_names(y)
  fit$mu <- lapply(fit$mu, function(v) setNames(v, vn))
  fit$sigma <- lapply(fit$sigma, function(S) `dimnames<-`(S, list(vn, vn)))
  if (!is.null(x)) {
    xn <- if (!is.null(colnames(x))) colnames(x) else paste0("x", seq_len(ncol(x)))
    fit$coef <- lapply(fit$coef, function(A) `dimnames<-`(A, list(vn, xn)))
  }
  fit
}

# Runs EM from every start (the first one being `init` when `has_init`) and
# returns the best run with a table of all of them; stops when every run
# broke down and warns when the best one did not converge.
run_starts <- function(data, starts, has_init, tol, maxit, verbose, estep = e_step,
                       mstep = m_step) {
  runs <- vector("list", length(starts))
  for (s in seq_along(starts)) {
    if (verbose && length(starts) > 1L) cat(sprintf("start %d\n", s))
    runs[[s]] <- em_run(data, starts[[s]], tol, maxit, verbose, estep, mstep)
  }
  ll <- vapply(runs, function(r) r$loglik, numeric(1))
  table <- data.frame(
    start = seq_along(runs),
    init = c(if (has_init) "init", rep("random", length(starts) - has_init)),
    loglik = ll,
    iterations = vapply(runs, function(r) r$iterations, numeric(1)),
    converged = vapply(runs, function(r) r$converged, logical(1)),
    status = vapply(runs, function(r) r$status, character(1)),
    stringsAsFactors = FALSE)
  if (all(is.na(ll)))
    stop("every EM run broke down (", paste(unique(table$status), collapse = "; "),
         "); try other starting values, fewer states or more data", call. = FALSE)
  best <- runs[[which.max(ll)]]
  if (!best$converged)
    warning(sprintf("EM did not converge in %d iterations (tol = %g)", maxit, tol),
            call. = FALSE)
  list(best = best, table = table)
}

# One EM run from `par`. The returned parameters are those at which the last
# log-likelihood and posterior were computed.
em_run <- function(data, par, tol, maxit, verbose, estep = e_step, mstep = m_step) {
  trace <- numeric(0)
  fail <- function(status) {
    if (verbose) cat("  abandoned:", status, "\n")
    list(par = par, loglik = NA_real_, iterations = length(trace), converged = FALSE,
         status = status, trace = trace, posterior = NULL)
  }
  converged <- FALSE
  for (it in seq_len(maxit)) {
    fb <- estep(data, par)
    ll <- fb$loglik
    if (!is.finite(ll))
      return(fail("a time point has density zero under every state"))
    trace <- c(trace, ll)
    if (verbose) cat(sprintf("  iteration %4d  log-likelihood %.8f\n", it, ll))
    if (it > 1L && ll - trace[it - 1L] <= tol * abs(trace[it - 1L])) {
      converged <- TRUE
      break
    }
    if (it == maxit) break
    par <- mstep(data, par, fb)
    if (is.character(par)) return(fail(par))
  }
  list(par = par, loglik = ll, iterations = length(trace), converged = converged,
       status = if (converged) "converged" else "iteration limit", trace = trace,
       posterior = fb$Gamma)
}

# State densities of every observation under `par`, one column per state.
node_probs <- function(data, par) {
  if (is.null(data$x)) {
    .Call("quorval_getnodeprob_nocov_mvn", data$y, par$mu, par$sigma, length(par$mu),
          data$d, 0L, list(), PACKAGE = "quorval")
  } else {
    .Call("quorval_getnodeprob_part2", data$y, data$x,
          coef_cube(par$coef, data$d, ncol(data$x)),
          array(unlist(par$mu), c(1L, data$d, length(par$mu))), par$sigma,
          length(par$mu), data$d, PACKAGE = "quorval")
  }
}

e_step <- function(data, par) {
  .Call("quorval_forwardbackward", par$delta, par$gamma, node_probs(data, par),
        as.double(data$T), data$ntimes, PACKAGE = "quorval")
}

# Closed-form M step from the smoothed probabilities. Returns a text saying
# what went wrong when a state has collapsed.
m_step <- function(data, par, fb) {
  G <- fb$Gamma
  delta <- colMeans(G[data$first, , drop = FALSE])
  delta <- delta / sum(delta)
  n <- fb$colsumxi
  gamma <- par$gamma
  rs <- rowSums(n)
  # A state that no pair of time points visits keeps its transition row.
  gamma[rs > 0, ] <- n[rs > 0, , drop = FALSE] / rs[rs > 0]
  par <- m_step_emission(data, par, G)
  if (is.character(par)) return(par)
  par$delta <- delta
  par$gamma <- gamma
  par
}

# Weighted means (or regressions) and covariances of the states, state j
# weighting time point t by G[t, j].
m_step_emission <- function(data, par, G) {
  d <- data$d
  Z <- if (!is.null(data$x)) cbind(1, data$x)
  for (j in seq_len(ncol(G))) {
    w <- G[, j]
    sw <- sum(w)
    if (!(sw >= d + 1)) return(sprintf("state %d was left with too little weight", j))
    if (is.null(Z)) {
      mu <- colSums(w * data$y) / sw
      r <- data$y - rep(mu, each = data$T)
    } else {
      B <- tryCatch(solve(crossprod(Z, w * Z), crossprod(Z, w * data$y)),
                    error = function(e) NULL)
      if (is.null(B)) return(sprintf("the regression of state %d is singular", j))
      mu <- B[1, ]
      par$coef[[j]] <- t(B[-1, , drop = FALSE])
      r <- data$y - Z %*% B
    }
    S <- crossprod(r, w * r) / sw
    S <- (S + t(S)) / 2
    ev <- eigen(S, symmetric = TRUE, only.values = TRUE)$values
    if (!(min(ev) > 1e-10 * max(ev, 1e-300)))
      return(sprintf("the covariance of state %d collapsed", j))
    par$mu[[j]] <- as.vector(mu)
    par$sigma[[j]] <- unname(S)
  }
  par
}

# Parameters of a random hard partition, smoothed so that every state keeps
# weight everywhere.
random_start <- function(data) {
  y <- data$y
  m <- data$m
  cl <- tryCatch(
    suppressWarnings(stats::kmeans(y, centers = m, iter.max = 20L)$cluster),
    error = function(e) NULL)
  if (is.null(cl)) {
    centres <- y[sample.int(data$T, m), , drop = FALSE]
    cl <- apply(y, 1, function(r) which.min(colSums((t(centres) - r)^2)))
  }
  G <- matrix(0.1 / m, data$T, m)
  G[cbind(seq_len(data$T), cl)] <- G[cbind(seq_len(data$T), cl)] + 0.9
  gamma <- matrix(if (m > 1) 0.2 / (m - 1) else 1, m, m)
  diag(gamma) <- if (m > 1) 0.8 else 1
  par <- list(delta = rep(1 / m, m), gamma = gamma,
              mu = rep(list(numeric(data$d)), m),
              sigma = rep(list(diag(data$d)), m),
              coef = if (!is.null(data$x)) rep(list(matrix(0, data$d, ncol(data$x))), m))
  fb <- list(Gamma = G, colsumxi = matrix(0, m, m))
  out <- m_step(data, par, fb)
  if (is.character(out)) {
    # Degenerate partition (for example repeated values): pooled moments.
    S <- stats::cov(y) + diag(1e-6, data$d)
    out <- par
    out$mu <- lapply(seq_len(m), function(j) y[sample.int(data$T, 1), ])
    out$sigma <- rep(list(S), m)
  }
  out$delta <- rep(1 / m, m)
  out$gamma <- gamma
  out
}

check_init <- function(init, m, d, x) {
  if (!is.list(init)) stop_arg("init", "a list with delta, gamma, mu and sigma")
  check_prob(init$delta, "init$delta", m)
  check_transition(init$gamma, "init$gamma", m)
  c(list(delta = as.double(init$delta), gamma = init$gamma),
    check_init_emission(init, m, d, x))
}

# The emission parameters of `init`: mu, sigma and, with covariates, coef.
check_init_emission <- function(init, m, d, x) {
  check_means(init$mu, "init$mu", m, d)
  check_covs(init$sigma, "init$sigma", m, d)
  out <- list(mu = lapply(init$mu, as.double), sigma = init$sigma)
  if (!is.null(x)) {
    check_state_list(init$coef, "init$coef", m)
    for (j in seq_len(m)) {
      cj <- init$coef[[j]]
      if (!is.matrix(cj) || !is_num(cj) || !identical(dim(cj), c(d, ncol(x))) ||
          !all(is.finite(cj)))
        stop_arg(sprintf("init$coef[[%d]]", j), sprintf("a %d x %d numeric matrix", d, ncol(x)))
    }
    out$coef <- init$coef
  }
  out
}

# States in increasing order of the first component of their mean.
order_states <- function(par, posterior) {
  o <- order(vapply(par$mu, `[`, numeric(1), 1))
  list(delta = par$delta[o], gamma = par$gamma[o, o, drop = FALSE], mu = par$mu[o],
       sigma = par$sigma[o], coef = if (!is.null(par$coef)) par$coef[o],
       posterior = posterior[, o, drop = FALSE])
}
