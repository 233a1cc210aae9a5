#' Fit a continuous-time multivariate normal hidden Markov model by EM
#'
#' Estimates a hidden Markov model whose hidden chain runs in continuous time
#' with rate matrix `Q` and is observed at the irregular `times`, its states
#' emitting multivariate normal vectors. The E step is the compiled
#' continuous-time forward-backward recursion ([forward_backward_ct()]). The
#' M step of the emission parameters and of the initial distribution is
#' that of [fit_mvnhmm()]; for `Q` it is the EM step of a continuous-time
#' chain observed at discrete times: for each interval and each pair of
#' states at its ends, the expected time spent in every state and the
#' expected number of jumps between every two states follow from
#' [matrix_exp_integral()] divided by the transition probability; weighted
#' by the posterior pair probabilities and summed over the intervals they
#' give the total time `R[i]` spent in state `i` and the number of jumps
#' `N[i, j]`, and the new rate is `N[i, j] / R[i]`.
#'
#' **Elapsed times are whole numbers.** As in [hmm_loglik_ct()], the time
#' between two observations is truncated to a whole number: a gap of 2.7
#' counts as 2, and observations less than one time unit apart are linked
#' by the identity (the chain cannot move between them). Measure `times`
#' in units fine enough for this to be harmless. Times must not decrease
#' within a series; the first time of a series is only a reference.
#'
#' Starts, convergence, abandoned runs and the numbering of the states are
#' as in [fit_mvnhmm()]. A random start gives every off-diagonal rate the
#' same value, chosen so that the chain stays put over the median gap with
#' probability 0.8.
#'
#' @inheritParams fit_mvnhmm
#' @param times Observation times, one per row of `y`, stacked like `y`.
#' @param init Optional starting values: a list with `delta`, `Q` (a rate
#'   matrix), `mu` and `sigma` (and `coef` when `x` is given).
#' @return An object of class `c("mvnhmm_ct", "mvnhmm")`: a list with the
#'   components of [fit_mvnhmm()]'s result, with the estimated rate matrix
#'   `Q` in place of `gamma`, and `times`.
#' @seealso [predict.mvnhmm_ct()], [forward_backward_ct()].
#' @export
#' @examples
#' set.seed(7)
#' Q <- matrix(c(-0.1, 0.1, 0.2, -0.2), 2, byrow = TRUE)
#' times <- cumsum(c(0, sample(1:3, 299, replace = TRUE)))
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
                          nstart = if (is.null(init)) 5 else 0, tol = 1e-8, maxit = 1000,
                          init = NULL, verbose = FALSE) {
  cl <- match.call()
  y <- as_obs(y)
  T <- nrow(y)
  d <- ncol(y)
  check_whole(m, "m", 1)
  m <- as.integer(m)
  if (m > T) stop_arg("m", sprintf("at most the number of time points (%d)", T))
  check_times(times, T)
  times <- as.double(times)
  force(ntimes)
  check_ntimes(ntimes, T)
  first <- cumsum(c(1, ntimes))[seq_along(ntimes)]
  last <- cumsum(ntimes)
  # Gap into row t + 1 for every row t that has a successor in its series.
  inner <- setdiff(seq_len(T - 1L), last)
  if (any(times[inner + 1L] < times[inner]))
    stop_arg("times", "non-decreasing within each series")
  x <- check_em_args(x, T, nstart, tol, maxit, verbose)
  if (!is.null(init)) {
    if (!is.list(init)) stop_arg("init", "a list with delta, Q, mu and sigma")
    check_prob(init$delta, "init$delta", m)
    check_rate(init$Q, "init$Q", m)
    init <- c(list(delta = as.double(init$delta), Q = unname(init$Q) + 0),
              check_init_emission(init, m, d, x))
  }
  if (nstart + (!is.null(init)) < 1) stop_arg("nstart", "at least 1 when 'init' is not given")

  gap <- trunc(times[inner + 1L] - times[inner])
  data <- list(y = y, x = x, ntimes = as.double(ntimes), T = T, d = d, m = m,
               first = first, times = times,
               # Intervals grouped by their whole-number length; those of
               # length 0 carry no information on Q.
               gaps = split(inner[gap > 0], gap[gap > 0]))
  starts <- c(if (!is.null(init)) list(init),
              lapply(seq_len(nstart), function(i) random_start_ct(data, gap)))
  res <- run_starts(data, starts, !is.null(init), tol, maxit, verbose, e_step_ct,
                    m_step_ct)
  best <- res$best

  par <- best$par
  o <- order(vapply(par$mu, `[`, numeric(1), 1))
  q <- if (is.null(x)) 0L else ncol(x)
  fit <- list(delta = par$delta[o], Q = par$Q[o, o, drop = FALSE], mu = par$mu[o],
              sigma = par$sigma[o], coef = if (!is.null(x)) par$coef[o],
              posterior = best$posterior[, o, drop = FALSE], loglik = best$loglik,
              df = (m - 1) + m * (m - 1) + m * d * (1 + q) + m * d * (d + 1) / 2,
              nobs = T, m = m, trace = best$trace, iterations = best$iterations,
              converged = best$converged, starts = res$table, y = y, x = x,
              ntimes = as.double(ntimes), times = times, tol = tol, maxit = maxit,
              call = cl)
  fit <- name_emission(fit, y, x)
  class(fit) <- c("mvnhmm_ct", "mvnhmm")
  fit
}

