# State forecasts, the stationary distribution and dwell times of a fit.

# A fit of one of the three classes, with the fields the model pieces need.
check_inference_fit <- function(object, arg = "object") {
  if (!inherits(object, "mvnhmm")) qv_stop("not_a_fit", arg)
  check_fit(object, c("m", "y", "x", "ntimes", "delta", chain_fields(object), "mu", "sigma",
                      "coef", if (inherits(object, "mvnhmm_ct")) "times"), arg)
}

# The chain's one-step matrix over the expanded states (the states
# themselves unless semi-Markov), for a time step of `h` units.
step_matrix <- function(object, par, h = 1) {
  if (!is.null(par$Q)) return(matrix_exp(par$Q, h))
  G <- if (!is.null(par$omega)) expand_chain(par, object$aggsize)$gamma else par$gamma
  matrix_power(G, h)
}

# Expanded state -> state.
state_block <- function(object) {
  if (inherits(object, "mvnhsmm")) rep(seq_len(object$m), object$aggsize) else
    seq_len(object$m)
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
#' @param object A fit from [fit_mvnhmm()], [fit_mvnhmm_ct()] or
#'   [fit_mvnhsmm()].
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
  check_inference_fit(object)
  s <- stationary_of(object, object)
  if (is.null(s)) qv_stop("not_unique_stationary")
  setNames(s, state_names(object$m))
}

# The transition matrix of a fit with transition covariates at the means of
# its covariates (under the parameters `par`).
gamma_at_means_of <- function(object, par) {
  X <- matrix(c(1, colMeans(object$xtrans)), 1)
  matrix(xtrans_probs(par$beta, X, object$fixed$gamma)[, , 1], object$m)
}

stationary_of <- function(object, par) {
  if (!is.null(par$beta)) return(stationary(gamma_at_means_of(object, par)))
  if (!is.null(par$Q)) {
    m <- nrow(par$Q)
    A <- rbind(t(par$Q), rep(1, m))
    s <- tryCatch(qr.solve(A, c(rep(0, m), 1)), error = function(e) NULL)
    if (is.null(s) || any(s < -1e-8)) return(NULL)
    return(pmax(s, 0))
  }
  G <- if (!is.null(par$omega)) expand_chain(par, object$aggsize)$gamma else par$gamma
  s <- stationary(G)
  if (is.null(s)) return(NULL)
  as.vector(rowsum(s, state_block(object)))
}

# Mean dwell time of every state under `par`: 1 / (1 - gamma[j, j]) steps,
# -1 / Q[j, j] time units, or the mean of the dwell-length distribution.
dwell_of <- function(object, par) {
  if (!is.null(par$Q)) return(-1 / diag(par$Q))
  if (!is.null(par$omega)) return(mean_dwell(par$dwellprob, object$aggsize))
  if (!is.null(par$beta)) return(1 / (1 - diag(gamma_at_means_of(object, par))))
  1 / (1 - diag(par$gamma))
}

#' Expected dwell time of each state
#'
#' The mean time a visit to each state lasts: `1 / (1 - gamma[j, j])` steps
#' for a discrete-time fit, `-1 / Q[j, j]` time units for a continuous-time
#' fit, and the mean of the dwell-length distribution (the free lengths and
#' the geometric tail) for a semi-Markov fit; with transition covariates,
#' `1 / (1 - gamma[j, j])` at the covariates' means. Standard errors come from the
#' covariance of [vcov()][vcov.mvnhmm] by the delta method.
#'
#' @param object A fit from [fit_mvnhmm()], [fit_mvnhmm_ct()] or
#'   [fit_mvnhsmm()].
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
  check_inference_fit(object)
  check_flag(se, "se")
  out <- data.frame(dwell = dwell_of(object, object), row.names = state_names(object$m))
  if (se) {
    check_whole(threads, "threads", 1)
    out$se <- dwell_se(object, working_vcov(object, threads))
  }
  out
}

# Delta-method standard errors of the dwell times from a working_vcov().
dwell_se <- function(object, w) {
  map <- w$map
  th0 <- map$theta
  chainpar <- which(map$state == 0L)
  g <- function(th) dwell_of(object, map$to_par(th))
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

# State probabilities h steps (or time units) past the end of every series.
# With transition covariates the steps past the end need their covariates:
# `xtrans` (see future_xtrans()).
forecast_states <- function(object, h, xtrans = NULL) {
  check_inference_fit(object)
  if (!is_num(h) || length(h) < 1L || !all(is.finite(h)) || any(h < 1) ||
      (!inherits(object, "mvnhmm_ct") && any(h != round(h))))
    stop_arg("h", if (inherits(object, "mvnhmm_ct")) "positive numbers (time units)" else
      "whole numbers of at least 1 (steps)")
  K <- length(object$ntimes)
  future <- if (inherits(object, "mvnhmm_xtrans")) future_xtrans(object, xtrans, max(h), K)
  pc <- fit_pieces(object)
  res <- fast_forward(pieces_logdens(pc, pc$par), pieces_chain(pc, pc$par), pc$data$ntimes,
                      last = TRUE)
  block <- state_block(object)
  ahead <- if (is.null(future)) {
    lapply(h, function(hh) t(res$last) %*% step_matrix(object, pc$par, hh))
  } else {
    # One matrix per step and series: carry each series' filtered
    # probabilities along its own future covariates.
    out <- vector("list", length(h))
    pr <- t(res$last)
    for (u in seq_len(max(h))) {
      for (k in seq_len(K)) {
        P <- xtrans_probs(pc$par$beta, cbind(1, future[[k]][u, , drop = FALSE]),
                          object$fixed$gamma)
        pr[k, ] <- pr[k, ] %*% matrix(P[, , 1], object$m)
      }
      out[h == u] <- list(pr)
    }
    out
  }
  rows <- Map(function(hh, pr) {
    pr <- t(apply(pr, 1, function(v) tapply(v, block, sum)))
    if (object$m == 1L) pr <- matrix(1, K, 1)
    data.frame(series = seq_len(K), h = hh, pr)
  }, h, ahead)
  out <- do.call(rbind, rows)
  names(out) <- c("series", "h", state_names(object$m))
  rownames(out) <- NULL
  out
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
