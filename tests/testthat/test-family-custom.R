# A family written in R alone, through hmm_family(): it fits on every chain
# and passes every method, against references that do not use the package's
# recursions.

expo_family <- function() {
  hmm_family(
    "exponential",
    logdens = function(y, par) {
      vapply(par, function(r) ifelse(is.na(y[, 1]), 0, dexp(y[, 1], r, log = TRUE)),
             numeric(nrow(y)))
    },
    mstep = function(y, weights, par) {
      ok <- !is.na(y[, 1])
      colSums(weights[ok, , drop = FALSE]) / colSums(weights[ok, , drop = FALSE] * y[ok, 1])
    },
    pack = function(par) log(par),
    unpack = function(theta) exp(theta),
    simulate = function(state, par) stats::rexp(length(state), par[state]),
    cdf = function(y, par) vapply(par, function(r) stats::pexp(y[, 1], r), numeric(nrow(y))))
}

expo_data <- function(n = 400, seed = 1) {
  set.seed(seed)
  state <- rep(rep(1:2, length.out = n / 20), each = 20)
  list(y = stats::rexp(n, c(2, 0.2)[state]), state = state)
}

test_that("a family written in R fits on every chain, at a maximum of an independent likelihood", {
  dat <- expo_data()
  fam <- expo_family()
  n <- length(dat$y)
  dens <- function(rate) sapply(rate, function(r) dexp(dat$y, r))
  fits <- list(
    discrete = fit_hmm(dat$y, 2, family = fam, nstart = 4),
    ct = fit_hmm(dat$y, 2, family = fam, times = seq_len(n) * 0.5, nstart = 4),
    hsmm = fit_hmm(dat$y, 2, family = fam, aggsize = c(4, 4), nstart = 4),
    xtrans = fit_hmm(dat$y, 2, family = fam, xtrans = cbind(z = sin(seq_len(n) / 30)),
                     nstart = 4))
  for (nm in names(fits)) {
    f <- fits[[nm]]
    expect_s3_class(f, "qvhmm")
    expect_true(f$converged, label = nm)
    tr <- f$trace
    expect_true(all(diff(tr) >= -1e-10 * abs(tr[-1])), label = nm)
    # The rates are recovered (states in the order EM found them).
    expect_lt(max(abs(sort(f$emission) - c(0.2, 2)) / c(0.2, 2)), 0.25, label = nm)
  }
  # The log-likelihood of the discrete-time fit by a plain forward pass,
  # and no small move of a free parameter raises it.
  f <- fits$discrete
  ll <- function(th) {
    g <- matrix(c(plogis(th[1]), 1 - plogis(th[2]), 1 - plogis(th[1]), plogis(th[2])), 2)
    ref_forward(f$delta, g, dens(exp(th[3:4])))
  }
  th0 <- c(qlogis(f$gamma[1, 1]), qlogis(f$gamma[2, 2]), log(f$emission))
  expect_equal(f$loglik, ll(th0), tolerance = 1e-10)
  opt <- optim(th0, ll, control = list(fnscale = -1, reltol = 1e-14))
  expect_lt(opt$value - f$loglik, 1e-6)
  # Continuous time: the chain steps exp(Q dt) at every gap.
  f <- fits$ct
  expect_equal(f$loglik, ref_forward(f$delta, matrix_exp(f$Q, 0.5), dens(f$emission)),
               tolerance = 1e-10)
})

