#' Choose the number of states
#'
#' Fits a model for each number of states in `m` and tabulates the
#' maximised log-likelihood, the number of free parameters and three
#' criteria (smaller is better):
#' \describe{
#'   \item{AIC}{`-2 logLik + 2 df`;}
#'   \item{BIC}{`-2 logLik + df log(n)`, `n` the number of time points;}
#'   \item{ICL}{the integrated completed likelihood in its usual BIC form,
#'     `BIC + 2 EN`, where `EN = -sum_t sum_j p[t, j] log p[t, j]` is the
#'     entropy of the posterior state probabilities: it adds to BIC a
#'     penalty for states that the data do not tell apart.}
#' }
#' The fits are kept. Each fit runs its random starts on `threads` or over
#' the cluster `cl`, as the fitter does. A fit that fails is a row of the
#' table; a cluster that fails (a worker that dies, a stopped cluster) stops
#' them all with its error.
#'
#' @param y Observations, as for the fitter.
#' @param m Numbers of states to try.
#' @param ... Further arguments of the fitter (`ntimes`, `x`, `times`,
#'   `nstart`, `covariance`, `fixed`, `xtrans`, `prior`, ...), the same for
#'   every number of states. An argument given as a function is called with
#'   the number of states, for arguments whose shape depends on it, such as
#'   `aggsize = function(m) rep(4, m)` for [fit_mvnhsmm()] or
#'   `fixed = function(m) list(delta = c(1, rep(0, m - 1)))`.
#' @param fitter [fit_hmm()], [fit_mvnhmm()], [fit_mvnhmm_ct()] or
#'   [fit_mvnhsmm()], or a function that calls one of them and returns its
#'   fit.
#' @param threads,cl Passed to the fitter.
#' @return An object of class `"qv_states"`: a list with `table` (a data
#'   frame with `m`, `loglik`, `df`, `AIC`, `BIC`, `ICL`, `converged` and
#'   `status`, "ok" or the error that stopped the fit) and `fits`, the fits
#'   by number of states (`NULL` where the fit failed). It has `print()` and
#'   `plot()` methods.
#' @export
#' @examples
#' set.seed(1)
#' gamma <- matrix(c(0.95, 0.05, 0.05, 0.95), 2)
#' sim <- rmvnhmm(400, c(0.5, 0.5), gamma, list(c(0, 0), c(3, 1)),
#'                list(diag(2), diag(2)))
#' sel <- select_states(sim$series, m = 1:3, nstart = 3)
#' sel
#' plot(sel)
select_states <- function(y, m = 1:4, ..., fitter = fit_mvnhmm,
                          threads = getOption("quorval.threads", 1L), cl = NULL) {
  if (!is_num(m) || length(m) < 1L || !all(is.finite(m)) || any(m < 1) || any(m != round(m)))
    stop_arg("m", "whole numbers of at least 1")
  if (!is.function(fitter)) stop_arg("fitter", "a fitting function such as fit_mvnhmm")
  m <- sort(unique(as.integer(m)))
  args <- list(...)
  fits <- lapply(m, function(k) {
    a <- lapply(args, function(v) if (is.function(v)) v(k) else v)
    # A failed fit is a row of the table; a cluster that failed stops them all.
    fit <- tryCatch(do.call(fitter, c(list(y, m = k), a, list(threads = threads, cl = cl))),
                    error = function(e) if (inherits(e, "quorval_cluster_error")) stop(e) else e)
    if (!inherits(fit, c("error", "qvhmm", "mvnhmm"))) qv_stop("fitter_result", class(fit)[1])
    fit
  })
  ok <- !vapply(fits, inherits, logical(1), "error")
  crit <- function(f, g) if (inherits(f, "error")) NA_real_ else g(f)
  table <- data.frame(
    m = m,
    loglik = vapply(fits, crit, 0, function(f) f$loglik),
    df = vapply(fits, crit, 0, function(f) f$df),
    AIC = vapply(fits, crit, 0, stats::AIC),
    BIC = vapply(fits, crit, 0, stats::BIC),
    ICL = vapply(fits, crit, 0, function(f) stats::BIC(f) + 2 * posterior_entropy(f$posterior)),
    converged = vapply(fits, function(f) if (inherits(f, "error")) NA else f$converged, NA),
    status = vapply(fits, function(f) if (inherits(f, "error")) conditionMessage(f) else "ok",
                    ""),
    stringsAsFactors = FALSE)
  fits[!ok] <- list(NULL)
  names(fits) <- as.character(m)
  structure(list(table = table, fits = fits), class = "qv_states")
}

posterior_entropy <- function(P) {
  P <- P[P > 0]
  -sum(P * log(P))
}

#' @rdname select_states
#' @param x A result of `select_states()`.
#' @param digits Significant digits.
#' @export
print.qv_states <- function(x, digits = max(3L, getOption("digits") - 3L), ...) {
  tab <- x$table
  show <- tab[c("m", "loglik", "df", "AIC", "BIC", "ICL")]
  for (k in c("AIC", "BIC", "ICL")) {
    best <- which.min(tab[[k]])
    v <- format(tab[[k]], digits = digits + 3L)
    if (length(best)) v[best] <- paste0(v[best], "*")
    show[[k]] <- v
  }
  show$loglik <- format(tab$loglik, digits = digits + 3L)
  cat("Number of states (* marks the smallest of each criterion)\n")
  print(show, row.names = FALSE, right = TRUE)
  failed <- tab$status != "ok"
  if (any(failed))
    cat(sprintf("m = %d failed: %s\n", tab$m[failed], tab$status[failed]), sep = "")
  if (any(!tab$converged, na.rm = TRUE))
    cat("Not converged: m =", paste(tab$m[!tab$converged & !failed], collapse = ", "), "\n")
  invisible(x)
}

#' @rdname select_states
#' @param col Colours of the AIC, BIC and ICL curves.
#' @export
plot.qv_states <- function(x, col = grDevices::hcl.colors(3, "Dark 3"), ...) {
  tab <- x$table
  crit <- as.matrix(tab[c("AIC", "BIC", "ICL")])
  graphics::matplot(tab$m, crit, type = "b", pch = 19, lty = 1, col = col, xaxt = "n",
                    xlab = "number of states", ylab = "criterion (smaller is better)", ...)
  graphics::axis(1, at = tab$m)
  for (k in 1:3) {
    b <- which.min(crit[, k])
    if (length(b)) graphics::points(tab$m[b], crit[b, k], pch = 1, cex = 2, col = col[k])
  }
  graphics::legend("topright", legend = colnames(crit), col = col, lty = 1, pch = 19,
                   bty = "n")
  invisible(x)
}
