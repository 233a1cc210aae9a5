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
#' @seealso [fit_hmm()], [predict.qvhmm()], [simulate.qvhmm()].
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
  if (missing(times)) stop_arg("times", "the observation times, one per row of 'y'")
  # The default ntimes counts the rows of y as a matrix.
  index <- index_of(y)
  y <- as_fit_obs(y)
  force(ntimes)
  covariance <- match_choice(covariance)
  fit <- fit_hmm(y, m, family = mvn(covariance, prior), ntimes = ntimes, x = x,
                 times = times, nstart = nstart, tol = tol, maxit = maxit, init = init,
                 verbose = verbose, threads = threads, cl = cl, fixed = fixed)
  fit$call <- match.call()
  fit$index <- index
  fit
}
