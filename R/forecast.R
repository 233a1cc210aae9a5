# State forecasts, the stationary distribution and dwell times of a fit.

# A fit whose methods may run: the components its pieces read.
check_inference_fit <- function(object, arg = "object") {
  check_fit(object, model_fields(object, model_of(object, arg)), arg)
}

#' Stationary distribution of a fitted chain
#'
#' The long-run share of time the hidden chain spends in each state: the
#' left eigenvector of the transition matrix for eigenvalue 1 (discrete
#' time), the solution of `pi Q = 0` (continuous time), or, for a
#' semi-Markov chain, that of its expanded chain summed over each state's
#' expanded states (so that a state's share accounts for its dwell times).
#' With transition covariates, that of the transition matrix at the
#' covariates' means.
#'
#' @param object A fitted model from [fit_hmm()] or the `fit_mvn*()` fitters.
#' @return A named probability vector, one entry per state. An error when
#'   the chain has no unique stationary distribution.
#' @export
#' @examples
#' set.seed(1)
#' gamma <- matrix(c(0.9, 0.1, 0.3, 0.7), 2, byrow = TRUE)
#' sim <- rmvnhmm(500, c(0.5, 0.5), gamma, list(0, 3), list(diag(1), diag(1)))
#' fit <- fit_mvnhmm(sim$series, 2, nstart = 2)
#' stationary_distribution(fit)  # about 0.75 and 0.25
stationary_distribution <- function(object) {
  pc <- checked_pieces(object)
  s <- pc$chain$stationary(pc$par)
  if (is.null(s)) qv_stop("not_unique_stationary")
  setNames(s, state_names(object$m))
}

#' Expected dwell time of each state
#'
#' The mean time a visit to each state lasts: `1 / (1 - gamma[j, j])` steps
#' for a discrete-time fit, `-1 / Q[j, j]` time units for a continuous-time
#' fit, and the mean of the dwell-length distribution (the free lengths and
#' the geometric tail) for a semi-Markov fit; with transition covariates,
#' `1 / (1 - gamma[j, j])` at the covariates' means. Standard errors come from the
#' covariance of [vcov()][vcov.qvhmm] by the delta method.
#'
#' @param object A fitted model from [fit_hmm()] or the `fit_mvn*()` fitters.
#' @param se If `TRUE`, add standard errors (this computes the observed
#'   information).
#' @param threads Threads of the log-likelihood evaluations.
#' @return A data frame with one row per state: `dwell` and, with `se`,
#'   `se`; `NA` where the chain's parameters are held (fixed or on the
#'   boundary) or the dwell time is infinite.
#' @export
#' @examples
#' set.seed(1)
#' gamma <- matrix(c(0.9, 0.1, 0.3, 0.7), 2, byrow = TRUE)
#' sim <- rmvnhmm(500, c(0.5, 0.5), gamma, list(0, 3), list(diag(1), diag(1)))
#' fit <- fit_mvnhmm(sim$series, 2, nstart = 2)
#' dwell_time(fit)  # about 10 and 3.3 steps
dwell_time <- function(object, se = TRUE, threads = getOption("quorval.threads", 1L)) {
  pc <- checked_pieces(object)
  check_flag(se, "se")
  out <- data.frame(dwell = pc$chain$sojourn(pc$par)$value, row.names = state_names(object$m))
  if (se) {
    check_whole(threads, "threads", 1)
    out$se <- dwell_se(object, working_vcov(object, threads))
  }
  out
}

# Delta-method standard errors of the dwell times from a working_vcov().
dwell_se <- function(object, w, pc = model_pieces(object)) {
  map <- w$map
  th0 <- map$theta
  chainpar <- which(map$state == 0L)
  g <- function(th) pc$chain$sojourn(map$to_par(th))$value
  d0 <- g(th0)
  J <- matrix(0, length(d0), length(th0))
  for (a in chainpar) {
    h <- 1e-5 * map$step[a]
    up <- th0
    dn <- th0
    up[a] <- up[a] + h
    dn[a] <- dn[a] - h
    J[, a] <- (g(up) - g(dn)) / (2 * h)
  }
  v <- rowSums((J %*% w$V) * J)
  se <- sqrt(pmax(v, 0))
  se[!is.finite(d0) | !is.finite(v)] <- NA_real_
  # A dwell time that depends on held parameters alone has no error to give.
  se[rowSums(abs(J)) == 0] <- NA_real_
  se[rowSums(abs(J[, w$null, drop = FALSE])) > 0] <- NA_real_
  se
}

# State probabilities h steps (or time units) past the end of every series,
# from the filtered probabilities of each series' last row, carried ahead by
# the chain's forecast() (`extra`: its inputs for the steps past the end).
forecast_states <- function(object, pc, h, extra = list()) {
  K <- length(object$ntimes)
  res <- fast_forward(pc$family$logdens(pc$par), native_chain(pc), pc$data$ntimes, last = TRUE)
  ahead <- pc$chain$forecast(pc$par, t(res$last), h, extra, object)
  rows <- Map(function(hh, pr) data.frame(series = seq_len(K), h = hh, matrix(pr, K)), h, ahead)
  out <- do.call(rbind, rows)
  names(out) <- c("series", "h", state_names(object$m))
  rownames(out) <- NULL
  out
}

# Horizons as a chain takes them: whole numbers of steps, or positive time
# units for a continuous-time chain.
check_horizon <- function(h, whole = TRUE) {
  if (!is_num(h) || length(h) < 1L || !all(is.finite(h)) || any(h < 1) ||
      (whole && any(h != round(h))))
    stop_arg("h", if (!whole) "positive numbers (time units)" else
      "whole numbers of at least 1 (steps)")
  h
}

# exp(Q h), also where Q h itself would overflow: the exponential over
# h / 2^k, squared k times.
exp_ahead <- function(Q, h) {
  big <- max(abs(Q)) * nrow(Q) * h
  k <- if (is.finite(big) && big < 1e300) 0 else ceiling(log2(max(abs(Q)) * nrow(Q))) +
    ceiling(log2(h)) - 996
  P <- matrix_exp(Q, h / 2^k)
  if (k > 0) power_by_squaring(P, 2^k) else P
}

# Forecasts through one step matrix per horizon (over the expanded states
# of a semi-Markov chain, summed to its states by `block`).
forecast_by_steps <- function(last, h, step, block = NULL) {
  lapply(h, function(hh) {
    pr <- last %*% step(hh)
    if (!is.null(block)) pr <- pr %*% outer(block, seq_len(max(block)), `==`)
    pr
  })
}

# Covariates of the steps past the end of each of K series, for horizons up
# to hmax: a matrix with at least hmax rows (row u: the step u past the end)
# for every series, or a list of such matrices, one per series.
future_xtrans <- function(object, xtrans, hmax, K) {
  if (is.null(xtrans)) qv_stop("forecast_xtrans", hmax)
  what <- sprintf(paste("a matrix of the covariates of the steps past the end, with at least",
                        "%d rows and %d columns, or a list of %d such matrices, one per series"),
                  hmax, ncol(object$xtrans), K)
  parts <- if (is.list(xtrans) && !is.data.frame(xtrans)) xtrans else rep(list(xtrans), K)
  if (length(parts) != K) stop_arg("xtrans", what)
  lapply(parts, function(X) {
    X <- tryCatch(check_xtrans(X, NULL, object), error = function(e) NULL)
    if (is.null(X) || nrow(X) < hmax) stop_arg("xtrans", what)
    X
  })
}
