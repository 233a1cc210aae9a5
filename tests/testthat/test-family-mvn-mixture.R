# Mixtures of normals per state: the log density against mvtnorm, fits that
# are maxima of the observed-data likelihood, monotone EM, simulation,
# residuals, threads, the continuous-time chain and standard errors.

test_that("the mixture's log density is the weighted sum of mvtnorm's normal densities", {
  skip_if_not_installed("mvtnorm")
  set.seed(81)
  for (d in 1:3) {
    m <- 2
    k <- 3
    par <- list(comp_mu = lapply(1:6, function(s) rnorm(d)),
                comp_sigma = lapply(1:6, function(s) crossprod(matrix(rnorm(d * d), d)) + diag(d)),
                mixing = rbind(c(0.2, 0.5, 0.3), c(1, 0, 0)))
    y <- matrix(rnorm(50 * d, sd = 2), 50, d)
    y[3, 1] <- 30
    if (d > 1) y <- with_holes(y, 0.2, empty = 4)
    mp <- quorval:::missing_patterns(y)
    nat <- list(type = "mvn_mixture", k = 3L, logw = log(as.vector(t(par$mixing))),
                B = array(unlist(par$comp_mu), c(1, d, 6)),
                sigma = array(unlist(par$comp_sigma), c(d, d, 6)), diagonal = FALSE,
                pattern = mp$pattern, observed = mp$observed)
    expect_equal(quorval:::mvn_logdens(y, NULL, nat), ref_mixture_logdens(y, par),
                 tolerance = 1e-12, label = sprintf("d = %d", d))
  }
  nat$k <- 4L
  expect_error(quorval:::mvn_logdens(y, NULL, nat), "k components")
})

set.seed(82)
mx_ntimes <- rep(60, 5)
mx_state <- unlist(lapply(1:5, function(i) rep(rep(1:2, 3), each = 10)))
mx_T <- length(mx_state)
# Both states bimodal in the first column, so that every component is
# well identified.
mx_y <- cbind(ifelse(runif(mx_T) < 0.4, -2, 2) + 8 * (mx_state == 2) +
                rnorm(mx_T, sd = 0.7),
              rnorm(mx_T))
mx_x <- cbind(u = runif(mx_T))
mx_fit <- function(y, ...) {
  fit_hmm(y, 2, family = mvn_mixture(2, ...), ntimes = mx_ntimes, nstart = 3, tol = 1e-12,
          maxit = 5000)
}
mx_fits <- list(
  full = mx_fit(mx_y),
  diagonal_missing = mx_fit(with_holes(mx_y, 0.1, empty = 5), "diagonal"),
  univariate = mx_fit(mx_y[, 1, drop = FALSE])
)

test_that("mixture fits are maxima of the observed-data likelihood and EM never falls", {
  skip_if_not_installed("mvtnorm")
  for (nm in names(mx_fits)) {
    fit <- mx_fits[[nm]]
    expect_monotone(fit)
    expect_equal(ref_fit_loglik(fit, quorval:::model_pieces(fit)$par, ref_mixture_logdens),
                 fit$loglik, tolerance = 1e-10, label = nm)
    expect_lte(optim_gain(fit, ref_mixture_logdens), 1e-6, label = nm)
  }
  fit <- mx_fits$full
  expect_equal(rowSums(fit$mixing), c(1, 1))
  expect_equal(fit$df, 1 + 2 + 2 + 4 * (2 + 3))
  # States in order of their mean, components within a state too.
  mu1 <- vapply(fit$comp_mu, `[`, numeric(1), 1)
  expect_true(mu1[1] < mu1[2] && mu1[3] < mu1[4])
  expect_equal(unname(fit$comp_mu[[1]][1]), -2, tolerance = 0.15)
  expect_output(print(fit), "Mixing weights")
  # With covariates on the means.
  fx <- fit_hmm(mx_y + 3 * drop(mx_x), 2, family = mvn_mixture(2), x = mx_x,
                ntimes = mx_ntimes, nstart = 2, tol = 1e-12, maxit = 5000)
  expect_monotone(fx)
  expect_equal(fx$comp_coef[[1]][, 1], c(y1 = 3, y2 = 3), tolerance = 0.3)
  expect_lte(optim_gain(fx, ref_mixture_logdens), 1e-6)
  # fitted(): posterior weights times each component's weighted mean; the
  # forecast's covariance that of the mixture over every component.
  for (f in list(fit, fx)) {
    ref <- 0
    for (j in 1:2) for (c in 1:2) {
      s <- 2 * (j - 1) + c
      mu <- matrix(f$comp_mu[[s]], mx_T, 2, byrow = TRUE)
      if (!is.null(f$comp_coef)) mu <- mu + mx_x %*% t(f$comp_coef[[s]])
      ref <- ref + f$posterior[, j] * f$mixing[j, c] * mu
    }
    expect_equal(unname(fitted(f)), unname(ref))
  }
  fc <- predict(fit, type = "forecast", h = 2)
  p <- unlist(fc[1, c("state 1", "state 2")])
  w <- as.vector(t(fit$mixing * p))
  mn <- Reduce(`+`, Map(`*`, w, fit$comp_mu))
  cv <- Reduce(`+`, Map(function(a, mu, S) a * (S + tcrossprod(mu)), w, fit$comp_mu,
                        fit$comp_sigma)) - tcrossprod(mn)
  expect_equal(unname(attr(fc, "mean")[1, ]), unname(mn))
  expect_equal(unname(attr(fc, "cov")[, , 1]), unname(cv))
})

