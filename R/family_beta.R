#' Beta emissions
#'
#' A family of [fit_hmm()] for proportions strictly between 0 and 1, with
#' two shapes per state (`shape1`, `shape2`, as R's `dbeta()`).
#'
#' With covariates `x` the family is that of beta regression: each state's
#' mean `mu` is linear in `x` through the logit link, and each state has a
#' precision `phi` (shapes `mu * phi` and `(1 - mu) * phi`). The fit then
#' reports `coefficients` (one column per state) and `phi`.
#'
#' @return A family description of class `"qv_family"`.
#' @seealso [fit_hmm()]
#' @export
#' @examples
#' beta_family()
beta_family <- function() uni_def("beta")

kind_beta <- function(def = NULL) {
  list(
    name = "beta", title = "beta", pars = c("shape1", "shape2"),
    domain = list(shape1 = "positive", shape2 = "positive"), discrete = FALSE, ncol = 1L,
    response = function(y, def) uni_column(y, function(v) v > 0 & v < 1,
                                            "numbers strictly between 0 and 1"),
    nmom = 3L,
    mom = function(v, c) cbind(1, log(v[, 1]), log1p(-v[, 1])),
    from_moments = function(S, par, fx, c) per_state(ncol(S), c("shape1", "shape2"), fx,
                                                    function(j, f) {
      sw <- S[1, j]
      s1 <- S[2, j]
      s2 <- S[3, j]
      th0 <- if (is.null(par)) c(0, 0) else log(c(par$shape1[j], par$shape2[j]))
      fixd <- c(f$shape1, f$shape2)
      free <- is.na(fixd)
      full <- function(t) {
        ab <- exp(th0)
        ab[!free] <- fixd[!free]
        ab[free] <- exp(t)
        ab
      }
      fn <- function(t) {
        ab <- full(t)
        sw * (lgamma(sum(ab)) - lgamma(ab[1]) - lgamma(ab[2])) + (ab[1] - 1) * s1 +
          (ab[2] - 1) * s2
      }
      dn <- function(t) {
        ab <- full(t)
        g <- sw * (digamma(sum(ab)) - digamma(ab)) + c(s1, s2)
        t2 <- trigamma(sum(ab))
        H <- sw * (matrix(t2, 2, 2) - diag(trigamma(ab)))
        # On the log scale: d/dt = a d/da.
        G <- g * ab
        HH <- H * outer(ab, ab) + diag(G)
        list(grad = G[free], hess = HH[free, free, drop = FALSE])
      }
      if (any(free)) {
        t <- newton_nd(fn, dn, th0[free])
        ab <- full(t)
      } else {
        ab <- fixd
      }
      list(shape1 = ab[1], shape2 = ab[2])
    }),
    ld = function(v, mu, p) stats::dbeta(v[, 1], p$shape1, p$shape2, log = TRUE),
    cdf = function(v, mu, p, lower = FALSE) stats::pbeta(v[, 1], p$shape1, p$shape2),
    expect = function(mu, p, v) rep_len(p$shape1 / (p$shape1 + p$shape2), length(mu)),
    rand = function(n, mu, p, tmpl) stats::rbeta(n, p$shape1, p$shape2),
    start_u = function(v) robust_z(stats::qlogis(v[, 1])),
    user_shape = function(out, y) out,
    # With covariates: mean and precision.
    with_x = function() kind_beta_mean(def))
}

# The precision maximising the weighted beta log-likelihood of rows y with
# means mu, from phi0 (on the log scale).
beta_phi <- function(y, w, mu, phi0) {
  ly <- log(y)
  l1y <- log1p(-y)
  f <- function(t) {
    p <- exp(t)
    sum(w * stats::dbeta(y, mu * p, (1 - mu) * p, log = TRUE))
  }
  d <- function(t) {
    p <- exp(t)
    g <- sum(w * (digamma(p) - mu * digamma(mu * p) - (1 - mu) * digamma((1 - mu) * p) +
                    mu * ly + (1 - mu) * l1y))
    h <- sum(w * (trigamma(p) - mu^2 * trigamma(mu * p) - (1 - mu)^2 * trigamma((1 - mu) * p)))
    c(p * g, p^2 * h + p * g)
  }
  if (!(is.finite(phi0) && phi0 > 0)) {
    mn <- sum(w * y) / sum(w)
    vr <- sum(w * (y - mn)^2) / sum(w)
    phi0 <- if (vr > 0) max(mn * (1 - mn) / vr - 1, 0.1) else 1
  }
  exp(newton_1d(f, d, log(phi0)))
}

kind_beta_mean <- function(def = NULL) {
  list(
    name = "beta_mean", title = "beta", pars = c("mean", "phi"),
    domain = list(mean = "prob", phi = "positive"), link = "logit", discrete = FALSE,
    ncol = 1L,
    response = kind_beta()$response,
    ld = function(v, mu, p) stats::dbeta(v[, 1], mu * p$phi, (1 - mu) * p$phi, log = TRUE),
    cdf = function(v, mu, p, lower = FALSE) stats::pbeta(v[, 1], mu * p$phi, (1 - mu) * p$phi),
    expect = function(mu, p, v) mu,
    rand = function(n, mu, p, tmpl) stats::rbeta(n, mu * p$phi, (1 - mu) * p$phi),
    # The score of the mean and its expected information, as in beta
    # regression.
    score = function(v, mu, p) {
      a <- mu * p$phi
      b <- (1 - mu) * p$phi
      list(g = p$phi * (stats::qlogis(v[, 1]) - digamma(a) + digamma(b)),
           i = p$phi^2 * (trigamma(a) + trigamma(b)))
    },
    wmean = function(v, w) sum(w * v[, 1]) / sum(w),
    valid_mean = function(mu) all(is.finite(mu) & mu > 0 & mu < 1),
    start_disp = function(v, w) list(phi = beta_phi(v[, 1], w, sum(w * v[, 1]) / sum(w), NA)),
    dispersion = function(v, w, mu, p, f) {
      list(phi = if (is.na(f$phi)) beta_phi(v[, 1], w, mu, p$phi) else f$phi)
    },
    start_u = function(v) robust_z(stats::qlogis(v[, 1])),
    user_shape = function(out, y) out)
}
