#' Fit a continuous-time multivariate normal hidden Markov model by EM
#'
#' Estimates a hidden Markov model whose hidden chain runs in continuous time
#' with rate matrix `Q` and is observed at the irregular `times`, its states
#' emitting multivariate normal vectors. The E step is the compiled pass of
#' [fit_mvnhmm()] with one transition matrix `exp(Q g)` per distinct gap `g`
#' between observations, which also sums the pair probabilities per gap. The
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
#' Starts, convergence, abandoned runs, threads, clusters, missing
#' components of `y` and the numbering of the states are as in
#' [fit_mvnhmm()]; `times` must be complete. A random start gives every off-diagonal rate the
#' same value, chosen so that the chain stays put over the median gap with
#' probability 0.8.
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
                          nstart = if (is.null(init)) 20 else 0, tol = 1e-8, maxit = 1000,
                          init = NULL, verbose = FALSE,
                          threads = getOption("quorval.threads", 1L), cl = NULL,
                          covariance = c("full", "diagonal", "spherical", "tied"),
                          fixed = NULL, prior = NULL) {
  call <- match.call()
  y <- as_fit_obs(y)
  force(ntimes)
  covariance <- match.arg(covariance)
  chain <- function(data, fixed) {
    # Gap into row t + 1 for every row t that has a successor in its series.
    inner <- setdiff(seq_len(data$T - 1L), cumsum(ntimes))
    if (any(times[inner + 1L] < times[inner]))
      stop_arg("times", "non-decreasing within each series")
    chain_ct(data, times, fixed)
  }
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

#' State probabilities, decoded states and imputed values of a continuous-time fit
#'
#' As [predict.mvnhmm()] for a fit from [fit_mvnhmm_ct()]: posterior state
#' probabilities from [forward_backward_ct()], the state of highest
#' posterior probability at each time point, the most likely state path
#' (Viterbi, with the transition matrix `exp(Q d)` of each interval, `d`
#' the elapsed time truncated to a whole number), or the observations with
#' their missing components replaced by their posterior means. The times
#' must be complete.
#'
#' @inheritParams predict.mvnhmm
#' @param object A fitted model from [fit_mvnhmm_ct()].
#' @param times Observation times of `newdata`.
#' @return For `"posterior"` a matrix with one row per time point and one
#'   column per state; for `"impute"` a matrix like the observations;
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
                              type = c("posterior", "viterbi", "local", "impute"), ...) {
  type <- match.arg(type)
  check_fit(object, c("delta", "Q", "mu", "sigma", "coef", "ntimes", "times", "posterior"))
  if (is.null(newdata)) {
    if (!is.null(times) || !is.null(ntimes) || !is.null(x))
      stop("'times', 'ntimes' and 'x' go with 'newdata'", call. = FALSE)
    if (type == "posterior") return(state_cols(object$posterior))
    if (type == "local") return(max.col(object$posterior, ties.method = "first"))
    if (type == "impute") return(impute_fit(object, object$y, object$x, object$posterior))
    y <- object$y
    x <- object$x
    times <- object$times
    ntimes <- object$ntimes
  } else {
    y <- newdata_obs(object, newdata)
    if (is.null(times)) stop("'times' must be given with 'newdata'", call. = FALSE)
    if (is.null(ntimes)) ntimes <- nrow(y)
    check_ntimes(ntimes, nrow(y))
    check_times(times, nrow(y), ntimes, whole_gaps = TRUE)
  }
  np <- fit_nodeprob(object, y, x)
  if (type == "viterbi") return(viterbi_ct(object$delta, object$Q, np, times, ntimes))
  post <- state_cols(run_fb_ct(object$delta, object$Q, np, times, ntimes,
                               arg = if (is.null(newdata)) "y" else "newdata")$Gamma)
  switch(type,
         posterior = post,
         local = max.col(post, ties.method = "first"),
         impute = impute_fit(object, y, x, post))
}