e_step_ct <- function(data, par) {
  .Call("quorval_fb_cont", par$delta, par$Q, node_probs(data, par), as.double(data$T),
        data$ntimes, data$times, PACKAGE = "quorval")
}

m_step_ct <- function(data, par, fb) {
  m <- data$m
  G <- fb$Gamma
  delta <- colMeans(G[data$first, , drop = FALSE])
  delta <- delta / sum(delta)
  Q <- par$Q
  R <- numeric(m)
  N <- matrix(0, m, m)
  for (g in names(data$gaps)) {
    t <- as.double(g)
    rows <- data$gaps[[g]]
    # Posterior weight of each pair (state at the start, state at the end).
    W <- matrix(colSums(fb$xi[rows, , drop = FALSE]), m, m)
    P <- .Call("quorval_matrixexp", Q, t, PACKAGE = "quorval")
    WP <- ifelse(W > 0, W / P, 0)
    for (i in seq_len(m)) for (j in seq_len(m)) {
      if (i != j && Q[i, j] == 0) next
      I <- .Call("quorval_matrixintegral", Q, t, i - 1L, j - 1L, PACKAGE = "quorval")
      if (i == j) R[i] <- R[i] + sum(WP * I) else N[i, j] <- N[i, j] + Q[i, j] * sum(WP * I)
    }
  }
  # A state in which no time is expected to pass keeps its rates.
  for (i in which(R > 0)) {
    Q[i, ] <- N[i, ] / R[i]
    Q[i, i] <- -sum(Q[i, -i])
  }
  par <- m_step_emission(data, par, G)
  if (is.character(par)) return(par)
  par$delta <- delta
  par$Q <- Q
  par
}

random_start_ct <- function(data, gap) {
  par <- random_start(data)
  m <- data$m
  pos <- gap[gap > 0]
  rate <- if (m > 1 && length(pos)) -log(0.8) / stats::median(pos) / (m - 1) else 0
  Q <- matrix(rate, m, m)
  diag(Q) <- -(m - 1) * rate
  par$gamma <- NULL
  par$Q <- Q
  par
}

#' Methods for fitted continuous-time models
#'
#' `print()` shows the estimates of a fit from [fit_mvnhmm_ct()];
#' `summary()` adds, per state, the initial probability, the mean posterior
#' occupancy and the mean sojourn time `-1 / Q[i, i]`. [logLik()], [AIC()],
#' [BIC()], [nobs()] and [plot()] work as for [fit_mvnhmm()].
#'
#' @param x,object A fitted model from [fit_mvnhmm_ct()].
#' @param digits Number of significant digits to print.
#' @param ... Not used.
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
summary.mvnhmm_ct <- function(object, ...) {
  fit_summary(object, "sojourn", -1 / diag(object$Q), "summary.mvnhmm_ct")
}

