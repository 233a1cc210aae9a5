#' @rdname lognormal
#' @export
exponential <- function() uni_def("exponential")

kind_exponential <- function(def = NULL) {
  list(
    name = "exponential", title = "exponential", pars = "rate", main_word = "rate",
    domain = list(rate = "positive"), link = "log", discrete = FALSE, ncol = 1L, zero_ok = TRUE,
    response = function(y, def) uni_column(y, function(v) v >= 0 & is.finite(v),
                                            "positive numbers (or 0 for a zero-inflated family)"),
    nmom = 2L,
    mom = function(v, c) cbind(1, v[, 1] / c),
    centre = function(v) stats::median(v[v[, 1] > 0, 1]),
    from_moments = function(S, par, fx, c) list(rate = S[1, ] / (c * S[2, ])),
    # `mu` is the rate of each row (the state's, or its covariates').
    ld = function(v, mu, p) stats::dexp(v[, 1], mu, log = TRUE),
    cdf = function(v, mu, p, lower = FALSE) stats::pexp(v[, 1], mu),
    expect = function(mu, p, v) 1 / mu,
    rand = function(n, mu, p, tmpl) stats::rexp(n, mu),
    # The rate is no mean: scoring by the log density's derivative in it.
    score = function(v, mu, p) list(g = 1 / mu - v[, 1], i = 1 / mu^2),
    wmean = function(v, w) sum(w) / sum(w * v[, 1]),
    valid_mean = function(mu) all(is.finite(mu) & mu > 0),
    start_disp = function(v, w) list(),
    start_u = function(v) positive_u(v),
    user_shape = function(out, y) out)
}
