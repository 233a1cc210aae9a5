# Poisson counts: R's poisson() family object, its link on the rate.

# The rate maximising the weighted likelihood of positive counts y under
# the Poisson truncated at zero (Newton on its log).
pois_truncated <- function(y, w, p0) {
  sw <- sum(w)
  sy <- sum(w * y)
  f <- function(t) sy * t - sw * exp(t) - sw * log(-expm1(-exp(t)))
  d <- function(t) {
    l <- exp(t)
    q <- exp(-l) / -expm1(-l)
    g <- sy / l - sw * (1 + q)
    h <- -sy / l^2 + sw * q * (1 + q)
    c(l * g, l^2 * h + l * g)
  }
  l0 <- if (!is.null(p0) && is.finite(p0$lambda) && p0$lambda > 0) p0$lambda else sy / sw
  list(lambda = exp(newton_1d(f, d, log(l0))))
}

kind_poisson <- function(def = NULL) {
  list(
    name = "poisson", title = "Poisson", pars = "lambda", domain = list(lambda = "positive"),
    link = "log", discrete = TRUE, ncol = 1L, zero_ok = TRUE,
    response = function(y, def) uni_column(y, c(0, Inf),
                                            "non-negative whole numbers (counts)"),
    wml = function(v, W, par, fx) list(lambda = colSums(W * v[, 1]) / colSums(W)),
    zt_fit = function(v, w, p0) pois_truncated(v[, 1], w, p0),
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
