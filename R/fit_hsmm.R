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
#' @seealso [hsmm_to_hmm()], [predict.mvnhsmm()], [mvnhsmm-methods].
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
  call <- match.call()
  y <- as_fit_obs(y)
  force(ntimes)
  covariance <- match_choice(covariance)
  check <- function(T) {
    if (!is_num(aggsize) || length(aggsize) != m || !all(is.finite(aggsize)) ||
        any(aggsize < 1) || any(aggsize != round(aggsize)))
      stop_arg("aggsize", sprintf("%d whole numbers of at least 1, one per state", m))
  }
  fit <- em_fitter(y, m, ntimes, x, nstart, tol, maxit, init, verbose, threads, cl,
                   chain = function(data, fixed) chain_hsmm(data, as.double(aggsize), fixed),
                   min_m = 2, check = check, covariance = covariance, fixed = fixed,
                   prior = prior, chain_fixed = c("delta", "omega", "dwellprob"),
                   aggsize = aggsize)
  fit$call <- call
  class(fit) <- c("mvnhsmm", "mvnhmm")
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

#' Methods for fitted hidden semi-Markov models
#'
#' `print()` shows the estimates of a fit from [fit_mvnhsmm()]; `summary()`
#' adds, per state, the initial probability, the mean posterior occupancy
#' and the mean dwell time (over the free dwell lengths and the geometric
#' tail). [logLik()], [AIC()], [BIC()], [nobs()] and [plot()] work as for
#' [fit_mvnhmm()].
#'
#' @inheritParams mvnhmm-methods
#' @param x,object A fitted model from [fit_mvnhsmm()].
#' @return `print()` returns `x` invisibly; `summary()` an object of class
#'   `"summary.mvnhsmm"`.
#' @name mvnhsmm-methods
#' @examples
#' set.seed(3)
#' state <- unlist(lapply(rep(1:2, 40), function(i) rep(i, sample(3:5, 1))))
#' y <- rnorm(length(state), 2 * state)
#' fit <- fit_mvnhsmm(y, m = 2, aggsize = c(5, 5), nstart = 2)
#' fit
#' summary(fit)
NULL

#' @rdname mvnhsmm-methods
#' @export
print.mvnhsmm <- function(x, digits = max(3L, getOption("digits") - 3L), ...) {
  print_header(x, "Multivariate normal hidden semi-Markov model",
               sprintf(" (aggregate sizes %s)", paste(x$aggsize, collapse = ", ")), digits)
  cat("\nSwitching matrix:\n")
  print(named_square(x$omega), digits = digits)
  cat("\nDwell-time probabilities (lengths 1, 2, ...; geometric beyond the last):\n")
  dw <- x$dwellprob
  dimnames(dw) <- list(state_names(x$m), seq_len(ncol(dw)))
  print(dw, digits = digits)
  print_emission(x, digits)
  invisible(x)
}

#' @rdname mvnhsmm-methods
#' @export
summary.mvnhsmm <- function(object, se = TRUE, level = 0.95,
                            threads = getOption("quorval.threads", 1L), ...) {
  fit_summary(object, "dwell", mean_dwell(object$dwellprob, object$aggsize),
              "summary.mvnhsmm", inference = summary_inference(object, se, level, threads))
}

