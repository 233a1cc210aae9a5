# Normal responses: R's gaussian() family object, its link on the mean.

kind_gaussian <- function(def = NULL) {
  list(
    name = "gaussian", title = "normal", pars = c("mean", "sd"),
    domain = list(mean = "real", sd = "positive"), link = "identity", discrete = FALSE,
    ncol = 1L,
    response = function(y, def) uni_column(y, is.finite, "a numeric vector"),
    nmom = 3L,
    mom = function(v, c) cbind(1, v[, 1] - c, (v[, 1] - c)^2),
    centre = function(v) stats::median(v[, 1]),
    from_moments = function(S, par, fx, c) per_state(ncol(S), c("mean", "sd"), fx, function(j, f) {
      sw <- S[1, j]
      d <- if (is.na(f$mean)) S[2, j] / sw else f$mean - c
      v <- (S[3, j] - 2 * d * S[2, j] + d^2 * sw) / sw
      if (!(v > 0)) return(sprintf("state %d collapsed onto a single value", j))
      list(mean = c + d, sd = if (is.na(f$sd)) sqrt(v) else f$sd)
    }),
    ld = function(v, mu, p) stats::dnorm(v[, 1], mu, p$sd, log = TRUE),
    cdf = function(v, mu, p, lower = FALSE) stats::pnorm(v[, 1], mu, p$sd),
    expect = function(mu, p, v) mu,
    rand = function(n, mu, p, tmpl) stats::rnorm(n, mu, p$sd),
    variance = function(mu, p, v) rep(p$sd^2, length(mu)),
    response_mean = function(v) v[, 1],
    wmean = function(v, w) sum(w * v[, 1]) / sum(w),
    valid_mean = function(mu) all(is.finite(mu)),
    start_disp = function(v, w) {
      mn <- sum(w * v[, 1]) / sum(w)
      list(sd = sqrt(sum(w * (v[, 1] - mn)^2) / sum(w)))
    },
    dispersion = function(v, w, mu, p, f) {
      list(sd = if (is.na(f$sd)) sqrt(sum(w * (v[, 1] - mu)^2) / sum(w)) else f$sd)
    },
    real_step = function(pc, par, j) par$sd[j],
    start_u = function(v) robust_z(v),
    user_shape = function(out, y) out)
}
