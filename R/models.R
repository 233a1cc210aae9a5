#' Semi-Markov chain as a Markov chain
#'
#' Expands a semi-Markov chain with `m` states into a Markov chain in which
#' state `i` is represented by `aggsize[i]` consecutive states. The dwell
#' time in state `i` is `d` with probability `dwellprob[i, d]` for
#' `d = 1, ..., aggsize[i]` and falls off geometrically beyond; when a dwell
#' ends the chain moves to state `k != i` with probability `omega[i, k]`.
#' The result can be used as `gamma` in [hmm_loglik()] and
#' [forward_backward()], with each state's emission parameters repeated over
#' its block.
#'
#' @param omega An `m x m` switching matrix; its diagonal is not used and
#'   each row must be non-negative and sum to 1 over the other states.
#' @param dwellprob A matrix with `m` rows and at least `max(aggsize)`
#'   columns: `dwellprob[i, d]` is the probability that a dwell in state `i`
#'   lasts exactly `d` steps. The first `aggsize[i]` entries of row `i` lie
#'   in `[0, 1]` and sum to at most 1 (the rest is the geometric tail's).
#' @param aggsize Whole numbers of at least 1, one per state.
#' @return The `sum(aggsize) x sum(aggsize)` transition matrix.
#' @family models
#' @export
#' @examples
#' omega <- matrix(c(0, 1, 1, 0), 2)
#' dwell <- rbind(c(0.5, 0.25), c(0.75, 0.25))
#' hsmm_to_hmm(omega, dwell, aggsize = c(2, 1))
hsmm_to_hmm <- function(omega, dwellprob, aggsize) {
  check_square(omega, "omega")
  m <- nrow(omega)
  if (!is_num(aggsize) || length(aggsize) != m || !all(is.finite(aggsize)) ||
      any(aggsize < 1) || any(aggsize != round(aggsize)))
    stop_arg("aggsize", sprintf("%d whole numbers of at least 1, one per state", m))
  check_matrix(dwellprob, "dwellprob")
  if (nrow(dwellprob) != m || ncol(dwellprob) < max(aggsize))
    stop_arg("dwellprob", sprintf("a matrix with %d rows and at least %d columns",
                                  m, max(aggsize)))
  check_semi_markov(omega, dwellprob, aggsize)
  .Call("quorval_hsmm_hmm", omega, dwellprob, as.double(aggsize), PACKAGE = "quorval")
}

# The kernel takes any numbers; outside these a row of the result is no
# distribution (a dwell mass of 1.4 gives entries above 1). Only the entries
# the expansion reads are checked: omega off its diagonal, and the first
# aggsize[i] dwell probabilities of row i.
check_semi_markov <- function(omega, dwellprob, aggsize) {
  m <- nrow(omega)
  used <- col(dwellprob) <= aggsize[row(dwellprob)]
  mass <- rowSums(dwellprob * used)
  bad <- which(rowSums(used & (dwellprob < 0 | dwellprob > 1)) > 0 | mass > 1 + prob_tol)
  if (length(bad))
    stop_arg("dwellprob", sprintf(paste(
      "dwell-length probabilities: in row i, the first aggsize[i] entries in [0, 1]",
      "summing to at most 1 (row %d: %s)"), bad[1],
      paste(signif(dwellprob[bad[1], used[bad[1], ]], 4), collapse = ", ")))
  if (m < 2L) return(invisible())
  off <- omega * (row(omega) != col(omega))
  bad <- which(rowSums(off < 0) > 0 | abs(rowSums(off) - 1) > prob_tol)
  if (length(bad))
    stop_arg("omega", sprintf(paste(
      "a switching matrix: off the diagonal, each row non-negative and summing to 1",
      "(row %d: %s)"), bad[1], paste(signif(omega[bad[1], -bad[1]], 4), collapse = ", ")))
  invisible()
}

