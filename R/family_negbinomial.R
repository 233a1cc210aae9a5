#' Negative binomial emissions
#'
#' Counts with a state mean and size (variance `mean + mean^2 / size`),
#' for [fit_hmm()]; covariates `x` act on the mean through the link.
#' Pseudo-residuals of counts are randomised (see
#' [residuals()][residuals.qvhmm]).
#'
#' @param link The link of the mean, as [stats::make.link()] knows it.
#' @return A family description of class `"qv_family"`.
#' @seealso [fit_hmm()], [zero_inflated()]
#' @export
#' @examples
#' negbinomial()
negbinomial <- function(link = "log") uni_def("negbinomial", link = link)

# The size maximising the weighted negative binomial log-likelihood of
# counts y with means mu, from r0 (on the log scale, which keeps it
# positive; capped where the distribution is Poisson to the digits). The
# gamma functions of y + size are taken once per distinct count, with the
# count's total weight; only logs are left per row.
nb_size <- function(y, w, mu, r0) {
  u <- sort(unique(y))
  wu <- as.vector(rowsum(w, match(y, u), reorder = TRUE))
  sw <- sum(w)
  pos <- y > 0
  # The terms of no size: y log mu, lgamma(y + 1).
  c0 <- sum(w[pos] * y[pos] * log(rep_len(mu, length(y))[pos])) - sum(wu * lgamma(u + 1))
  f <- function(t) {
    if (t > 30) return(-Inf)
    r <- exp(t)
    sum(wu * lgamma(u + r)) - sw * lgamma(r) + sw * r * t - sum(w * (r + y) * log(r + mu)) + c0
  }
  d <- function(t) {
    r <- exp(t)
    s <- r + mu
    g <- sum(wu * digamma(u + r)) - sw * digamma(r) + sw * (t + 1) - sum(w * (log(s) + (r + y) / s))
    h <- sum(wu * trigamma(u + r)) - sw * trigamma(r) + sw / r -
      sum(w * (2 / s - (r + y) / s^2))
    c(r * g, r^2 * h + r * g)
  }
  if (!(r0 > 0) || !is.finite(r0)) {
    mn <- sum(w * y) / sw
    vr <- sum(w * (y - mn)^2) / sw
    r0 <- if (vr > mn) mn^2 / (vr - mn) else 100 * max(mn, 1)
  }
  exp(newton_1d(f, d, log(r0)))
}

# The mean and size maximising the weighted likelihood of positive counts
# y under the negative binomial truncated at zero (Newton on their logs,
# from p0 or from the moments): with zeros the M step's count part, its
# weight of zeros then in closed form.
nb_truncated <- function(y, w, p0) {
  u <- sort(unique(y))
  wu <- as.vector(rowsum(w, match(y, u), reorder = TRUE))
  sw <- sum(w)
  su <- sum(wu * u)
  cst <- -sum(wu * lgamma(u + 1))
  f <- function(t) {
    if (t[2] > 30) return(-Inf)
    mu <- exp(t[1])
    r <- exp(t[2])
    s <- r + mu
    sum(wu * lgamma(u + r)) - sw * lgamma(r) + sw * r * t[2] + su * t[1] - (r * sw + su) * log(s) -
      sw * log(-expm1(r * (t[2] - log(s)))) + cst
  }
  d <- function(t) {
    mu <- exp(t[1])
    r <- exp(t[2])
    s <- r + mu
    k <- r * (t[2] - log(s))
    # Derivatives of -log(1 - exp(k)), the truncation, through those of k.
    q <- exp(k) / -expm1(k)
    q2 <- q * (1 + q)
    km <- -r / s
    kr <- log(r / s) + mu / s
    a <- r * sw + su
    fm <- su / mu - a / s + sw * q * km
    fr <- sum(wu * digamma(u + r)) - sw * digamma(r) + sw * (log(r / s) + 1) - a / s + sw * q * kr
    fmm <- -su / mu^2 + a / s^2 + sw * (q2 * km^2 + q * r / s^2)
    fmr <- -sw / s + a / s^2 + sw * (q2 * km * kr - q * mu / s^2)
    frr <- sum(wu * trigamma(u + r)) - sw * trigamma(r) + sw / r - 2 * sw / s + a / s^2 +
      sw * (q2 * kr^2 + q * (1 / r - 1 / s - mu / s^2))
    list(grad = c(mu * fm, r * fr),
         hess = matrix(c(mu^2 * fmm + mu * fm, mu * r * fmr, mu * r * fmr, r^2 * frr + r * fr), 2))
  }
  mu0 <- if (!is.null(p0)) p0$mean else su / sw
  r0 <- if (!is.null(p0)) p0$size else NA
  if (!(is.finite(r0) && r0 > 0)) {
    vr <- sum(wu * (u - su / sw)^2) / sw
    r0 <- if (vr > su / sw) (su / sw)^2 / (vr - su / sw) else 100 * max(su / sw, 1)
  }
  t <- exp(newton_nd(f, d, log(c(mu0, min(r0, exp(29))))))
  list(mean = t[1], size = t[2])
}

kind_negbinomial <- function(def = NULL) {
  list(
    name = "negbinomial", title = "negative binomial", pars = c("mean", "size"),
    domain = list(mean = "positive", size = "positive"), link = "log", discrete = TRUE,
    ncol = 1L, zero_ok = TRUE,
    response = function(y, def) uni_column(y, c(0, Inf),
                                            "non-negative whole numbers (counts)"),
    wml = function(v, W, par, fx) per_state(ncol(W), c("mean", "size"), fx, function(j, f) {
      w <- W[, j]
      mu <- if (is.na(f$mean)) sum(w * v[, 1]) / sum(w) else f$mean
      r0 <- if (is.null(par)) NA else par$size[j]
      list(mean = mu, size = if (is.na(f$size)) nb_size(v[, 1], w, mu, r0) else f$size)
    }),
    zt_fit = function(v, w, p0) nb_truncated(v[, 1], w, p0),
    ld = function(v, mu, p) stats::dnbinom(v[, 1], size = p$size, mu = mu, log = TRUE),
    cdf = function(v, mu, p, lower = FALSE) stats::pnbinom(v[, 1] - lower, size = p$size, mu = mu),
    expect = function(mu, p, v) mu,
    rand = function(n, mu, p, tmpl) stats::rnbinom(n, size = p$size, mu = mu),
    variance = function(mu, p, v) mu + mu^2 / p$size,
    response_mean = function(v) v[, 1],
    wmean = function(v, w) sum(w * v[, 1]) / sum(w),
    valid_mean = function(mu) all(is.finite(mu) & mu >= 0),
    start_disp = function(v, w) list(size = nb_size(v[, 1], w, sum(w * v[, 1]) / sum(w), NA)),
    dispersion = function(v, w, mu, p, f) {
      list(size = if (is.na(f$size)) nb_size(v[, 1], w, mu, p$size) else f$size)
    },
    start_u = function(v) robust_z(sqrt(v)),
    user_shape = function(out, y) out)
}