test_that("a mixture of one normal is the normal family", {
  fn <- fit_hmm(mx_y, 2, family = mvn(), ntimes = mx_ntimes, nstart = 2)
  init <- c(fn[c("delta", "gamma")], list(comp_mu = fn$mu, comp_sigma = fn$sigma,
                                          mixing = matrix(1, 2, 1)))
  f1 <- fit_hmm(mx_y, 2, family = mvn_mixture(1), ntimes = mx_ntimes, init = init, nstart = 0)
  # From the same start, the two make the same EM steps.
  fn <- fit_hmm(mx_y, 2, family = mvn(), ntimes = mx_ntimes, init = fn, nstart = 0)
  expect_equal(f1$loglik, fn$loglik, tolerance = 1e-12)
  expect_equal(unname(f1$comp_sigma), unname(fn$sigma), tolerance = 1e-4)
})

test_that("simulated mixture data reproduce the moments, and their residuals are N(0, 1)", {
  fit <- mx_fits$full
  pc <- quorval:::model_pieces(fit)
  mom <- pc$family$moments(pc$par)
  set.seed(83)
  sim <- simulate(fit, n = 40000)
  for (j in 1:2) {
    yj <- sim$series[sim$state == j, , drop = FALSE]
    expect_lt(max(abs(colMeans(yj) - mom$mean[j, ])), 0.05)
    expect_lt(max(abs(apply(yj, 2, var) / mom$variance[j, ] - 1)), 0.05)
  }
  set.seed(84)
  for (nm in c("full", "univariate")) {
    fake <- mx_fits[[nm]]
    fake$y <- simulate(fake, n = mx_T)$series
    r <- residuals(fake)
    for (k in seq_len(ncol(r))) expect_gt(ks.test(r[, k], "pnorm")$p.value, 0.01)
  }
  # Missing values are imputed from the components' posterior shares.
  fm <- mx_fits$diagonal_missing
  imp <- predict(fm, type = "impute")
  expect_false(anyNA(imp))
  expect_equal(imp[!is.na(fm$y)], fm$y[!is.na(fm$y)])
})

test_that("mixture fits are identical for 1 and 2 threads and work with continuous time", {
  skip_if_not_installed("expm")
  set.seed(85)
  f1 <- fit_hmm(mx_y, 2, family = mvn_mixture(2), ntimes = mx_ntimes, nstart = 2, threads = 1)
  set.seed(85)
  f2 <- fit_hmm(mx_y, 2, family = mvn_mixture(2), ntimes = mx_ntimes, nstart = 2, threads = 2)
  expect_identical(f1$loglik, f2$loglik)
  expect_identical(f1$comp_sigma, f2$comp_sigma)
  times <- cumsum(sample(1:3, mx_T, replace = TRUE))
  fc <- fit_hmm(mx_y, 2, family = mvn_mixture(2), ntimes = mx_ntimes, times = times, nstart = 2,
                tol = 1e-12, maxit = 5000)
  expect_monotone(fc)
  expect_equal(ref_fit_loglik(fc, quorval:::model_pieces(fc)$par, ref_mixture_logdens, times),
               fc$loglik, tolerance = 1e-10)
  expect_lte(optim_gain(fc, ref_mixture_logdens, times), 1e-6)
})

