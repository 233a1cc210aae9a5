# Poisson counts: R's poisson() family object, its link on the rate.

kind_poisson <- function(def = NULL) {
  list(
    name = "poisson", title = "Poisson", pars = "lambda", domain = list(lambda = "positive"),
    link = "log", discrete = TRUE, ncol = 1L, zero_ok = TRUE,
    response = function(y, def) uni_column(y, c(0, Inf),
                                            "non-negative whole numbers (counts)"),
    wml = function(v, W, par, fx) list(lambda = colSums(W * v[, 1]) / colSums(W)),
    ld = function(v, mu, p) stats::dpois(v[, 1], mu, log = TRUE),
    cdf = function(v, mu, p, lower = FALSE) stats::ppois(v[, 1] - lower, mu),
    expect = function(mu, p, v) mu,
    rand = function(n, mu, p, tmpl) stats::rpois(n, mu),
    variance = function(mu, p, v) mu,
    response_mean = function(v) v[, 1],
    wmean = function(v, w) sum(w * v[, 1]) / sum(w),
    valid_mean = function(mu) all(is.finite(mu) & mu >= 0),
    start_disp = function(v, w) list(),
    start_u = function(v) robust_z(sqrt(v)),
    user_shape = function(out, y) out)
}
