#' Fit a continuous-time multivariate normal hidden Markov model by EM
#'
#' Estimates a hidden Markov model whose hidden chain runs in continuous time
#' with rate matrix `Q` and is observed at the irregular `times`, its states
#' emitting multivariate normal vectors. Between two observations of a
#' series that lie `d` apart the chain moves by `exp(Q d)`, `d` the actual
#' elapsed time (not truncated): the E step is the compiled EM pass of
#' [fit_mvnhmm()] with one such matrix per distinct gap. The M step of the
#' emission parameters and of the initial distribution is that of
#' [fit_mvnhmm()]; for `Q` it is the EM step of a continuous-time chain
#' observed at discrete times: for each gap and each pair of states at its
#' ends, the expected time spent in every state and the expected number of
#' jumps between every two states follow from the integral of
#' [matrix_exp_integral()] divided by the transition probability; weighted
#' by the posterior pair probabilities and summed over the gaps they give
#' the total time `R[i]` spent in state `i` and the number of jumps
#' `N[i, j]`, and the new rate is `N[i, j] / R[i]`. All these integrals of
#' an iteration come from one eigendecomposition of `Q` (one exponential of
#' a block matrix per gap when `Q` has no well-conditioned eigenvectors).
#'
#' Times must not decrease within a series; the first time of a series is
#' only a reference. The log-likelihood of the result is that of its
#' estimates on the actual gaps; only the kernels [hmm_loglik_ct()] and
#' [forward_backward_ct()] count elapsed times in whole units, so on times
#' that are not whole numbers they give other values.
#'
#' Starts, convergence, abandoned runs, threads, clusters, missing
#' components of `y` and the numbering of the states are as in
#' [fit_mvnhmm()]; `times` must be complete. A random start gives every
#' off-diagonal rate the same value, chosen so that the chain stays put over
#' the median gap with probability 0.8.
#'
#' `covariance`, `fixed` and `prior` are as in [fit_mvnhmm()], with `Q` in
#' `fixed` in place of `gamma`: a free rate is the expected number of jumps
#' over the expected time spent in its state whatever else is fixed (fixed
#' zeros stay zero); a fixed diagonal entry fixes the total rate of its row,
#' which the free rates then share in proportion to their expected jumps.
#' Covariates on the rates are not available.
#'
#' @inheritParams fit_mvnhmm
#' @param times Observation times, one per row of `y`, stacked like `y`.
#' @param init Optional starting values: a list with `delta`, `Q` (a rate
#'   matrix), `mu` and `sigma` (and `coef` when `x` is given).
#' @param fixed Optional list of parameters held at given values (`NA` =
#'   free): `delta`, `Q`, `mu`, `sigma`, `coef`.
#' @return An object of class `c("mvnhmm_ct", "mvnhmm")`: a list with the
#'   components of [fit_mvnhmm()]'s result, with the estimated rate matrix
#'   `Q` in place of `gamma`, and `times`.
#' @seealso [predict.mvnhmm_ct()], [simulate.mvnhmm_ct()].
#' @export
#' @examples
#' set.seed(7)
#' Q <- matrix(c(-0.1, 0.1, 0.2, -0.2), 2, byrow = TRUE)
#' times <- cumsum(c(0, runif(299, 0.5, 3)))
#' state <- numeric(300)
#' state[1] <- 1
#' for (t in 2:300) {
#'   P <- matrix_exp(Q, times[t] - times[t - 1])
#'   state[t] <- sample(2, 1, prob = P[state[t - 1], ])
#' }
#' y <- cbind(rnorm(300, 2 * state), rnorm(300))
#' fit <- fit_mvnhmm_ct(y, 2, times = times, nstart = 2)
#' fit$Q
fit_mvnhmm_ct <- function(y, m, times, ntimes = nrow(y), x = NULL,
                          nstart = if (is.null(init)) 20 else 0, tol = 1e-8, maxit = 1000,
                          init = NULL, verbose = FALSE,
                          threads = getOption("quorval.threads", 1L), cl = NULL,
                          covariance = c("full", "diagonal", "spherical", "tied"),
                          fixed = NULL, prior = NULL) {
  call <- match.call()
  y <- as_fit_obs(y)
  force(ntimes)
  covariance <- match_choice(covariance)
  # chain_ct() also checks that times do not decrease within a series.
  chain <- function(data, fixed) chain_ct(data, as.double(times), fixed)
  fit <- em_fitter(y, m, ntimes, x, nstart, tol, maxit, init, verbose, threads, cl, chain,
                   check = function(T) check_times(times, T, ntimes),
                   extra = list(times = as.double(times)), covariance = covariance,
                   fixed = fixed, prior = prior, chain_fixed = c("delta", "Q"))
  fit$call <- call
  class(fit) <- c("mvnhmm_ct", "mvnhmm")
  fit
}

