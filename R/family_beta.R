#' Beta emissions
#'
#' A family of [fit_hmm()] for proportions strictly between 0 and 1, with
#' two shapes per state (`shape1`, `shape2`, as R's `dbeta()`).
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
    rand = function(n, mu, p, tmpl) stats::rbeta(n, p$shape1, p$shape2),
    start_u = function(v) robust_z(stats::qlogis(v[, 1])),
    user_shape = function(out, y) out)
}
