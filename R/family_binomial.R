# Binomial responses: R's binomial() family object, with 0/1 data or, as in
# glm(), cbind(successes, failures); its link on the probability.

kind_binomial <- function(def = NULL) {
  trials <- function(v) v[, 1] + v[, 2]
  list(
    name = "binomial", title = "binomial", pars = "prob", domain = list(prob = "prob"),
    link = "logit", discrete = TRUE, ncol = 2L,
    response = function(y, def) {
      if (is.data.frame(y)) y <- as.matrix(y)
      if (is.logical(y)) y <- y + 0
      if (is.null(dim(y))) y <- matrix(y, ncol = 1L)
      what <- "0/1 values or a matrix cbind(successes, failures) of whole numbers"
      if (!is.numeric(y) || ncol(y) > 2L) stop_arg("y", what)
      v <- if (ncol(y) == 1L) cbind(y[, 1], 1 - y[, 1]) else y[, 1:2, drop = FALSE]
      v <- matrix(as.double(v), ncol = 2L)
      f <- v[stats::complete.cases(v), , drop = FALSE]
      if (any(f < 0) || any(f != round(f))) stop_arg("y", what)
      v
    },
    wml = function(v, W, par, fx) list(prob = colSums(W * v[, 1]) / colSums(W * trials(v))),
    ld = function(v, mu, p) stats::dbinom(v[, 1], trials(v), mu, log = TRUE),
    cdf = function(v, mu, p, lower = FALSE) stats::pbinom(v[, 1] - lower, trials(v), mu),
    # Expected successes and failures of the row's trials (unknown past the
    # end of counts of trials).
    expect = function(mu, p, v) {
      tr <- if (is.null(v)) NA_real_ else trials(v)
      cbind(tr * mu, tr * (1 - mu))
    },
    rand = function(n, mu, p, tmpl) stats::rbinom(n, trials(tmpl), mu),
    variance = function(mu, p, v) mu * (1 - mu) / trials(v),
    response_mean = function(v) ifelse(trials(v) > 0, v[, 1] / pmax(trials(v), 1), 0),
    wmean = function(v, w) sum(w * v[, 1]) / sum(w * trials(v)),
    valid_mean = function(mu) all(is.finite(mu) & mu >= 0 & mu <= 1),
    start_disp = function(v, w) list(),
    start_u = function(v) robust_z(v[, 1] / pmax(trials(v), 1)),
    # 0/1 data are simulated as 0/1, counts as cbind(successes, failures).
    user_shape = function(out, y) if (NCOL(y) == 1L) out[, 1, drop = FALSE] else out)
}
