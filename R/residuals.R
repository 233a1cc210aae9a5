#' Forecast pseudo-residuals of a fit
#'
#' One-step forecast pseudo-residuals by the Rosenblatt transform. Entry
#' `[t, k]` is `qnorm(F)`, where `F` is the conditional distribution
#' function of component `k` of row `t` given all earlier rows of its series
#' and components `1, ..., k - 1` of row `t`, evaluated at the observation.
#' Under the fitted model the entries are independent standard normal, so a
#' QQ plot, an autocorrelation function or a normality test of each column
#' checks the fit ([plot()][plot.qvhmm] with `type = "residuals"` shows
#' both).
#'
#' Given the past, the state of row `t` has the one-step predictive
#' probabilities `w[j] = P(S_t = j | y_1, ..., y_{t-1})` of the forward
#' recursion, so column 1 is
#' `qnorm(sum_j w[j] pnorm((y[t, 1] - mu[j, 1]) / sqrt(Sigma_j[1, 1])))`.
#' For column `k` the weights are updated by the densities of components
#' `1, ..., k - 1` under each state, and each state contributes the normal
#' distribution function of component `k` given those components. With
#' covariates the means are the states' means at time `t`; with transition
#' covariates the predictive probabilities come through the transition
#' matrix of each step. A missing
#' component gives `NA`, and the components after it are conditioned on the
#' observed earlier ones only. Both tails are computed without loss of
#' precision, so extreme observations give large finite residuals.
#'
#' `type = "response"` gives instead the observations less their fitted
#' values ([fitted()][coef.qvhmm], the posterior mean of each observation):
#' for a categorical response each level's indicator less its probability
#' (a column per level), for angles the difference taken onto `(-pi, pi]`.
#'
#' @param object A fitted model from [fit_hmm()] or the `fit_mvn*()` fitters.
#' @param type `"pseudo"` for the forecast pseudo-residuals, `"response"`
#'   for the observations less their fitted values.
#' @param threads Threads of the forward pass.
#' @param ... Nothing: an argument given is an error.
#' @return A matrix with the dimensions and column names of the fitted data
#'   (a series of the input's class, or rows in the order of the fit's
#'   `data`, see [fit_hmm()]).
#' @export
#' @importFrom stats residuals
#' @examples
#' set.seed(1)
#' gamma <- matrix(c(0.95, 0.05, 0.1, 0.9), 2, byrow = TRUE)
#' sim <- rmvnhmm(500, c(0.5, 0.5), gamma, list(c(0, 0), c(3, 1)),
#'                list(diag(2), matrix(c(1, 0.6, 0.6, 1), 2)))
#' fit <- fit_mvnhmm(sim$series, 2, nstart = 3)
#' r <- residuals(fit)
#' apply(r, 2, function(v) shapiro.test(v)$p.value)
#' plot(fit, type = "residuals")
residuals.qvhmm <- function(object, type = c("pseudo", "response"),
                            threads = getOption("quorval.threads", 1L), ...) {
  no_dots(list(...), "residuals")
  type <- if (missing(type)) "pseudo" else match_type(type, c("pseudo", "response"))
  if (type == "response") {
    pc <- checked_pieces(object, more = "posterior")
    out <- posterior_resid(pc$family, pc$par, object$posterior, object$x, object$y,
                           "residuals(type = \"response\")")
    return(as_input(name_cols(out, object$y), object$index))
  }
  pc <- checked_pieces(object)
  check_whole(threads, "threads", 1)
  if (is.null(pc$family$residuals)) qv_stop("unsupported", "residuals()", pc$family$title)
  res <- fast_forward(pc$family$logdens(pc$par, threads = threads), native_chain(pc),
                      pc$data$ntimes, threads, predictive = TRUE)
  pred <- res$predictive
  bad <- which(!is.finite(rowSums(pred)))
  if (length(bad)) qv_stop("residuals_engine", bad[1])
  out <- pc$family$residuals(pc$par, object$y, object$x, pred)
  # A family's response may span columns (successes and failures).
  dimnames(out) <- list(NULL, if (ncol(out) == ncol(object$y)) var_names(object$y) else
    "residual")
  as_input(out, object$index)
}

# The Rosenblatt transform of the rows of y under the mixture with weights
# pred[t, ] of normal states (means mu[[j]] + coef[[j]] x[t, ], covariances
# sigma[[j]]), component by component.
rosenblatt <- function(y, x, mu, coef, sigma, pred) {
  T <- nrow(y)
  d <- ncol(y)
  m <- length(mu)
  obs <- !is.na(y)
  key <- if (d == 1L) as.integer(obs) else apply(obs, 1, function(r) sum(r * 2^(seq_along(r) - 1)))
  out <- matrix(NA_real_, T, d)
  means <- lapply(seq_len(m), function(j) {
    M <- matrix(mu[[j]], T, d, byrow = TRUE)
    if (!is.null(coef)) M <- M + x %*% t(coef[[j]])
    M
  })
  lw0 <- log(pred)
  for (kk in unique(key)) {
    rows <- which(key == kk)
    o <- which(obs[rows[1], ])
    if (!length(o)) next
    n <- length(rows)
    lw <- lw0[rows, , drop = FALSE]  # log weights of the states, updated component by component
    for (a in seq_along(o)) {
      k <- o[a]
      E <- o[seq_len(a - 1L)]
      z <- matrix(0, n, m)
      ldens <- matrix(0, n, m)
      for (j in seq_len(m)) {
        S <- sigma[[j]]
        resid <- y[rows, , drop = FALSE] - means[[j]][rows, , drop = FALSE]
        if (length(E)) {
          beta <- solve(S[E, E, drop = FALSE], S[E, k])
          cm <- drop(resid[, E, drop = FALSE] %*% beta)
          v <- S[k, k] - sum(S[k, E] * beta)
        } else {
          cm <- 0
          v <- S[k, k]
        }
        s <- sqrt(v)
        z[, j] <- (resid[, k] - cm) / s
        ldens[, j] <- stats::dnorm(z[, j], log = TRUE) - log(s)
      }
      # Both tails on the log scale, so that neither underflows.
      lwn <- lw - log_rowsums(lw)
      lower <- log_rowsums(lwn + stats::pnorm(z, log.p = TRUE))
      upper <- log_rowsums(lwn + stats::pnorm(z, lower.tail = FALSE, log.p = TRUE))
      out[rows, k] <- ifelse(lower < log(0.5), stats::qnorm(lower, log.p = TRUE),
                             stats::qnorm(upper, lower.tail = FALSE, log.p = TRUE))
      lw <- lw + ldens
    }
  }
  out
}

# log(rowSums(exp(L))) without overflow or underflow; -Inf for a row of -Inf.
log_rowsums <- function(L) {
  mx <- apply(L, 1, max)
  mx[!is.finite(mx)] <- 0
  mx + log(rowSums(exp(L - mx)))
}