# The number of states comes from the first per-state list; when another
# one is longer, the first is the short one and is named.
check_short_list <- function(x, arg, what, ...) {
  others <- list(...)
  n <- vapply(others, function(o) if (is.list(o)) length(o) else 0L, 1L)
  k <- which(n > length(x))
  if (length(k))
    stop_arg(arg, sprintf("%s ('%s' has %d)", what, names(others)[k[1]], n[k[1]]))
  invisible(x)
}

#' Node probabilities of a multivariate normal model
#'
#' The state-conditional densities of every observation: entry `[t, j]` is
#' the density of row `t` of `y` under state `j`. `nodeprob_mvn()` has one
#' mean per state; in `nodeprob_mvn_cov()` the mean of state `j` at time `t`
#' is `intercept[[j]] + coef[[j]] %*% x[t, ]`. The result is the `nodeprob`
#' argument of [hmm_loglik()], [forward_backward()] and [viterbi_path()].
#'
#' Components of `y` may be missing (`NA` or `NaN`). The density of a row is
#' then that of its observed components under the state's normal
#' distribution (mean and covariance restricted to them), and a row with
#' nothing observed has density 1 under every state. Rows are grouped by
#' their pattern of missing components and each pattern's covariance is
#' factorised once per state. Without any missing value the result is that
#' of the complete-data kernel, bit for bit; with some, every row (complete
#' ones included) comes from the grouped computation, which agrees with that
#' kernel to rounding. Covariates must be complete.
#'
#' @param y Observations, a matrix with one row per time point (a vector is
#'   a univariate series); `NA` marks a missing component.
#' @param mu A list with one mean vector per state.
#' @param sigma A list with one covariance matrix per state (symmetric,
#'   positive definite).
#' @param x Covariates, a matrix with one row per time point.
#' @param intercept A list with one intercept vector per state, of length
#'   `ncol(y)`.
#' @param coef A list with one `ncol(y) x ncol(x)` coefficient matrix per
#'   state.
#' @return A matrix with one row per time point and one column per state.
#' @family models
#' @export
#' @examples
#' y <- rbind(c(0, 0), c(3, 3), c(0.2, -0.1))
#' mu <- list(c(0, 0), c(3, 3))
#' sigma <- list(diag(2), diag(2))
#' nodeprob_mvn(y, mu, sigma)
#' # Missing components: the density of what is observed.
#' nodeprob_mvn(rbind(c(NA, 0), c(NA, NA)), mu, sigma)
#'
#' x <- matrix(c(0, 1, 2), ncol = 1)
#' nodeprob_mvn_cov(y, x, intercept = mu, coef = list(matrix(0, 2, 1), matrix(1, 2, 1)),
#'                  sigma = sigma)
nodeprob_mvn <- function(y, mu, sigma) {
  y <- as_obs(y, allow_missing = TRUE)
  d <- ncol(y)
  if (!is.list(mu) || length(mu) < 1L) stop_arg("mu", "a list with one mean vector per state")
  m <- length(mu)
  check_short_list(mu, "mu", "a list with one mean vector per state", sigma = sigma)
  check_means(mu, "mu", m, d)
  check_covs(sigma, "sigma", m, d)
  if (anyNA(y)) return(nodeprob_missing(y, NULL, lapply(mu, as.double), sigma))
  .Call("quorval_getnodeprob_nocov_mvn", y, mu, sigma, m, d, 0L, list(),
        PACKAGE = "quorval")
}

#' @rdname nodeprob_mvn
#' @export
nodeprob_mvn_cov <- function(y, x, intercept, coef, sigma) {
  y <- as_obs(y, allow_missing = TRUE)
  x <- as_covariates(x, nrow(y))
  d <- ncol(y)
  q <- ncol(x)
  if (!is.list(intercept) || length(intercept) < 1L)
    stop_arg("intercept", "a list with one intercept vector per state")
  m <- length(intercept)
  check_short_list(intercept, "intercept", "a list with one intercept vector per state",
                   coef = coef, sigma = sigma)
  check_means(intercept, "intercept", m, d)
  check_state_list(coef, "coef", m)
  for (j in seq_len(m)) {
    cj <- coef[[j]]
    if (!is.matrix(cj) || !is_num(cj) || nrow(cj) != d || ncol(cj) != q || !all(is.finite(cj)))
      stop_arg(sprintf("coef[[%d]]", j), sprintf("a %d x %d numeric matrix", d, q))
  }
  check_covs(sigma, "sigma", m, d)
  if (anyNA(y))
    return(nodeprob_missing(y, x, lapply(intercept, as.double), sigma,
                            lapply(coef, function(A) matrix(as.double(A), d, q))))
  .Call("quorval_getnodeprob_part2", y, x, coef_cube(coef, d, q),
        array(unlist(lapply(intercept, as.double)), c(1L, d, m)), sigma, m, d,
        PACKAGE = "quorval")
}

