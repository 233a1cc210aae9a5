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
# positive; capped where the distribution is Poisson to the digits).
nb_size <- function(y, w, mu, r0) {
  f <- function(t) {
    if (t > 30) -Inf else sum(w * stats::dnbinom(y, size = exp(t), mu = mu, log = TRUE))
  }
  d <- function(t) {
    r <- exp(t)
    g <- sum(w * (digamma(y + r) - digamma(r) + log(r / (r + mu)) + (mu - y) / (r + mu)))
    h <- sum(w * (trigamma(y + r) - trigamma(r) + 1 / r - 1 / (r + mu) - (mu - y) / (r + mu)^2))
    c(r * g, r^2 * h + r * g)
  }
  if (!(r0 > 0) || !is.finite(r0)) {
    mn <- sum(w * y) / sum(w)
    vr <- sum(w * (y - mn)^2) / sum(w)
    r0 <- if (vr > mn) mn^2 / (vr - mn) else 100 * max(mn, 1)
  }
  exp(newton_1d(f, d, log(r0)))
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