# Viterbi recursion in log space with one transition matrix per interval;
# ties go to the lower state, as in viterbi_path().
viterbi_ct <- function(delta, Q, np, times, ntimes) {
  check_ntimes(ntimes, nrow(np))
  m <- ncol(np)
  path <- integer(nrow(np))
  lnp <- log(np)
  start <- 0L
  for (n in ntimes) {
    rows <- start + seq_len(n)
    v <- log(delta) + lnp[rows[1], ]
    back <- matrix(0L, n, m)
    for (u in seq_len(n)[-1]) {
      lg <- log(matrix_exp(Q, trunc(times[rows[u]] - times[rows[u - 1]])))
      cand <- v + lg
      back[u, ] <- apply(cand, 2, which.max)
      v <- cand[cbind(back[u, ], seq_len(m))] + lnp[rows[u], ]
    }
    s <- which.max(v)
    path[rows[n]] <- s
    for (u in rev(seq_len(n)[-1])) {
      s <- back[u, s]
      path[rows[u - 1]] <- s
    }
    start <- start + as.integer(n)
  }
  path
}

#' Simulate from a fitted continuous-time model
#'
#' Draws `nsim` independent series observed at `times` from a fit of
#' [fit_mvnhmm_ct()]: the first state from `delta`, each further state from
#' the row of `exp(Q d)` of the previous one (`d` the elapsed time truncated
#' to a whole number), and the observations from the states' normal
#' distributions, all with R's generator. Models without covariates only.
#'
#' @inheritParams simulate.mvnhmm
#' @param object A fitted model from [fit_mvnhmm_ct()].
#' @param times Observation times of each series; by default those of the
#'   first series of the fit.
#' @return A list with `series`, `state`, `ntimes` and `times`, stacked
#'   as [fit_mvnhmm_ct()] takes them; attribute `"seed"` as in
#'   [simulate.mvnhmm()].
#' @export
#' @examples
#' set.seed(7)
#' times <- cumsum(c(0, sample(1:3, 199, replace = TRUE)))
#' state <- rep(rep(1:2, 10), each = 10)
#' fit <- fit_mvnhmm_ct(rnorm(200, 3 * state), 2, times = times, nstart = 1)
#' str(simulate(fit, times = 0:9, seed = 1))
simulate.mvnhmm_ct <- function(object, nsim = 1, seed = NULL, times = NULL, ...) {
  check_fit(object, c("delta", "Q", "mu", "sigma", "coef", "ntimes", "times"))
  check_whole(nsim, "nsim", 1)
  if (!is.null(object$coef))
    stop("simulate() is not available for continuous-time models with covariates",
         call. = FALSE)
  if (is.null(times)) times <- object$times[seq_len(object$ntimes[1])]
  check_times(times, length(times))
  if (length(times) < 1L) stop_arg("times", "a non-empty numeric vector")
  if (!exists(".Random.seed", envir = globalenv(), inherits = FALSE)) stats::runif(1)
  if (is.null(seed)) {
    rng <- get(".Random.seed", envir = globalenv())
  } else {
    old <- get(".Random.seed", envir = globalenv())
    on.exit(assign(".Random.seed", old, envir = globalenv()))
    set.seed(seed)
    rng <- structure(seed, kind = as.list(RNGkind()))
  }
  n <- length(times)
  m <- object$m
  P <- lapply(seq_len(n)[-1], function(u) matrix_exp(object$Q, trunc(times[u] - times[u - 1])))
  draw <- function() {
    s <- integer(n)
    s[1] <- sample.int(m, 1, prob = object$delta)
    for (u in seq_len(n)[-1]) s[u] <- sample.int(m, 1, prob = pmax(P[[u - 1]][s[u - 1], ], 0))
    y <- t(vapply(s, function(j) mvn_sample(1, object$mu[[j]], object$sigma[[j]]),
                  numeric(ncol(object$y))))
    list(y = matrix(y, nrow = n), s = s)
  }
  sims <- lapply(seq_len(nsim), function(i) draw())
  series <- do.call(rbind, lapply(sims, `[[`, "y"))
  colnames(series) <- colnames(object$y)
  structure(list(series = series, state = unlist(lapply(sims, `[[`, "s")),
                 ntimes = rep(as.double(n), nsim), times = rep(as.double(times), nsim)),
            seed = rng)
}