coef_cube <- function(coef, d, q) {
  array(unlist(lapply(coef, as.double)), c(d, q, length(coef)))
}

#' Log-likelihood of a hidden Markov model
#'
#' The log-likelihood of one or several stacked series under a hidden Markov
#' model, computed by the scaled forward recursion from the node
#' probabilities. `hmm_loglik()` is for discrete time; when `times` is given
#' the chain takes `times[t] - times[t - 1]` steps (truncated to a whole
#' number, at least 1) between consecutive observations of a series.
#' `hmm_loglik_ct()` is for a chain in continuous time with rate matrix `Q`,
#' observed at `times`; the transition matrix between two observations is
#' `exp(Q d)` with `d` the elapsed time truncated to a whole number.
#'
#' Times must not decrease within a series, and a gap must be below `2^31`
#' time units (gaps are counted in whole steps). A row whose density is zero
#' under every state makes the result `NaN`, with a warning naming the row.
#'
#' @param delta Initial state distribution, used at the start of every series.
#' @param gamma Transition matrix, row = current state, column = next state.
#' @param Q Rate matrix of the continuous-time chain.
#' @param nodeprob Node probabilities, one row per time point and one column
#'   per state (for example from [nodeprob_mvn()]).
#' @param ntimes Lengths of the stacked series, adding up to `nrow(nodeprob)`.
#' @param times Observation times, one per row of `nodeprob`, non-decreasing
#'   within each series.
#' @return A single number.
#' @family inference
#' @export
#' @examples
#' gamma <- matrix(c(0.9, 0.1, 0.2, 0.8), 2, byrow = TRUE)
#' np <- cbind(dnorm(c(0.1, 0.3, 2.2, 1.9), 0), dnorm(c(0.1, 0.3, 2.2, 1.9), 2))
#' hmm_loglik(c(0.5, 0.5), gamma, np)
#' hmm_loglik(c(0.5, 0.5), gamma, np, ntimes = c(2, 2))
#' hmm_loglik(c(0.5, 0.5), gamma, np, times = c(1, 2, 4, 5))
#' Q <- matrix(c(-0.2, 0.2, 0.4, -0.4), 2, byrow = TRUE)
#' hmm_loglik_ct(c(0.5, 0.5), Q, np, times = c(0, 1, 3, 4))
hmm_loglik <- function(delta, gamma, nodeprob, ntimes = nrow(nodeprob), times = NULL) {
  check_nodeprob(nodeprob)
  m <- ncol(nodeprob)
  check_prob(delta, "delta", m)
  check_transition(gamma, "gamma", m)
  check_ntimes(ntimes, nrow(nodeprob))
  if (is.null(times)) {
    times <- numeric(0)
  } else {
    check_times(times, nrow(nodeprob), ntimes, whole_gaps = TRUE)
  }
  ll <- .Call("quorval_hmmllk", as.double(delta), gamma, nodeprob, numeric(0),
              as.double(ntimes), as.double(times), as.integer(length(times) > 0L),
              PACKAGE = "quorval")
  warn_breakdown(ll, nodeprob, "nodeprob")
  ll
}