#' @rdname mvnhsmm-methods
#' @export
print.summary.mvnhsmm <- function(x, digits = max(3L, getOption("digits") - 3L), ...) {
  print_fit_summary(x, "mean dwell time", digits)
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

# The fit as a Markov model on the expanded states, for the methods of
# fit_mvnhmm()'s objects.
expanded_fit <- function(object) {
  ch <- expand_chain(object, object$aggsize)
  block <- rep(seq_len(object$m), object$aggsize)
  structure(list(delta = ch$delta, gamma = ch$gamma, mu = object$mu[block],
                 sigma = object$sigma[block],
                 coef = if (!is.null(object$coef)) object$coef[block],
                 m = length(block), y = object$y, x = object$x, ntimes = object$ntimes,
                 nobs = object$nobs, block = block),
            class = "mvnhmm")
}

#' State probabilities, decoded states and imputed values of a semi-Markov fit
#'
#' As [predict.mvnhmm()] for a fit from [fit_mvnhsmm()]: the recursions run
#' on the expanded chain and their results are given per state. The
#' posterior probability of a state is that of its aggregate; the Viterbi
#' path is the most likely path of the expanded chain, each expanded state
#' replaced by its state; imputed values weight each state's conditional
#' means by its posterior probability. Both recursions follow the structure of the
#' expanded chain (an expanded state moves on within its block or leaves
#' it), so a step costs `O(sum(aggsize) + m^2)`, never the expanded
#' `sum(aggsize)^2` matrix.
#'
#' @inheritParams predict.mvnhmm
#' @param object A fitted model from [fit_mvnhsmm()].
#' @return For `"posterior"` a matrix with one row per time point and one
#'   column per state; for `"impute"` a matrix like the observations;
#'   for `"forecast"` a data frame with the series, the horizon `h` and the
#'   state probabilities, one row per series and horizon;
#'   otherwise an integer vector of states.
#' @export
#' @examples
#' set.seed(3)
#' state <- unlist(lapply(rep(1:2, 40), function(i) rep(i, sample(3:5, 1))))
#' y <- rnorm(length(state), 2 * state)
#' fit <- fit_mvnhsmm(y, m = 2, aggsize = c(5, 5), nstart = 2)
#' mean(predict(fit, type = "viterbi") == state)
predict.mvnhsmm <- function(object, newdata = NULL, ntimes = NULL, x = NULL,
                            type = c("posterior", "viterbi", "local", "impute", "forecast"),
                            h = 1, ...) {
  type <- match_choice(type)
  check_fit(object, c(chain_fields(object), "delta", "mu", "sigma", "coef", "ntimes",
                      "posterior"))
  if (type == "forecast") {
    if (!is.null(newdata)) qv_stop("forecast_newdata")
    return(forecast_states(object, h))
  }
  if (is.null(newdata)) {
    if (!is.null(ntimes) || !is.null(x))
      stop("'ntimes' and 'x' go with 'newdata'", call. = FALSE)
    if (type == "posterior") return(state_cols(object$posterior))
    if (type == "local") return(max.col(object$posterior, ties.method = "first"))
    if (type == "impute") return(impute_fit(object, object$y, object$x, object$posterior))
    newdata <- object$y
    ntimes <- object$ntimes
    x <- object$x
  }
  y <- newdata_obs(object, newdata)
  if (is.null(ntimes)) ntimes <- nrow(y)
  check_ntimes(ntimes, nrow(y))
  chain <- hsmm_chain(object$delta, object$omega, object$dwellprob, object$aggsize)
  chain_states(object, y, x, ntimes, chain, type)
}

#' Simulate from a fitted semi-Markov model
#'
#' As [simulate.mvnhmm()], from the expanded chain of a fit from
#' [fit_mvnhsmm()]; `state` holds the states (not the expanded states).
#'
#' @inheritParams simulate.mvnhmm
#' @param object A fitted model from [fit_mvnhsmm()].
#' @return As [simulate.mvnhmm()].
#' @export
#' @examples
#' set.seed(3)
#' state <- unlist(lapply(rep(1:2, 40), function(i) rep(i, sample(3:5, 1))))
#' y <- rnorm(length(state), 2 * state)
#' fit <- fit_mvnhsmm(y, m = 2, aggsize = c(5, 5), nstart = 2)
#' sim <- simulate(fit, n = 30, seed = 1)
#' rle(sim$state)$lengths
simulate.mvnhsmm <- function(object, nsim = 1, seed = NULL, n = NULL, x = NULL, ...) {
  check_fit(object, c(chain_fields(object), "delta", "mu", "sigma", "coef", "ntimes",
                      "nobs"))
  ex <- expanded_fit(object)
  sim <- simulate.mvnhmm(ex, nsim = nsim, seed = seed, n = n, x = x)
  sim$state <- ex$block[sim$state]
  sim
}