#' Methods for fitted continuous-time models
#'
#' `print()` shows the estimates of a fit from [fit_mvnhmm_ct()];
#' `summary()` adds, per state, the initial probability, the mean posterior
#' occupancy and the mean sojourn time `-1 / Q[i, i]`. [logLik()], [AIC()],
#' [BIC()], [nobs()] and [plot()] work as for [fit_mvnhmm()].
#'
#' @inheritParams mvnhmm-methods
#' @param x,object A fitted model from [fit_mvnhmm_ct()].
#' @return `print()` returns `x` invisibly; `summary()` an object of class
#'   `"summary.mvnhmm_ct"`.
#' @name mvnhmm_ct-methods
#' @examples
#' set.seed(7)
#' times <- cumsum(c(0, sample(1:3, 199, replace = TRUE)))
#' state <- rep(rep(1:2, 10), each = 10)
#' y <- rnorm(200, 3 * state)
#' fit <- fit_mvnhmm_ct(y, 2, times = times, nstart = 1)
#' summary(fit)
NULL

#' @rdname mvnhmm_ct-methods
#' @export
print.mvnhmm_ct <- function(x, digits = max(3L, getOption("digits") - 3L), ...) {
  print_header(x, "Continuous-time multivariate normal hidden Markov model",
               sprintf(", observed over %s time units", format(sum(obs_spans(x)))), digits)
  cat("\nRate matrix:\n")
  print(named_square(x$Q), digits = digits)
  print_emission(x, digits)
  invisible(x)
}

# Time from the first to the last observation of every series.
obs_spans <- function(x) {
  last <- cumsum(x$ntimes)
  x$times[last] - x$times[last - x$ntimes + 1]
}

#' @rdname mvnhmm_ct-methods
#' @export
summary.mvnhmm_ct <- function(object, se = TRUE, level = 0.95,
                              threads = getOption("quorval.threads", 1L), ...) {
  fit_summary(object, "sojourn", -1 / diag(object$Q), "summary.mvnhmm_ct",
              inference = summary_inference(object, se, level, threads))
}

#' @rdname mvnhmm_ct-methods
#' @export
print.summary.mvnhmm_ct <- function(x, digits = max(3L, getOption("digits") - 3L), ...) {
  print_fit_summary(x, "mean sojourn time", digits)
}

#' State probabilities, decoded states and imputed values of a continuous-time fit
#'
#' As [predict.mvnhmm()] for a fit from [fit_mvnhmm_ct()]: posterior state
#' probabilities, the state of highest posterior probability at each time
#' point, the most likely state path (Viterbi), or the observations with
#' their missing components replaced by their posterior means. Both
#' recursions use the transition matrix `exp(Q d)` of each interval, `d` the
#' actual elapsed time, with one matrix per distinct interval; they are the
#' compiled E step of the fit and a compiled Viterbi recursion on the log
#' scale. The times must be complete.
#'
#' @inheritParams predict.mvnhmm
#' @param object A fitted model from [fit_mvnhmm_ct()].
#' @param times Observation times of `newdata`, non-decreasing within each
#'   series.
#' @return For `"posterior"` a matrix with one row per time point and one
#'   column per state; for `"impute"` a matrix like the observations;
#'   for `"forecast"` a data frame with the series, the horizon `h` and the
#'   state probabilities, one row per series and horizon;
#'   otherwise an integer vector of states.
#' @export
#' @examples
#' set.seed(7)
#' times <- cumsum(c(0, sample(1:3, 199, replace = TRUE)))
#' state <- rep(rep(1:2, 10), each = 10)
#' y <- rnorm(200, 3 * state)
#' fit <- fit_mvnhmm_ct(y, 2, times = times, nstart = 1)
#' mean(predict(fit, type = "viterbi") == state)
predict.mvnhmm_ct <- function(object, newdata = NULL, times = NULL, ntimes = NULL, x = NULL,
                              type = c("posterior", "viterbi", "local", "impute", "forecast"),
                              h = 1, ...) {
  type <- match_choice(type)
  check_fit(object, c("delta", "Q", "mu", "sigma", "coef", "ntimes", "times", "posterior"))
  if (type == "forecast") {
    if (!is.null(newdata)) qv_stop("forecast_newdata")
    return(forecast_states(object, h))
  }
  if (is.null(newdata)) {
    if (!is.null(times) || !is.null(ntimes) || !is.null(x))
      qv_stop("ct_newdata_args")
    if (type == "posterior") return(state_cols(object$posterior))
    if (type == "local") return(max.col(object$posterior, ties.method = "first"))
    if (type == "impute") return(impute_fit(object, object$y, object$x, object$posterior))
    y <- object$y
    x <- object$x
    times <- object$times
    ntimes <- object$ntimes
  } else {
    y <- newdata_obs(object, newdata)
    if (is.null(times)) qv_stop("times_with_newdata")
    if (is.null(ntimes)) ntimes <- nrow(y)
    check_ntimes(ntimes, nrow(y))
    check_times(times, nrow(y), ntimes)
  }
  chain <- ct_chain(object$delta, object$Q, ct_gaps(as.double(times), ntimes))
  chain_states(object, y, x, ntimes, chain, type)
}

