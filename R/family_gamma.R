# Gamma responses by mean and shape: R's Gamma() family object, its link on
# the mean (the inverse by default, as in glm()).

# The shape maximising sw (a log a - lgamma(a)) + a A, the expected
# log-likelihood of the shape given the means (A = sum w (log(y/mu) - y/mu)).
gamma_shape <- function(sw, A, a0) {
  f <- function(t) {
    a <- exp(t)
    sw * (a * t - lgamma(a)) + a * A
  }
  d <- function(t) {
    a <- exp(t)
    g <- sw * (t + 1 - digamma(a)) + A
    h <- sw * (1 / a - trigamma(a))
    c(a * g, a^2 * h + a * g)
  }
  if (!(a0 > 0) || !is.finite(a0)) {
    s <- -A / sw - 1
    a0 <- if (s > 0) (3 - s + sqrt((s - 3)^2 + 24 * s)) / (12 * s) else 1
  }
  exp(newton_1d(f, d, log(a0)))
}

kind_gamma <- function(def = NULL) {
  list(
    name = "gamma", title = "gamma", pars = c("mean", "shape"),
    domain = list(mean = "positive", shape = "positive"), link = "inverse",
    discrete = FALSE, ncol = 1L, zero_ok = TRUE,
    response = function(y, def) uni_column(y, function(v) v >= 0 & is.finite(v),
                                            "positive numbers (or 0 for a zero-inflated family)"),
    nmom = 3L,
    mom = function(v, c) cbind(1, v[, 1] / c, log(v[, 1] / c)),
    centre = function(v) stats::median(v[v[, 1] > 0, 1]),
    from_moments = function(S, par, fx, c) per_state(ncol(S), c("mean", "shape"), fx,
                                                    function(j, f) {
      sw <- S[1, j]
      mu <- if (is.na(f$mean)) S[2, j] / sw else f$mean / c
      A <- S[3, j] - sw * log(mu) - S[2, j] / mu
      a0 <- if (is.null(par)) NA else par$shape[j]
      list(mean = mu * c, shape = if (is.na(f$shape)) gamma_shape(sw, A, a0) else f$shape)
    }),
    ld = function(v, mu, p) stats::dgamma(v[, 1], p$shape, scale = mu / p$shape, log = TRUE),
    cdf = function(v, mu, p, lower = FALSE) stats::pgamma(v[, 1], p$shape, scale = mu / p$shape),
    expect = function(mu, p, v) mu,
    rand = function(n, mu, p, tmpl) stats::rgamma(n, p$shape, scale = mu / p$shape),
    variance = function(mu, p, v) mu^2 / p$shape,
    response_mean = function(v) v[, 1],
    wmean = function(v, w) sum(w * v[, 1]) / sum(w),
    valid_mean = function(mu) all(is.finite(mu) & mu > 0),
    start_disp = function(v, w) {
      mn <- sum(w * v[, 1]) / sum(w)
      list(shape = mn^2 / (sum(w * (v[, 1] - mn)^2) / sum(w)))
    },
    dispersion = function(v, w, mu, p, f) {
      if (!is.na(f$shape)) return(list(shape = f$shape))
      list(shape = gamma_shape(sum(w), sum(w * (log(v[, 1] / mu) - v[, 1] / mu)), p$shape))
    },
    start_u = function(v) positive_u(v),
    user_shape = function(out, y) out)
}

# Positive responses on a log scale for the start partitions, zeros below
# the smallest positive value.
positive_u <- function(v) {
  u <- v[, 1]
  pos <- u > 0
  u[pos] <- log(u[pos])
  if (any(!pos)) u[!pos] <- if (any(pos)) min(u[pos]) - 1 else 0
  robust_z(u)
}
