#' Positive-valued emissions: log-normal, Weibull, exponential
#'
#' Families of [fit_hmm()] for positive responses such as step lengths or
#' durations: `lognormal()` (parameters `meanlog`, `sdlog`), `weibull()`
#' (`shape`, `scale`) and `exponential()` (`rate`), as R's `dlnorm()`,
#' `dweibull()` and `dexp()`. Each takes [zero_inflated()] for a point mass
#' at zero. Their estimates do not depend on the units of the response.
#' Covariates `x` of [fit_hmm()] act on `meanlog` (identity link) and on
#' the Weibull `scale` (log link) and the exponential `rate` (log link).
#'
#' @return A family description of class `"qv_family"`.
#' @seealso [fit_hmm()], [beta_family()], [vonmises()], R's
#'   [Gamma()][stats::Gamma] for gamma responses.
#' @export
#' @examples
#' lognormal()
#' zero_inflated(weibull())
lognormal <- function() uni_def("lognormal")

kind_lognormal <- function(def = NULL) {
  list(
    name = "lognormal", title = "log-normal", pars = c("meanlog", "sdlog"),
    main_word = "meanlog",
    domain = list(meanlog = "real", sdlog = "positive"), link = "identity", discrete = FALSE,
    ncol = 1L,
    zero_ok = TRUE,
    response = function(y, def) uni_column(y, function(v) v >= 0 & is.finite(v),
                                            "positive numbers (or 0 for a zero-inflated family)"),
    nmom = 3L,
    mom = function(v, c) cbind(1, log(v[, 1]) - c, (log(v[, 1]) - c)^2),
    centre = function(v) stats::median(log(v[v[, 1] > 0, 1])),
    from_moments = function(S, par, fx, c) per_state(ncol(S), c("meanlog", "sdlog"), fx,
                                                    function(j, f) {
      sw <- S[1, j]
      d <- if (is.na(f$meanlog)) S[2, j] / sw else f$meanlog - c
      v <- (S[3, j] - 2 * d * S[2, j] + d^2 * sw) / sw
      if (!(v > 0)) return(sprintf("state %d collapsed onto a single value", j))
      list(meanlog = c + d, sdlog = if (is.na(f$sdlog)) sqrt(v) else f$sdlog)
    }),
    # `mu` is the meanlog of each row (the state's, or its covariates').
    ld = function(v, mu, p) stats::dlnorm(v[, 1], mu, p$sdlog, log = TRUE),
    cdf = function(v, mu, p, lower = FALSE) stats::plnorm(v[, 1], mu, p$sdlog),
    expect = function(mu, p, v) exp(mu + p$sdlog^2 / 2),
    rand = function(n, mu, p, tmpl) stats::rlnorm(n, mu, p$sdlog),
    variance = function(mu, p, v) rep_len(p$sdlog^2, length(mu)),
    response_mean = function(v) log(v[, 1]),
    wmean = function(v, w) sum(w * log(v[, 1])) / sum(w),
    valid_mean = function(mu) all(is.finite(mu)),
    start_disp = function(v, w) {
      l <- log(v[, 1])
      list(sdlog = sqrt(sum(w * (l - sum(w * l) / sum(w))^2) / sum(w)))
    },
    dispersion = function(v, w, mu, p, f) {
      if (!is.na(f$sdlog)) return(list(sdlog = f$sdlog))
      list(sdlog = sqrt(sum(w * (log(v[, 1]) - mu)^2) / sum(w)))
    },
    real_step = function(pc, par, j) par$sdlog[j],
    start_u = function(v) positive_u(v),
    user_shape = function(out, y) out)
}
