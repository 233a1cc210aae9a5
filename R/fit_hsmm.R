#' Fit a multivariate normal hidden semi-Markov model by EM
#'
#' Estimates a hidden semi-Markov model whose states emit multivariate
#' normal vectors and last for a number of steps with a distribution of
#' their own. The model is fitted as the Markov chain of [hsmm_to_hmm()]:
#' state `i` is an aggregate of `aggsize[i]` expanded states that share its
#' emission parameters, the dwell time in state `i` has the free
#' probabilities `dwellprob[i, 1:aggsize[i]]` and a geometric tail beyond
#' `aggsize[i]`, and when a dwell ends the chain switches to state `k != i`
#' with probability `omega[i, k]`. Every series starts with a fresh dwell
#' (in the first expanded state of its aggregate), drawn from `delta`.
#'
#' The E step is the compiled forward-backward recursion on the expanded
#' chain. The M step is exact: the emission parameters are those of
#' [fit_mvnhmm()] with each state weighted by the posterior probability of
#' its aggregate; for dwell length `r`, the probability that a dwell which
#' has lasted `r` steps ends there is the expected number of dwells ending
#' at `r` divided by the expected number reaching `r` (both from the
#' expanded chain's pair probabilities, so dwells cut off by the end of a
#' series count correctly), and `dwellprob` follows from these hazards;
#' `omega` is the matrix of expected switches, normalised by row. With two
#' states `omega` is fixed (each state can only switch to the other).
#'
#' Starts, convergence, abandoned runs, threads, clusters and the numbering
#' of the states (increasing first component of the mean) are as in
#' [fit_mvnhmm()]; a
#' random start gives every dwell length the exit probability 0.2 and
#' every switch the same probability. `aggsize`, `omega` and `dwellprob`
#' of the result follow the numbering of the states, so with unequal
#' aggregate sizes `aggsize` may come back permuted.
#'
#' `covariance`, `fixed` and `prior` are as in [fit_mvnhmm()], with `omega`
#' and `dwellprob` in `fixed` in place of `gamma`. Free entries of a row of
#' `omega` share what its fixed ones leave in proportion to the expected
#' switches. Free dwell probabilities follow from their exit probabilities
#' (exact) when every fixed entry is zero or has only fixed entries before
#' it; otherwise a few Newton steps with step halving raise the expected
#' complete-data log-likelihood.
#'
#' @inheritParams fit_mvnhmm
#' @param m Number of states, a whole number of at least 2.
#' @param aggsize Aggregate sizes, one whole number of at least 1 per state:
#'   the dwell lengths whose probabilities are estimated freely.
#' @param init Optional starting values: a list with `delta`, `omega`,
#'   `dwellprob` (`m` rows, at least `max(aggsize)` columns), `mu` and
#'   `sigma` (and `coef` when `x` is given), in the form of the fitted
#'   object's components.
#' @param fixed Optional list of parameters held at given values (`NA` =
#'   free): `delta`, `omega`, `dwellprob` (`m x max(aggsize)`), `mu`,
#'   `sigma`, `coef`.
#' @return An object of class `c("mvnhsmm", "mvnhmm")`: a list with the
#'   components of [fit_mvnhmm()]'s result, where `gamma` is replaced by
#'   \describe{
#'     \item{omega}{the estimated switching matrix (zero diagonal);}
#'     \item{dwellprob}{an `m x max(aggsize)` matrix, row `i` holding the
#'       estimated probabilities of dwell lengths `1, ..., aggsize[i]` in
#'       state `i` (zero beyond);}
#'     \item{aggsize}{the aggregate sizes;}
#'   }
#'   and `posterior` holds the posterior probabilities of the `m` states
#'   (summed over each aggregate).
#' @seealso [hsmm_to_hmm()], [fit_hmm()], [predict.qvhmm()], [print.qvhmm()].
#' @export
#' @examples
#' # Dwell times of 3 to 5 steps, which no geometric distribution mimics.
#' set.seed(3)
#' state <- unlist(lapply(rep(1:2, 40), function(i) rep(i, sample(3:5, 1))))
#' y <- cbind(rnorm(length(state), 2 * state), rnorm(length(state)))
#' fit <- fit_mvnhsmm(y, m = 2, aggsize = c(5, 5), nstart = 2)
#' round(fit$dwellprob, 2)
#' summary(fit)
fit_mvnhsmm <- function(y, m, aggsize, ntimes = nrow(y), x = NULL,
                        nstart = if (is.null(init)) 20 else 0, tol = 1e-8, maxit = 1000,
                        init = NULL, verbose = FALSE,
                        threads = getOption("quorval.threads", 1L), cl = NULL,
                        covariance = c("full", "diagonal", "spherical", "tied"),
                        fixed = NULL, prior = NULL) {
  if (missing(aggsize)) stop_arg("aggsize", "whole numbers of at least 1, one per state")
  # The default ntimes counts the rows of y as a matrix.
  index <- index_of(y)
  y <- as_fit_obs(y)
  force(ntimes)
  covariance <- match_choice(covariance)
  fit <- fit_hmm(y, m, family = mvn(covariance, prior), ntimes = ntimes, x = x,
                 aggsize = aggsize, nstart = nstart, tol = tol, maxit = maxit, init = init,
                 verbose = verbose, threads = threads, cl = cl, fixed = fixed)
  fit$call <- match.call()
  fit$index <- index
  fit
}