#' Simulate from a fitted continuous-time model
#'
#' Draws `nsim` independent series observed at `times` from a fit of
#' [fit_mvnhmm_ct()]: the first state from `delta`, each further state from
#' the row of `exp(Q d)` of the previous one, `d` the actual elapsed time,
#' and the observations from the states' normal distributions (with the
#' covariate-dependent means of a model with covariates), all with R's
#' generator.
#'
#' @inheritParams simulate.mvnhmm
#' @param object A fitted model from [fit_mvnhmm_ct()].
#' @param times Observation times of each series, non-decreasing; by
#'   default those of the first series of the fit.
#' @param x Covariates, one row per entry of `times` (models with covariates
#'   only); by default those of the first series of the fit, when `times`
#'   has its length.
#' @return A list with `series`, `state`, `ntimes` and `times`, stacked
#'   as [fit_mvnhmm_ct()] takes them; attribute `"seed"` as in
#'   [simulate.mvnhmm()].
#' @export
#' @examples
#' set.seed(7)
#' times <- cumsum(c(0, sample(1:3, 199, replace = TRUE)))
#' state <- rep(rep(1:2, 10), each = 10)
#' fit <- fit_mvnhmm_ct(rnorm(200, 3 * state), 2, times = times, nstart = 1)
#' str(simulate(fit, times = c(0, 0.4, 1.7, 2.2, 5), seed = 1))
simulate.mvnhmm_ct <- function(object, nsim = 1, seed = NULL, times = NULL, x = NULL, ...) {
  check_fit(object, c("delta", "Q", "mu", "sigma", "coef", "ntimes", "times"))
  check_whole(nsim, "nsim", 1)
  if (is.null(times)) times <- object$times[seq_len(object$ntimes[1])]
  check_times(times, length(times))
  if (length(times) < 1L) stop_arg("times", "a non-empty numeric vector")
  n <- length(times)
  x <- sim_covariates(object, x, n, object$ntimes[1])
  ntimes <- rep(as.double(n), nsim)
  chain <- ct_chain(object$delta, object$Q, ct_gaps(rep(as.double(times), nsim), ntimes))
  scope <- seed_scope(seed)
  on.exit(scope$restore())
  rng <- scope$rng
  state <- .Call(quorval_chain_sample, chain, ntimes)
  series <- draw_emission(object, state, if (!is.null(x)) x[rep(seq_len(n), nsim), , drop = FALSE])
  colnames(series) <- colnames(object$y)
  structure(list(series = series, state = state, ntimes = ntimes,
                 times = rep(as.double(times), nsim)),
            seed = rng)
}

# The covariates of a simulation of n rows: `x`, or those of the fit's first
# series (of `n_first` rows) when x is not given; NULL without covariates.
sim_covariates <- function(object, x, n, n_first) {
  if (is.null(object$coef)) {
    if (!is.null(x)) qv_stop("x_unused")
    return(NULL)
  }
  if (is.null(x)) {
    if (n != n_first) qv_stop("x_needed", n)
    x <- object$x[seq_len(n), , drop = FALSE]
  }
  x <- as_obs(x, "x")
  if (ncol(x) != ncol(object$x) || nrow(x) != n || !all(is.finite(x)))
    stop_arg("x", sprintf("a finite matrix with %d rows and %d columns", n, ncol(object$x)))
  x
}

# Observations for a state path: each row from the normal distribution of its
# state, whose mean follows the covariates `x` (or NULL) in a model with them.
draw_emission <- function(object, state, x) {
  d <- ncol(object$y)
  N <- length(state)
  z <- matrix(stats::rnorm(N * d), N, d)
  y <- matrix(0, N, d)
  for (j in seq_len(object$m)) {
    r <- which(state == j)
    if (!length(r)) next
    mean <- matrix(object$mu[[j]], length(r), d, byrow = TRUE)
    if (!is.null(x)) mean <- mean + x[r, , drop = FALSE] %*% t(object$coef[[j]])
    y[r, ] <- mean + z[r, , drop = FALSE] %*% chol(object$sigma[[j]])
  }
  y
}
