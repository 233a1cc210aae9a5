#' @rdname lognormal
#' @export
exponential <- function() uni_spec("exponential")

kind_exponential <- function(spec = NULL) {
  list(
    name = "exponential", title = "exponential", pars = "rate",
    domain = list(rate = "positive"), discrete = FALSE, ncol = 1L, zero_ok = TRUE,
    response = function(y, spec) uni_column(y, function(v) v >= 0 & is.finite(v),
                                            "positive numbers (or 0 for a zero-inflated family)"),
    nmom = 2L,
    mom = function(v, c) cbind(1, v[, 1] / c),
    centre = function(v) stats::median(v[v[, 1] > 0, 1]),
    from_moments = function(S, par, fx, c) list(rate = S[1, ] / (c * S[2, ])),
    ld = function(v, mu, p) stats::dexp(v[, 1], p$rate, log = TRUE),
    cdf = function(v, mu, p, lower = FALSE) stats::pexp(v[, 1], p$rate),
    rand = function(n, mu, p, tmpl) stats::rexp(n, p$rate),
    start_u = function(v) positive_u(v),
    user_shape = function(out, y) out)
}