#' @rdname hmm_loglik
#' @export
hmm_loglik_ct <- function(delta, Q, nodeprob, times, ntimes = nrow(nodeprob)) {
  check_ct_args(delta, Q, nodeprob, times, ntimes)
  ll <- .Call("quorval_hmmllk_cont", as.double(delta), Q, nodeprob, numeric(0),
              as.double(ntimes), as.double(times), PACKAGE = "quorval")
  warn_breakdown(ll, nodeprob, "nodeprob")
  ll
}

# A log-likelihood that is not finite: the first row with density zero under
# every state (of `arg`, the rows' source) is the usual cause.
warn_breakdown <- function(ll, nodeprob, arg) {
  if (is.finite(ll)) return(invisible(FALSE))
  zero <- which(rowSums(nodeprob) == 0)
  if (length(zero)) qv_warn("zero_row", zero[1], arg) else qv_warn("impossible")
  invisible(TRUE)
}

#' Forward-backward recursion: smoothed state probabilities
#'
#' Runs the scaled forward-backward recursion over one or several stacked
#' series and returns what an EM (Baum-Welch) step needs.
#' `forward_backward()` is for discrete time, `forward_backward_ct()` for a
#' continuous-time chain with rate matrix `Q` observed at `times` (elapsed
#' times truncated to whole numbers, as in [hmm_loglik_ct()]). `times` and
#' rows of density zero under every state are treated as in [hmm_loglik()].
#'
#' @inheritParams hmm_loglik
#' @param T Total number of time points, `sum(ntimes)`.
#' @return A list with elements
#' \describe{
#'   \item{colsumgamma}{expected number of time points in each state;}
#'   \item{colsumxi}{`m x m` matrix of expected numbers of transitions from
#'     state `i` (row) to state `j` (column), within series;}
#'   \item{Gamma}{`T x m` matrix of smoothed state probabilities;}
#'   \item{xi}{`(T - 1) x m^2` matrix of smoothed probabilities of
#'     consecutive state pairs, pair `(i, j)` in column `i + m (j - 1)`; the
#'     row at the last time point of each series but the last is zero;}
#'   \item{loglik}{the log-likelihood.}
#' }
#' @family inference
#' @export
#' @examples
#' gamma <- matrix(c(0.9, 0.1, 0.2, 0.8), 2, byrow = TRUE)
#' np <- cbind(dnorm(c(0.1, 0.3, 2.2, 1.9), 0), dnorm(c(0.1, 0.3, 2.2, 1.9), 2))
#' fb <- forward_backward(c(0.5, 0.5), gamma, np)
#' round(fb$Gamma, 3)
#' fb$colsumxi
#' Q <- matrix(c(-0.2, 0.2, 0.4, -0.4), 2, byrow = TRUE)
#' forward_backward_ct(c(0.5, 0.5), Q, np, times = c(0, 1, 3, 4))$loglik
forward_backward <- function(delta, gamma, nodeprob, ntimes = nrow(nodeprob), T = sum(ntimes)) {
  check_nodeprob(nodeprob)
  m <- ncol(nodeprob)
  check_prob(delta, "delta", m)
  check_transition(gamma, "gamma", m)
  check_ntimes(ntimes, nrow(nodeprob))
  check_T(T, ntimes)
  run_fb(delta, gamma, nodeprob, ntimes, T)
}

#' @rdname forward_backward
#' @export
forward_backward_ct <- function(delta, Q, nodeprob, times, ntimes = nrow(nodeprob),
                                T = sum(ntimes)) {
  check_ct_args(delta, Q, nodeprob, times, ntimes)
  check_T(T, ntimes)
  run_fb_ct(delta, Q, nodeprob, times, ntimes, T)
}

# The kernels behind forward_backward() and forward_backward_ct(), for checked
# arguments; `arg` names the source of the rows in a warning.
run_fb <- function(delta, gamma, nodeprob, ntimes, T = sum(ntimes), arg = "nodeprob") {
  fb <- .Call("quorval_forwardbackward", as.double(delta), gamma, nodeprob, as.double(T),
              as.double(ntimes), PACKAGE = "quorval")
  fb$colsumgamma <- as_vec(fb$colsumgamma)
  warn_breakdown(fb$loglik, nodeprob, arg)
  fb
}