# The Markov chain behind the parameters: expanded transition matrix and
# initial distribution (every series starts a fresh dwell).
expand_chain <- function(par, aggsize) {
  entry <- cumsum(c(1, aggsize))[seq_along(aggsize)]
  delta <- numeric(sum(aggsize))
  delta[entry] <- par$delta
  list(delta = delta,
       gamma = .Call("quorval_hsmm_hmm", par$omega, par$dwellprob, as.double(aggsize),
                     PACKAGE = "quorval"))
}

# Exit probabilities of every dwell length 1 .. aggsize[i], as hsmm_to_hmm()
# forms them: the probability of ending at length r given length r reached.
dwell_hazards <- function(dwellprob, aggsize) {
  lapply(seq_along(aggsize), function(i) {
    p <- dwellprob[i, seq_len(aggsize[i])]
    surv <- 1 - c(0, cumsum(p))[seq_along(p)]
    ifelse(abs(surv) > 1e-9, p / surv, 1)
  })
}

hazards_to_dwell <- function(haz, ncol) {
  rows <- lapply(haz, function(h) {
    p <- h * cumprod(c(1, 1 - h))[seq_along(h)]
    c(p, numeric(ncol - length(p)))
  })
  matrix(unlist(rows), length(haz), ncol, byrow = TRUE)
}

check_init_hsmm <- function(init, m, d, x, aggsize) {
  if (!is.list(init))
    stop_arg("init", "a list with delta, omega, dwellprob, mu and sigma")
  check_prob(init$delta, "init$delta", m)
  om <- init$omega
  if (!is.matrix(om) || !is_num(om) || nrow(om) != m || ncol(om) != m ||
      !all(is.finite(om)) || any(om[row(om) != col(om)] < 0) ||
      any(abs(rowSums(om) - diag(om) - 1) > prob_tol))
    stop_arg("init$omega", sprintf(
      "a %d x %d switching matrix (non-negative, rows summing to 1 off the diagonal)", m, m))
  diag(om) <- 0
  dw <- init$dwellprob
  nd <- max(aggsize)
  if (!is.matrix(dw) || !is_num(dw) || nrow(dw) != m || ncol(dw) < nd ||
      !all(is.finite(dw)) || any(dw < 0) ||
      any(rowSums(dw[, seq_len(nd), drop = FALSE]) > 1 + prob_tol))
    stop_arg("init$dwellprob", sprintf(
      "a matrix of probabilities with %d rows and at least %d columns, rows summing to at most 1",
      m, nd))
  dw <- dw[, seq_len(nd), drop = FALSE]
  dw[col(dw) > aggsize[row(dw)]] <- 0
  c(list(delta = as.double(init$delta), omega = unname(om) + 0, dwellprob = unname(dw) + 0),
    check_init_emission(init, m, d, x))
}

# Mean dwell time of each state: the free lengths 1 .. n-1, then at least n
# steps followed by a geometric number with the exit probability of length n.
mean_dwell <- function(dwellprob, aggsize) {
  haz <- dwell_hazards(dwellprob, aggsize)
  vapply(seq_along(aggsize), function(i) {
    n <- aggsize[i]
    p <- dwellprob[i, seq_len(n)]
    tail <- 1 - sum(p[-n])
    sum(seq_len(n - 1) * p[-n]) +
      if (tail > 0) tail * (n - 1 + 1 / haz[[i]][n]) else 0
  }, numeric(1))
}