test_that("every method works on a fit of a family written in R", {
  dat <- expo_data(300, seed = 4)
  fam <- expo_family()
  fit <- fit_hmm(dat$y, 2, family = fam, nstart = 3)
  expect_output(print(fit), "'exponential' hidden Markov model")
  expect_output(print(summary(fit)), "Stationary distribution")
  expect_identical(fit$df, 2 + 2 + 1)
  post <- predict(fit)
  expect_equal(rowSums(post), rep(1, 300), tolerance = 1e-12)
  # Viterbi and posterior on a short stretch, by brute force over paths.
  short <- dat$y[1:6]
  P <- sapply(fit$emission, function(r) dexp(short, r))
  bf <- brute_force(fit$delta, rep(list(fit$gamma), 5), P)
  expect_equal(unname(predict(fit, newdata = short)), bf$Gamma, tolerance = 1e-10)
  paths <- as.matrix(expand.grid(rep(list(1:2), 6)))
  w <- apply(paths, 1, function(z)
    prod(fit$delta[z[1]] * P[1, z[1]], fit$gamma[cbind(z[-6], z[-1])], P[cbind(2:6, z[-1])]))
  expect_identical(predict(fit, newdata = short, type = "viterbi"),
                   as.integer(paths[which.max(w), ]))
  fc <- predict(fit, type = "forecast", h = 3)
  expect_equal(sum(fc[, 3:4]), 1, tolerance = 1e-12)
  # simulate() draws from the family's own distribution.
  sim <- simulate(fit, n = 20000, seed = 1)
  for (j in 1:2)
    expect_lt(abs(mean(sim$series[sim$state == j]) * fit$emission[j] - 1), 0.05)
  # Residuals through the family's cdf are standard normal on the model's data.
  fsim <- fit
  fsim$y <- matrix(simulate(fit, seed = 3)$series, ncol = 1)
  r <- residuals(fsim)
  expect_gt(ks.test(r[, 1], "pnorm")$p.value, 0.01)
  # vcov() on the working scale against numDeriv.
  skip_if_not_installed("numDeriv")
  V <- vcov(fit)
  nat <- function(th) {
    g <- matrix(c(plogis(th[1]), 1 - plogis(th[2]), 1 - plogis(th[1]), plogis(th[2])), 2)
    ref_forward(fit$delta, g, sapply(exp(th[3:4]), function(r) dexp(dat$y, r)))
  }
  th0 <- c(qlogis(fit$gamma[1, 1]), qlogis(fit$gamma[2, 2]), log(fit$emission))
  Hw <- numDeriv::hessian(nat, th0)
  se_log <- sqrt(diag(solve(-Hw)))[3:4]
  expect_equal(unname(sqrt(diag(V))[c("theta[1]", "theta[2]")]), se_log, tolerance = 1e-4)
  b <- bootstrap(fit, B = 3)
  expect_identical(dim(b$estimates), c(3L, length(quorval:::fit_params(fit))))
})

test_that("hmm_family() checks its arguments, and a bad logdens is named", {
  f <- expo_family()
  expect_plain_error(hmm_family("", f$logdens, f$mstep, f$pack, f$unpack, f$simulate),
                     "'name' must be a single non-empty string")
  expect_plain_error(hmm_family("e", 1, f$mstep, f$pack, f$unpack, f$simulate),
                     "'logdens' must be a function")
  bad <- f
  bad$logdens <- function(y, par) matrix(0, nrow(y), 3)
  expect_plain_error(fit_hmm(expo_data()$y, 2, family = bad, nstart = 1),
                     "the logdens() of the 'exponential' family must return a 400 x 2 numeric matrix")
})

test_that("a family written in R gives the same fit on threads and on a cluster", {
  dat <- expo_data(300, seed = 9)
  fam <- expo_family()
  nt <- c(100, 120, 80)
  ser <- fit_hmm(dat$y, 2, family = fam, ntimes = nt, nstart = 2)
  two <- fit_hmm(dat$y, 2, family = fam, ntimes = nt, init = ser, threads = 2)
  one <- fit_hmm(dat$y, 2, family = fam, ntimes = nt, init = ser)
  expect_identical(two$loglik, one$loglik)
  cl <- parallel::makePSOCKcluster(2)
  on.exit(parallel::stopCluster(cl))
  parallel::clusterCall(cl, function(p) invisible(.libPaths(p)),
                        c(dirname(getNamespaceInfo("quorval", "path")), .libPaths()))
  par <- fit_hmm(dat$y, 2, family = fam, ntimes = nt, init = ser, cl = cl)
  expect_identical(par$iterations, one$iterations)
  expect_lt(abs(par$loglik - one$loglik) / abs(one$loglik), 1e-12)
  expect_lt(max(abs(par$emission - one$emission) / one$emission), 1e-10)
})