run_fb_ct <- function(delta, Q, nodeprob, times, ntimes, T = sum(ntimes),
                      arg = "nodeprob") {
  fb <- .Call("quorval_fb_cont", as.double(delta), Q, nodeprob, as.double(T),
              as.double(ntimes), as.double(times), PACKAGE = "quorval")
  fb$colsumgamma <- as_vec(fb$colsumgamma)
  warn_breakdown(fb$loglik, nodeprob, arg)
  fb
}

#' Most likely state path (Viterbi)
#'
#' The sequence of states with the highest joint probability given the
#' observations, found by the Viterbi recursion in log space, for each of
#' the stacked series (every series restarts from `delta`). Ties go to the
#' lower state number.
#'
#' @inheritParams hmm_loglik
#' @return An integer vector of states `1, ..., m`, one per time point.
#' @family inference
#' @export
#' @examples
#' gamma <- matrix(c(0.9, 0.1, 0.2, 0.8), 2, byrow = TRUE)
#' np <- cbind(dnorm(c(0.1, 0.3, 2.2, 1.9), 0), dnorm(c(0.1, 0.3, 2.2, 1.9), 2))
#' viterbi_path(c(0.5, 0.5), gamma, np)
viterbi_path <- function(delta, gamma, nodeprob, ntimes = nrow(nodeprob)) {
  check_nodeprob(nodeprob)
  m <- ncol(nodeprob)
  check_prob(delta, "delta", m)
  check_transition(gamma, "gamma", m)
  check_ntimes(ntimes, nrow(nodeprob))
  as.integer(.Call("quorval_viterbi", as.double(delta), gamma, nodeprob, as.double(ntimes),
                   PACKAGE = "quorval"))
}

#' Simulate a multivariate normal hidden Markov series
#'
#' Draws a state path from `delta` and `gamma` and, at every time point, an
#' observation from the normal distribution of the current state. Draws come
#' from R's generator, interleaved time point by time point, so
#' [set.seed()] reproduces a series and a longer run extends a shorter one.
#'
#' @param n Length of the series, a whole number of at least 1.
#' @param delta Initial state distribution.
#' @param gamma Transition matrix.
#' @param mu A list with one mean vector per state.
#' @param sigma A list with one covariance matrix per state.
#' @return A list with `series`, an `n x p` matrix of observations, and
#'   `state`, an integer vector of the states `1, ..., m`.
#' @family models
#' @export
#' @examples
#' set.seed(1)
#' gamma <- matrix(c(0.95, 0.05, 0.1, 0.9), 2, byrow = TRUE)
#' sim <- rmvnhmm(100, c(1, 0), gamma, mu = list(c(0, 0), c(3, 3)),
#'                sigma = list(diag(2), diag(2)))
#' table(sim$state)
rmvnhmm <- function(n, delta, gamma, mu, sigma) {
  check_whole(n, "n", 1)
  if (!is.list(mu) || length(mu) < 1L) stop_arg("mu", "a list with one mean vector per state")
  m <- length(mu)
  if (!is_num(mu[[1]])) stop_arg("mu[[1]]", "a numeric vector")
  d <- length(mu[[1]])
  check_means(mu, "mu", m, d)
  check_covs(sigma, "sigma", m, d)
  check_prob(delta, "delta", m)
  check_transition(gamma, "gamma", m)
  sim <- .Call("quorval_mvnhmm_gen", as.double(n), m, d, as.double(delta), gamma, mu, sigma,
               PACKAGE = "quorval")
  sim$state <- as.integer(sim$state)
  sim
}

# Checks shared by the continuous-time likelihood and forward-backward.
check_ct_args <- function(delta, Q, nodeprob, times, ntimes) {
  check_nodeprob(nodeprob)
  m <- ncol(nodeprob)
  check_prob(delta, "delta", m)
  check_rate(Q, "Q", m)
  check_ntimes(ntimes, nrow(nodeprob))
  check_times(times, nrow(nodeprob), ntimes, whole_gaps = TRUE)
}
