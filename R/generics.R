# The methods of R's model generics for every fit: coef(), fitted(),
# update(), and the check that a method was given no argument it ignores.

# Arguments in `...` that a method does not take: an error, or a warning
# where the generic hands its `...` on (print()).
no_dots <- function(dots, method, warn = FALSE) {
  if (!length(dots)) return(invisible(NULL))
  nm <- names(dots)
  if (is.null(nm)) nm <- rep("", length(dots))
  label <- paste(ifelse(nzchar(nm), sprintf("'%s'", nm), "(unnamed)"), collapse = ", ")
  if (warn) qv_warn("unknown_args", method, label) else qv_stop("unknown_args", method, label)
}

#' Estimates, fitted values and updates of a fitted model
#'
#' `coef()` returns every free parameter of the fit as one named vector,
#' with the names that [vcov()][vcov.qvhmm] and [confint()][confint.qvhmm]
#' use: `delta[j]`; the chain's (`gamma[i,j]`, `Q[i,j]`, `omega[i,j]` and
#' `dwellprob[j,k]`, or `beta[i,j,k]` for transition covariates); then the
#' family's (for [mvn()]: `mu[j,k]`, `sigma[j,k,l]` for `k <= l`,
#' `coef[j,k,l]` for state `j`, component `k`, covariate `l`).
#'
#' `fitted()` returns the posterior mean of each observation,
#' `sum_j P(state j | data) E[y_t | state j]`, from the family's state
#' means (at each row's covariates): a matrix like the observations, in the
#' class and order of the fitted input (see [fit_hmm()]). The state means
#' are those of the distributions (`exp(meanlog + sdlog^2 / 2)` for the
#' log-normal, `scale * gamma(1 + 1 / shape)` for the Weibull, `1 / rate`,
#' `shape1 / (shape1 + shape2)`), times `1 - zero` for a zero-inflated
#' family. Some families differ:
#' * binomial counts `cbind(successes, failures)`: the expected successes
#'   and failures of each row's trials (0/1 data: the probability of a 1);
#' * [categorical()]: one column per level, its posterior probability (the
#'   expected indicator of the level), named by the levels;
#' * [vonmises()]: the mean direction of the posterior mixture,
#'   `atan2(sum_j p_j A_j sin(mean_j), sum_j p_j A_j cos(mean_j))` with
#'   `A_j = I1(kappa_j) / I0(kappa_j)` (the states' mean resultant lengths),
#'   so that a state of little concentration pulls the direction little;
#' * [blocks()]: each block's own, side by side (a categorical block's
#'   columns named by its column and the levels, as `"choice.left"`);
#' * a family written with [hmm_family()] needs its `mean` for it (an
#'   error says so otherwise).
#'
#' `update()` refits with some arguments changed, as [stats::update()]
#' does; `formula.` updates the formula of a fit from a formula (as
#' `. ~ . + z`).
#'
#' @param object A fitted model from [fit_hmm()] or the `fit_mvn*()`
#'   fitters.
#' @param formula. For a fit from a formula, changes to it (see
#'   [update.formula()]).
#' @param evaluate If `FALSE`, return the updated call without evaluating
#'   it.
#' @param ... For `update()`, the arguments to change; otherwise none (an
#'   argument given is an error).
#' @return `coef()` a named numeric vector; `fitted()` a matrix (or a
#'   series of the input's class) with one row per time point; `update()`
#'   the new fit (or its call).
#' @export
#' @examples
#' set.seed(1)
#' gamma <- matrix(c(0.9, 0.1, 0.1, 0.9), 2)
#' sim <- rmvnhmm(200, c(0.5, 0.5), gamma, list(0, 3), list(diag(1), diag(1)))
#' df <- data.frame(y = sim$series[, 1])
#' fit <- fit_hmm(y ~ 1, data = df, m = 2, nstart = 2)
#' coef(fit)
#' head(fitted(fit))
#' fit3 <- update(fit, m = 3)
#' AIC(fit, fit3)
coef.qvhmm <- function(object, ...) {
  no_dots(list(...), "coef")
  check_fit(object, model_fields(object, model_of(object)))
  fit_params(object)
}

#' @rdname coef.qvhmm
#' @export
fitted.qvhmm <- function(object, ...) {
  no_dots(list(...), "fitted")
  pc <- checked_pieces(object, more = "posterior")
  as_input(fitted_plain(object, pc), object$index)
}

# The fitted values in the fit's own row order (augment() takes them so).
fitted_plain <- function(object, pc) {
  name_cols(posterior_mean(pc$family, pc$par, object$posterior, object$x, object$y,
                           "fitted()"), object$y)
}

# The observations' mean under state weights P (n x m): the family's own
# mixture where mixing its states' means is not that (angles, levels),
# else the weighted sum of the states' means. `y` holds the rows'
# observations where a state's mean needs them (binomial trials), NULL for
# steps past the end.
posterior_mean <- function(fam, par, P, x, y, what) {
  if (!is.null(fam$post_mean)) return(fam$post_mean(par, P, x, y))
  if (is.null(fam$mean)) no_mean(fam, what)
  M <- fam$mean(par, x, nrow(P), y)
  Reduce(`+`, lapply(seq_len(ncol(P)), function(j) P[, j] * M[[j]]))
}

# Observations less their posterior mean, by the family's own difference
# where it has one (indicators of levels, angles wrapped onto the circle).
posterior_resid <- function(fam, par, P, x, y, what) {
  if (!is.null(fam$post_resid)) return(fam$post_resid(par, P, x, y))
  unname(as.matrix(y)) - posterior_mean(fam, par, P, x, y, what)
}

# Whether the family gives the observations' mean (fitted(), forecasts).
has_mean <- function(fam) !is.null(fam$mean) || !is.null(fam$post_mean)

no_mean <- function(fam, what) {
  why <- fam$no_mean
  if (!is.null(why)) do.call(qv_stop, c(list(why[1], what), as.list(why[-1])))
  qv_stop("unsupported", what, fam$title)
}

# Columns named by the family (levels) or, as many as the observations',
# by theirs.
name_cols <- function(out, y) {
  if (is.null(colnames(out)) && ncol(out) == ncol(y)) colnames(out) <- var_names(y)
  rownames(out) <- NULL
  out
}

#' @rdname coef.qvhmm
#' @export
update.qvhmm <- function(object, formula., ..., evaluate = TRUE) { # nolint: object_name_linter.
  call <- object$call
  if (!is.call(call)) qv_stop("no_call", "object")
  if (!missing(formula.)) {
    old <- tryCatch(eval(call$y, parent.frame()), error = function(e) NULL)
    if (!is_formula(old)) qv_stop("update_formula")
    call$y <- stats::update.formula(old, formula.)
  }
  extras <- match.call(expand.dots = FALSE)$...
  for (a in names(extras)) call[[a]] <- extras[[a]]
  if (evaluate) eval(call, parent.frame()) else call
}
