# Univariate families: the compiled log densities of a family at given
# parameters, and the observed-data log-likelihood of a fit by a plain
# forward pass in R over R's own densities.

family_logdens <- function(def, y, par) {
  y <- as.matrix(y)
  m <- length(par[[1]]) %/% (if (is.matrix(par[[1]])) ncol(par[[1]]) else 1L)
  if (is.matrix(par[[1]])) m <- nrow(par[[1]])
  data <- quorval:::model_data(y, NULL, nrow(y), m, list())
  quorval:::family_uni(data, m, def, NULL)$logdens(par)
}

# Relative closeness at 1e-12, infinities equal.
expect_close12 <- function(a, b, what = "") {
  a <- as.double(a)
  b <- as.double(b)
  inf <- is.infinite(b)
  expect_identical(a[inf], b[inf], info = what)
  expect_true(all(abs(a[!inf] - b[!inf]) <= 1e-12 * pmax(1, abs(b[!inf]))),
              info = paste(what, format(max(abs(a[!inf] - b[!inf]) / pmax(1, abs(b[!inf]))))))
}

# R's densities of the rows of y under every state of a fit (its family's
# own R functions, not the compiled ones), 1 where y is missing.
family_dens_r <- function(fit, par = NULL) {
  pc <- quorval:::model_pieces(fit)
  if (is.null(par)) par <- pc$par
  def <- pc$model$family
  kind <- quorval:::uni_kind_of(def, if (is.null(fit$x)) 0L else ncol(fit$x))
  v <- kind$response(fit$y, def)
  m <- fit$m
  main <- kind$pars[if (is.null(kind[["main"]])) 1L else kind[["main"]]]
  mu <- if (!is.null(par$coefficients)) {
    quorval:::uni_link(def$link)$linkinv(cbind(1, fit$x) %*% par$coefficients)
  } else if (!is.null(par[[main]]) && !is.matrix(par[[main]])) {
    matrix(par[[main]], nrow(v), m, byrow = TRUE)
  }
  sapply(seq_len(m), function(j) {
    pj <- if (!is.null(kind$nlev)) list(prob = par$prob[j, ]) else
      lapply(setNames(kind$pars, kind$pars), function(p) par[[p]][j])
    l <- kind$ld(v, mu[, j], pj)
    if (!is.null(par$zero)) {
      z <- par$zero[j]
      l <- if (kind$discrete) ifelse(v[, 1] == 0, log(z + (1 - z) * exp(l)), log1p(-z) + l) else
        ifelse(v[, 1] == 0, log(z), log1p(-z) + l)
    }
    # A missing response has density 1.
    l[is.na(rowSums(v))] <- 0
    exp(l)
  })
}

# The fit's log-likelihood at working parameters theta, by the plain
# forward pass in R.
family_ref_loglik <- function(fit, wm = quorval:::working_map(fit)) {
  function(theta) {
    par <- wm$to_par(theta)
    d <- family_dens_r(fit, par)
    if (!all(is.finite(d))) return(-1e300)
    ref_forward(par$delta, par$gamma, d, fit$ntimes)
  }
}

# optim() from the estimate finds nothing higher than 1e-6 above it.
expect_maximum <- function(fit, what = "") {
  wm <- quorval:::working_map(fit)
  f <- family_ref_loglik(fit, wm)
  l0 <- f(wm$theta)
  expect_equal(l0, fit$loglik, tolerance = 1e-8, info = what)
  best <- stats::optim(wm$theta, f, method = "BFGS",
                       control = list(fnscale = -1, reltol = 1e-14, maxit = 500))
  nm <- stats::optim(wm$theta, f, control = list(fnscale = -1, reltol = 1e-14, maxit = 3000))
  expect_lt(max(best$value, nm$value) - l0, 1e-6, label = what)
}

# Posterior state probabilities by a plain scaled forward-backward pass over
# the densities B (T x m) of one series.
ref_posterior <- function(delta, gamma, B) {
  n <- nrow(B)
  a <- matrix(0, n, ncol(B))
  b <- matrix(1, n, ncol(B))
  a[1, ] <- delta * B[1, ] / sum(delta * B[1, ])
  for (t in 2:n) {
    a[t, ] <- (a[t - 1, ] %*% gamma) * B[t, ]
    a[t, ] <- a[t, ] / sum(a[t, ])
  }
  for (t in (n - 1):1) {
    b[t, ] <- gamma %*% (B[t + 1, ] * b[t + 1, ])
    b[t, ] <- b[t, ] / sum(b[t, ])
  }
  a * b / rowSums(a * b)
}
