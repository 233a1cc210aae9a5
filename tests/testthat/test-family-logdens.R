# A family written in R reaches the engine as its log densities: a fit is
# the maximum of the plain forward pass's likelihood, on the discrete and
# the continuous-time chain, and the same for any thread count.

expo_family <- hmm_family(
  "exponential",
  logdens = function(y, par) {
    sapply(par, function(r) ifelse(is.na(y[, 1]), 0, dexp(y[, 1], r, log = TRUE)))
  },
  mstep = function(y, weights, par) {
    ok <- !is.na(y[, 1])
    colSums(weights[ok, , drop = FALSE]) / colSums(weights[ok, , drop = FALSE] * y[ok, 1])
  },
  pack = function(par) log(par),
  unpack = function(theta) exp(theta),
  simulate = function(state, par) rexp(length(state), par[state]),
  cdf = function(y, par) sapply(par, function(r) pexp(y[, 1], r)))

test_that("a family written in R fits by the engine on its log densities", {
  set.seed(91)
  state <- rep(rep(1:2, 12), each = 20)
  y <- rexp(length(state), c(1, 0.1)[state])
  y[c(5, 77)] <- NA
  ref <- function(fit, rates, times = NULL) {
    dens <- sapply(rates, function(r) ifelse(is.na(y), 1, dexp(y, r)))
    gamma <- if (is.null(times)) fit$gamma else {
      dt <- c(0, diff(times))
      function(t) as.matrix(expm::expm(fit$Q * dt[t]))
    }
    ref_forward(fit$delta, gamma, dens, fit$ntimes)
  }
  set.seed(92)
  f1 <- fit_hmm(y, 2, family = expo_family, nstart = 2, ntimes = rep(80, 6), threads = 1)
  expect_monotone(f1)
  expect_equal(f1$loglik, ref(f1, f1$emission), tolerance = 1e-10)
  nll <- function(th) -ref(f1, exp(th))
  opt <- optim(log(f1$emission), nll, method = "BFGS", control = list(reltol = 1e-14))
  expect_lte(-opt$value - f1$loglik, 1e-6)
  set.seed(92)
  f2 <- fit_hmm(y, 2, family = expo_family, nstart = 2, ntimes = rep(80, 6), threads = 2)
  expect_identical(f1$loglik, f2$loglik)
  skip_if_not_installed("expm")
  times <- cumsum(sample(1:2, length(y), replace = TRUE))
  fc <- fit_hmm(y, 2, family = expo_family, nstart = 2, times = times)
  expect_equal(fc$loglik, ref(fc, fc$emission, times), tolerance = 1e-10)
})
