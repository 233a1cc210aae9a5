#' Categorical emissions
#'
#' A factor response (or whole numbers `1, ..., K`) with one probability per
#' level and state, for [fit_hmm()]; the levels of the factor are kept. The
#' estimates are `prob`, one row per state. Pseudo-residuals are randomised
#' over the levels in their order (see [residuals()][residuals.qvhmm]);
#' [simulate()][simulate.qvhmm] gives the levels' codes.
#'
#' @param levels Optional: the levels (by default those of the factor, or
#'   `1, ..., max(y)` for codes).
#' @return A family description of class `"qv_family"`.
#' @seealso [fit_hmm()]
#' @export
#' @examples
#' categorical()
categorical <- function(levels = NULL) uni_def("categorical", levels = levels)

# A factor (or character) response as its codes, the levels kept in the
# family description.
categorical_input <- function(family, y) {
  if (is.factor(y) || is.character(y)) {
    f <- if (is.factor(y)) y else factor(y)
    if (is.null(family$levels)) family$levels <- levels(f)
    y <- match(as.character(f), family$levels)
    if (anyNA(y[!is.na(f)])) stop_arg("y", "values among the family's levels")
    y <- as.double(y)
  }
  list(family = family, y = y)
}

kind_categorical <- function(def = NULL) {
  K <- length(def$levels)
  list(
    name = "categorical", title = "categorical", pars = "prob", domain = list(prob = "prob"),
    nlev = K, discrete = TRUE, ncol = 1L,
    response = function(y, def) uni_column(y, c(1, K),
                                            sprintf("a factor or codes 1, ..., %d", K)),
    wml = function(v, W, par, fx) {
      m <- ncol(W)
      tab <- matrix(0, m, K)
      for (k in seq_len(K)) tab[, k] <- colSums(W[v[, 1] == k, , drop = FALSE])
      f <- fx$prob
      if (!is.null(f)) {
        for (j in seq_len(m)) {
          free <- is.na(f[j, ])
          left <- 1 - sum(f[j, !free])
          tab[j, !free] <- f[j, !free]
          tot <- sum(tab[j, free])
          tab[j, free] <- if (tot > 0) left * tab[j, free] / tot else left / sum(free)
        }
        return(list(prob = tab))
      }
      list(prob = tab / rowSums(tab))
    },
    ld = function(v, mu, p) log(p$prob[v[, 1]]),
    cdf = function(v, mu, p, lower = FALSE) c(0, cumsum(p$prob))[v[, 1] + !lower],
    # The probability of each level.
    expect = function(mu, p, v) matrix(p$prob, length(mu), K, byrow = TRUE),
    rand = function(n, mu, p, tmpl) sample.int(K, n, replace = TRUE, prob = p$prob),
    start_u = function(v) {
      u <- outer(v[, 1], seq_len(K), `==`) + 0
      u + matrix(stats::rnorm(length(u), sd = 0.05), nrow(u))
    },
    user_shape = function(out, y) out)
}