test_that("standard errors of a mixture fit agree with numDeriv's Hessian", {
  skip_if_not_installed("numDeriv")
  for (nm in c("full", "univariate")) {
    fit <- mx_fits[[nm]]
    # numDeriv's Hessian costs ~p^2 forward passes: the univariate fit only.
    err <- se_and_score_error(fit, ref_mixture_logdens, hessian = nm == "univariate")
    if (nm == "univariate") expect_lte(err[["se"]], 1e-5, label = paste(nm, "standard errors"))
    expect_lte(err[["score"]], 1e-6, label = paste(nm, "score"))
    # The forward-pass differences, state by state, agree too.
    old <- quorval:::working_vcov(fit, use_score = FALSE)$V
    new <- quorval:::working_vcov(fit)$V
    expect_lte(max(abs(sqrt(diag(old) / diag(new)) - 1)), 1e-3, label = nm)
  }
  v <- vcov(mx_fits$full)
  expect_true(all(c("mixing[1,1]", "mu[3,2]", "sigma[4,1,2]") %in% rownames(v)))
})

test_that("mvn_mixture() checks its arguments", {
  expect_error(mvn_mixture(0), "k")
  expect_error(mvn_mixture(2, "tied"), "covariance")
  expect_error(fit_hmm(mx_y, 2, family = mvn_mixture(2), nstart = 0, init = list(
    delta = c(0.5, 0.5), gamma = diag(2), comp_mu = rep(list(c(0, 0)), 4),
    comp_sigma = rep(list(diag(2)), 4), mixing = matrix(0.7, 2, 2))), "init\\$mixing")
})

test_that("fixed entries of the components and weights are kept and the fit is a maximum", {
  skip_if_not_installed("mvtnorm")
  # A component's mean entry, a variance and a state's weight fixed: the
  # components keep the order given, the df drops by one per entry, and
  # vcov() holds those entries.
  fixed <- list(comp_mu = list(c(-2, NA), NULL, NULL, NULL),
                comp_sigma = list(NULL, NULL, matrix(c(1, NA, NA, NA), 2), NULL),
                mixing = rbind(c(0.4, NA), c(NA, NA)))
  set.seed(21)
  fit <- fit_hmm(mx_y, 2, family = mvn_mixture(2), ntimes = mx_ntimes, nstart = 3, tol = 1e-12,
                 maxit = 5000, fixed = fixed)
  expect_monotone(fit)
  expect_equal(unname(fit$comp_mu[[1]][1]), -2)
  expect_equal(unname(fit$comp_sigma[[3]][1, 1]), 1)
  expect_equal(unname(fit$mixing[1, ]), c(0.4, 0.6))
  expect_equal(fit$df, mx_fits$full$df - 3)
  expect_lte(optim_gain(fit, ref_mixture_logdens), 1e-6)
  se <- sqrt(diag(vcov(fit)))
  expect_true(all(is.na(se[c("mu[1,1]", "sigma[3,1,1]", "mixing[1,1]")])))
  expect_true(all(is.finite(se[c("mu[1,2]", "mu[2,1]", "mixing[2,1]")])))
  # Entries checked under their own names.
  expect_error(fit_hmm(mx_y, 2, family = mvn_mixture(2), nstart = 1,
                       fixed = list(comp_mu = list(c(1, 2)))), "fixed\\$comp_mu")
  expect_error(fit_hmm(mx_y, 2, family = mvn_mixture(2), nstart = 1,
                       fixed = list(mixing = rbind(c(0.7, 0.7), c(NA, NA)))), "fixed\\$mixing")
})
