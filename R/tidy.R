# Methods of the generics package's tidy(), glance() and augment(), as broom
# users expect them; registered when generics is loaded.

#' Tidy summaries of a fitted model
#'
#' Methods of the generics package's `tidy()`, `glance()` and `augment()`
#' (available when generics, or broom, is installed). `tidy()` has one row
#' per parameter of [coef()][coef.qvhmm], with its standard error from
#' [vcov()][vcov.qvhmm] (`NA` where it has none) and, with `conf.int`, Wald
#' intervals; `glance()` one row with the log-likelihood, the information
#' criteria and how EM went; `augment()` the data with the decoded state
#' (`.state`, the Viterbi path), the posterior state probabilities
#' (`.prob1`, ...), and, where the family has them, the fitted values
#' (`.fitted`) and pseudo-residuals (`.resid`), one column per variable
#' when there are several.
#'
#' @param x A fitted model from [fit_hmm()] or the `fit_mvn*()` fitters.
#' @param se If `FALSE`, `tidy()` skips the standard errors (which cost the
#'   observed information).
#' @param conf.int If `TRUE`, add Wald intervals of level `conf.level`.
#' @param conf.level Level of the intervals.
#' @param data For `augment()`, the data to add the columns to; by default
#'   the fitted observations (and covariates), or the `data` of a fit from a
#'   formula when it is given here.
#' @param ... Nothing: an argument given is an error.
#' @return A data frame.
#' @name tidy.qvhmm
#' @examplesIf requireNamespace("generics", quietly = TRUE)
#' set.seed(1)
#' gamma <- matrix(c(0.9, 0.1, 0.1, 0.9), 2)
#' sim <- rmvnhmm(200, c(0.5, 0.5), gamma, list(0, 3), list(diag(1), diag(1)))
#' fit <- fit_hmm(sim$series, 2, nstart = 2)
#' generics::tidy(fit)
#' generics::glance(fit)
#' head(generics::augment(fit))
NULL

#' @rdname tidy.qvhmm
#' @exportS3Method generics::tidy
tidy.qvhmm <- function(x, se = TRUE, conf.int = FALSE, # nolint: object_name_linter.
                       conf.level = 0.95, ...) { # nolint: object_name_linter.
  no_dots(list(...), "tidy")
  est <- coef.qvhmm(x)
  out <- data.frame(term = names(est), estimate = unname(est), stringsAsFactors = FALSE)
  if (se || conf.int) {
    V <- tryCatch(vcov(x), error = function(e) NULL)
    s <- if (is.null(V)) rep(NA_real_, length(est)) else
      sqrt(pmax(diag(V)[names(est)], 0))
    s[!is.finite(s)] <- NA_real_
    out$std.error <- unname(s)
    if (conf.int) {
      z <- stats::qnorm(1 - (1 - conf.level) / 2)
      out$conf.low <- out$estimate - z * out$std.error
      out$conf.high <- out$estimate + z * out$std.error
    }
  }
  out
}

#' @rdname tidy.qvhmm
#' @exportS3Method generics::glance
glance.qvhmm <- function(x, ...) { # nolint: object_name_linter.
  no_dots(list(...), "glance")
  check_fit(x, c("loglik", "df", "nobs", "m"))
  data.frame(states = as.integer(x$m), logLik = x$loglik, AIC = stats::AIC(x),
             BIC = stats::BIC(x), df = as.integer(x$df), nobs = as.integer(x$nobs),
             series = length(x$ntimes), iterations = as.integer(x$iterations),
             converged = isTRUE(x$converged))
}

#' @rdname tidy.qvhmm
#' @exportS3Method generics::augment
augment.qvhmm <- function(x, data = NULL, ...) { # nolint: object_name_linter.
  no_dots(list(...), "augment")
  pc <- checked_pieces(x, "x", more = "posterior")
  if (is.null(data)) {
    data <- as.data.frame(unclass_series(x$y))
    if (!is.null(x$x)) data <- cbind(data, as.data.frame(x$x))
    data <- as_frame_rows(data, x$index)
  } else if (!is.data.frame(data) || nrow(data) != nrow(x$y)) {
    stop_arg("data", sprintf("a data frame with %d rows, those of the fit", nrow(x$y)))
  }
  # Results come in the order of the input (as_input()), as `data` is.
  plain <- x$index
  if (!is.null(plain) && plain$type != "frame") plain <- NULL
  data$.state <- as.vector(as_input(model_states(pc, "viterbi", x$y, x$x), plain))
  post <- as_input(x$posterior, plain)
  for (j in seq_len(x$m)) data[[paste0(".prob", j)]] <- unname(post[, j])
  add <- function(nm, v) {
    v <- as.matrix(unclass(v))
    if (ncol(v) == 1L) data[[nm]] <<- as.vector(v) else
      for (k in seq_len(ncol(v))) data[[paste0(nm, ".", colnames(v)[k])]] <<- v[, k]
  }
  if (has_mean(pc$family))
    add(".fitted", as_input(fitted_plain(x, pc), plain))
  if (!is.null(pc$family$residuals)) {
    r <- tryCatch(residuals(x), error = function(e) NULL)
    if (!is.null(r)) add(".resid", unname_rows(r))
  }
  data
}

unclass_series <- function(y) {
  dimnames(y) <- list(NULL, var_names(y))
  y
}

unname_rows <- function(v) {
  v <- as.matrix(unclass(v))
  rownames(v) <- NULL
  v
}

# The fitted data as a data frame in the order (and with the row names) of
# the input.
as_frame_rows <- function(df, index) {
  if (is.null(index) || index$type != "frame") return(df)
  if (!is.null(index$rows)) df <- df[order(index$rows), , drop = FALSE]
  rownames(df) <- if (!is.null(index$names)) index$names else NULL
  df
}