#' @rdname mvnhmm_ct-methods
#' @export
print.summary.mvnhmm_ct <- function(x, digits = max(3L, getOption("digits") - 3L), ...) {
  print_fit_summary(x, "mean sojourn time", digits)
}

#' State probabilities and decoded states of a continuous-time fit
#'
#' As [predict.mvnhmm()] for a fit from [fit_mvnhmm_ct()]: posterior state
#' probabilities from [forward_backward_ct()], the state of highest
#' posterior probability at each time point, or the most likely state path
#' (Viterbi). The Viterbi path uses the transition matrix `exp(Q d)` of each
#' interval, `d` the actual elapsed time; it is the compiled recursion of
#' [viterbi_path()], on the log scale, with one matrix per distinct interval.
#'
#' @inheritParams predict.mvnhmm
#' @param object A fitted model from [fit_mvnhmm_ct()].
#' @param times Observation times of `newdata`, non-decreasing within each
#'   series.
#' @return For `"posterior"` a matrix with one row per time point and one
#'   column per state; otherwise an integer vector of states.
#' @export
#' @examples
#' set.seed(7)
#' times <- cumsum(c(0, sample(1:3, 199, replace = TRUE)))
#' state <- rep(rep(1:2, 10), each = 10)
#' y <- rnorm(200, 3 * state)
#' fit <- fit_mvnhmm_ct(y, 2, times = times, nstart = 1)
#' mean(predict(fit, type = "viterbi") == state)
predict.mvnhmm_ct <- function(object, newdata = NULL, times = NULL, ntimes = NULL, x = NULL,
                              type = c("posterior", "viterbi", "local"), ...) {
  type <- match.arg(type)
  if (is.null(newdata)) {
    if (!is.null(times) || !is.null(ntimes) || !is.null(x))
      qv_stop("ct_newdata_args")
    if (type == "posterior") return(state_cols(object$posterior))
    if (type == "local") return(max.col(object$posterior, ties.method = "first"))
    y <- object$y
    x <- object$x
    times <- object$times
    ntimes <- object$ntimes
  } else {
    y <- newdata_obs(object, newdata)
    if (is.null(times)) qv_stop("ct_times_needed")
    check_times(times, nrow(y))
    if (is.null(ntimes)) ntimes <- nrow(y)
  }
  check_ntimes(ntimes, nrow(y))
  np <- fit_nodeprob(object, y, x)
  if (type == "viterbi") {
    chain <- ct_chain(object$delta, object$Q, ct_gaps(as.double(times), ntimes))
    return(.Call(quorval_viterbi_log, chain, log(np), as.double(ntimes)))
  }
  post <- state_cols(forward_backward_ct(object$delta, object$Q, np, times, ntimes)$Gamma)
  if (type == "posterior") post else max.col(post, ties.method = "first")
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
  check_whole(nsim, "nsim", 1)
  if (is.null(times)) times <- object$times[seq_len(object$ntimes[1])]
  check_times(times, length(times))
  if (length(times) < 1L) stop_arg("times", "a non-empty numeric vector")
  n <- length(times)
  x <- sim_covariates(object, x, n, object$ntimes[1])
  ntimes <- rep(as.double(n), nsim)
  chain <- ct_chain(object$delta, object$Q, ct_gaps(rep(as.double(times), nsim), ntimes))
  if (!exists(".Random.seed", envir = globalenv(), inherits = FALSE)) stats::runif(1)
  if (is.null(seed)) {
    rng <- get(".Random.seed", envir = globalenv())
  } else {
    old <- get(".Random.seed", envir = globalenv())
    on.exit(assign(".Random.seed", old, envir = globalenv()))
    set.seed(seed)
    rng <- structure(seed, kind = as.list(RNGkind()))
  }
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
