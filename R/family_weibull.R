#' @rdname lognormal
#' @export
weibull <- function() uni_def("weibull")

# Shape and scale of one state's weighted Weibull likelihood: Newton on the
# log shape of the profile likelihood (the scale in closed form), or of the
# likelihood at a fixed scale; on the response over its median.
weibull_state <- function(y, w, shape0, fshape, fscale) {
  c0 <- stats::median(y)
  z <- y / c0
  lz <- log(z)
  sw <- sum(w)
  slz <- sum(w * lz)
  if (!is.na(fshape)) {
    sc <- if (is.na(fscale)) (sum(w * z^fshape) / sw)^(1 / fshape) else fscale / c0
    return(list(shape = fshape, scale = sc * c0))
  }
  if (!is.na(fscale)) {
    l <- log(fscale / c0)
    f <- function(t) {
      k <- exp(t)
      sw * (t - k * l) + (k - 1) * slz - sum(w * exp(k * (lz - l)))
    }
    d <- function(t) {
      k <- exp(t)
      e <- w * exp(k * (lz - l))
      g <- sw / k - sw * l + slz - sum(e * (lz - l))
      h <- -sw / k^2 - sum(e * (lz - l)^2)
      c(k * g, k^2 * h + k * g)
    }
  } else {
    f <- function(t) {
      k <- exp(t)
      sw * t - sw * log(sum(w * z^k) / sw) + (k - 1) * slz - sw
    }
    d <- function(t) {
      k <- exp(t)
      e <- w * z^k
      A <- sum(e)
      B <- sum(e * lz)
      C <- sum(e * lz^2)
      g <- sw / k - sw * B / A + slz
      h <- -sw / k^2 - sw * (C / A - (B / A)^2)
      c(k * g, k^2 * h + k * g)
    }
  }
  k0 <- if (is.finite(shape0) && shape0 > 0) shape0 else 1.2 / sqrt(max(
    sum(w * (lz - slz / sw)^2) / sw, 1e-12))
  k <- exp(newton_1d(f, d, log(k0)))
  sc <- if (is.na(fscale)) (sum(w * z^k) / sw)^(1 / k) * c0 else fscale
  list(shape = k, scale = sc)
}

kind_weibull <- function(def = NULL) {
  list(
    name = "weibull", title = "Weibull", pars = c("shape", "scale"),
    main = 2L, main_word = "scale", link = "log",
    domain = list(shape = "positive", scale = "positive"), discrete = FALSE, ncol = 1L,
    zero_ok = TRUE,
    response = function(y, def) uni_column(y, function(v) v >= 0 & is.finite(v),
                                            "positive numbers (or 0 for a zero-inflated family)"),
    wml = function(v, W, par, fx) per_state(ncol(W), c("shape", "scale"), fx, function(j, f) {
      weibull_state(v[, 1], W[, j], if (is.null(par)) NA else par$shape[j], f$shape, f$scale)
    }),
    # `mu` is the scale of each row (the state's, or its covariates').
    ld = function(v, mu, p) stats::dweibull(v[, 1], p$shape, mu, log = TRUE),
    cdf = function(v, mu, p, lower = FALSE) stats::pweibull(v[, 1], p$shape, mu),
    expect = function(mu, p, v) mu * gamma(1 + 1 / p$shape),
    rand = function(n, mu, p, tmpl) stats::rweibull(n, p$shape, mu),
    # The scale is no mean: scoring by the log density's derivative in it.
    score = function(v, mu, p) {
      k <- p$shape
      list(g = k / mu * ((v[, 1] / mu)^k - 1), i = (k / mu)^2)
    },
    wmean = function(v, w) weibull_state(v[, 1], w, NA, NA, NA)$scale,
    valid_mean = function(mu) all(is.finite(mu) & mu > 0),
    start_disp = function(v, w) list(shape = weibull_state(v[, 1], w, NA, NA, NA)$shape),
    # The shape given the rows' scales: the likelihood of y / scale at scale 1.
    dispersion = function(v, w, mu, p, f) {
      if (!is.na(f$shape)) return(list(shape = f$shape))
      list(shape = weibull_state(v[, 1] / mu, w, p$shape, NA, 1)$shape)
    },
    start_u = function(v) positive_u(v),
    user_shape = function(out, y) out)
}
