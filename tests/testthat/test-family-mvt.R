# The multivariate Student-t family: its log density against mvtnorm, fits
# that are maxima of the observed-data likelihood (optim on a plain forward
# pass), monotone ECM, simulation, residuals, threads, the continuous-time
# chain and standard errors.

# The engine's list of t states sharing mu and S, one per entry of nu.
t_list <- function(y, mu, S, nu) {
  m <- length(nu)
  d <- length(mu)
  mp <- quorval:::missing_patterns(y)
  list(type = "mvt", B = array(mu, c(1, d, m)), sigma = array(S, c(d, d, m)), diagonal = FALSE,
       nu = nu, pattern = mp$pattern, observed = mp$observed)
}

test_that("the t log density equals mvtnorm's over dimensions, degrees of freedom and gaps", {
  skip_if_not_installed("mvtnorm")
  set.seed(71)
  for (d in 1:3) {
    S <- crossprod(matrix(rnorm(d * d), d)) + diag(0.5, d)
    mu <- rnorm(d)
    y <- matrix(rnorm(40 * d, sd = 3), 40, d)
    y[1, ] <- mu + 1e-3
    if (d > 1) y <- with_holes(y, 0.25, empty = 2)
    nus <- c(0.5, 1, 3.7, 30, 1000)
    nat <- t_list(y, mu, S, nus)
    got <- quorval:::mvn_logdens(y, NULL, nat)
    ref <- ref_mvt_logdens(y, list(mu = rep(list(mu), 5), sigma = rep(list(S), 5), nu = nus))
    expect_equal(got, ref, tolerance = 1e-12, label = sprintf("d = %d", d))
    # Huge nu: mvtnorm's own difference of lgamma values loses digits (about
    # 1e-9 at nu = 1e6); the density tends to the normal one.
    huge <- c(1e6, 1e15, Inf)
    nat <- t_list(y, mu, S, huge)
    got <- quorval:::mvn_logdens(y, NULL, nat)
    norm <- ref_logdens(y, rep(list(mu), 3), rep(list(S), 3))
    expect_equal(got[, 1], ref_mvt_logdens(y, list(mu = list(mu), sigma = list(S), nu = 1e6))[, 1],
                 tolerance = 1e-8)
    expect_equal(got[, 2:3], norm[, 2:3], tolerance = 1e-12)
  }
  nat <- t_list(y, mu, S, -1)
  expect_error(quorval:::mvn_logdens(y, NULL, nat), "positive degrees of freedom")
})

set.seed(72)
tf_ntimes <- rep(60, 5)
tf_state <- unlist(lapply(1:5, function(i) rep(rep(1:2, 3), each = 10)))
tf_T <- length(tf_state)
tf_y <- cbind(c(0, 3)[tf_state] + rt(tf_T, 3), c(1, -1)[tf_state] + 0.5 * rt(tf_T, 3))
tf_x <- cbind(u = runif(tf_T))
tf_fits <- list(
  full = fit_hmm(tf_y, 2, family = mvt(), ntimes = tf_ntimes, nstart = 2, tol = 1e-12, maxit = 5000),
  diagonal_x = fit_hmm(tf_y + 2 * drop(tf_x), 2, family = mvt("diagonal"), x = tf_x,
                       ntimes = tf_ntimes, nstart = 2, tol = 1e-12, maxit = 5000),
  tied_missing = fit_hmm(with_holes(tf_y, 0.15, empty = 7), 2, family = mvt("tied"),
                         ntimes = tf_ntimes, nstart = 2, tol = 1e-12, maxit = 5000),
  spherical_df = fit_hmm(tf_y[, 1, drop = FALSE], 2, family = mvt("spherical", df = c(NA, 4)),
                         ntimes = tf_ntimes, nstart = 2, tol = 1e-12, maxit = 5000)
)

test_that("t fits are maxima of the observed-data likelihood and ECM never falls", {
  skip_if_not_installed("mvtnorm")
  for (nm in names(tf_fits)) {
    fit <- tf_fits[[nm]]
    expect_monotone(fit)
    expect_equal(ref_fit_loglik(fit, quorval:::model_pieces(fit)$par, ref_mvt_logdens),
                 fit$loglik, tolerance = 1e-10, label = nm)
    expect_lte(optim_gain(fit, ref_mvt_logdens), 1e-6, label = nm)
  }
  expect_identical(tf_fits$spherical_df$nu[2], 4)
  expect_equal(tf_fits$spherical_df$df, 1 + 2 + 2 + 2 + 1)
  fit <- tf_fits$full
  expect_equal(fit$df, 1 + 2 + 4 + 6 + 2)
  expect_true(all(fit$nu > 1.5 & fit$nu < 8))
  expect_output(print(fit), "Degrees of freedom")
  expect_output(print(tf_fits$spherical_df), "fixed in state 2")
})

test_that("on normal data the t fit has large nu and the normal fit's likelihood", {
  set.seed(73)
  y <- rmvnhmm(400, c(0.5, 0.5), matrix(c(0.9, 0.1, 0.1, 0.9), 2), list(0, 4),
               list(diag(1), diag(1)))$series
  fn <- fit_hmm(y, 2, family = mvn(), nstart = 2)
  init <- c(fn[c("delta", "gamma", "mu", "sigma")], list(nu = c(500, 500)))
  # The likelihood is nearly flat in large nu, where ECM creeps.
  ft <- suppressWarnings(fit_hmm(y, 2, family = mvt(), init = init, nstart = 0, maxit = 100))
  expect_true(all(ft$nu > 20))
  expect_gt(ft$loglik, fn$loglik - 0.01)
  # Fixed at Inf the states are normal: the normal fit exactly.
  fi <- fit_hmm(y, 2, family = mvt(df = Inf), init = fn[c("delta", "gamma", "mu", "sigma")],
                nstart = 0)
  expect_lt(abs(fi$loglik - fn$loglik), 1e-6)
})

test_that("simulated t data reproduce the moments, and their residuals are N(0, 1)", {
  fit <- tf_fits$full
  pc <- quorval:::model_pieces(fit)
  set.seed(74)
  sim <- simulate(fit, n = 40000)
  mom <- pc$family$moments(pc$par)
  y1 <- sim$series[sim$state == 1, 1]
  expect_lt(abs(mean(y1) - mom$mean[1, 1]), 0.05)
  # The median absolute deviation of a t_nu (its variance may not exist).
  s1 <- sqrt(fit$sigma[[1]][1, 1])
  expect_equal(median(abs(y1 - fit$mu[[1]][1])) / s1, qt(0.75, fit$nu[1]), tolerance = 0.03)
  set.seed(75)
  sim <- simulate(fit, n = tf_T)
  fake <- fit
  fake$y <- sim$series
  r <- residuals(fake)
  for (k in 1:2) expect_gt(ks.test(r[, k], "pnorm")$p.value, 0.01)
  # Univariate: the mixture of the states' t distribution functions.
  f1 <- tf_fits$spherical_df
  r1 <- residuals(f1)
  expect_true(all(is.finite(r1)))
  fk <- f1
  fk$y <- simulate(f1, n = tf_T)$series
  expect_gt(ks.test(residuals(fk)[, 1], "pnorm")$p.value, 0.01)
})

test_that("t fits are identical for 1 and 2 threads and work with continuous time", {
  skip_if_not_installed("expm")
  set.seed(76)
  f1 <- fit_hmm(tf_y, 2, family = mvt(), ntimes = tf_ntimes, nstart = 2, threads = 1)
  set.seed(76)
  f2 <- fit_hmm(tf_y, 2, family = mvt(), ntimes = tf_ntimes, nstart = 2, threads = 2)
  expect_identical(f1$loglik, f2$loglik)
  expect_identical(f1$nu, f2$nu)
  expect_identical(f1$sigma, f2$sigma)
  times <- cumsum(sample(1:3, tf_T, replace = TRUE))
  fc <- fit_hmm(tf_y, 2, family = mvt(), ntimes = tf_ntimes, times = times, nstart = 2, tol = 1e-12, maxit = 5000)
  expect_s3_class(fc, "qvhmm_ct")
  expect_monotone(fc)
  expect_equal(ref_fit_loglik(fc, quorval:::model_pieces(fc)$par, ref_mvt_logdens, times),
               fc$loglik, tolerance = 1e-10)
  expect_lte(optim_gain(fc, ref_mvt_logdens, times), 1e-6)
})

test_that("standard errors of a t fit agree with numDeriv's Hessian", {
  skip_if_not_installed("numDeriv")
  for (nm in c("full", "tied_missing")) {
    fit <- tf_fits[[nm]]
    err <- se_and_score_error(fit, ref_mvt_logdens)
    expect_lte(err[["se"]], 1e-5, label = paste(nm, "standard errors"))
    expect_lte(err[["score"]], 1e-6, label = paste(nm, "score"))
  }
  v <- vcov(tf_fits$full)
  expect_true(all(c("nu[1]", "nu[2]") %in% rownames(v)))
  expect_true(all(is.finite(diag(v)[c("nu[1]", "nu[2]")])))
})

test_that("mvt() checks its arguments", {
  expect_error(mvt(df = -1), "df")
  expect_error(mvt(df = "a"), "df")
  expect_error(fit_hmm(tf_y, 2, family = mvt(df = c(3, 4, 5)), nstart = 1), "df")
  expect_error(fit_hmm(tf_y, 2, family = mvt(), init = list(
    delta = c(0.5, 0.5), gamma = diag(2), mu = list(c(0, 0), c(1, 1)),
    sigma = list(diag(2), diag(2)), nu = -2), nstart = 0), "init\\$nu")
  expect_output(print(mvt("tied")), "mvt")
})

test_that("one gross outlier neither breaks a t fit nor takes a state", {
  # Default starts once gave the outlier a wide state of its own, which EM
  # then emptied onto it; the t should absorb it in its tails.
  set.seed(41)
  s <- rep(rep(1:2, 10), each = 50)
  y <- cbind(rnorm(1000, c(0, 3)[s]), rnorm(1000))
  y[500, 1] <- 1e6
  # Complete, and with gaps (whose starts take another path).
  yg <- y
  yg[sample(1000, 30), 2] <- NA
  for (yy in list(y, yg)) {
    fit <- suppressWarnings(fit_hmm(yy, 2, family = mvt(), nstart = 6))
    mu <- vapply(fit$mu, `[`, numeric(1), 1)
    expect_lt(max(abs(sort(mu) - c(0, 3))), 0.2)
    expect_true(all(vapply(fit$sigma, function(S) S[1, 1] < 3, TRUE)))
    expect_gt(mean(apply(fit$posterior, 1, which.max) == if (mu[1] < mu[2]) s else 3 - s), 0.95)
  }
})

test_that("the guard keeps collapsing t states and EM raises the log-posterior", {
  set.seed(25)
  sim <- rmvnhmm(120, c(0.5, 0.5), matrix(c(0.9, 0.1, 0.1, 0.9), 2),
                 list(c(0, 0), c(3, 3)), list(diag(2), diag(2)))
  y <- sim$series
  cases <- list(list(y = cbind(y, 5), m = 2), list(y = y[1:12, ], m = 4))
  for (cs in cases) {
    expect_error(suppressWarnings(fit_hmm(cs$y, cs$m, family = mvt(), nstart = 2)),
                 "every EM run broke down")
    fit <- suppressWarnings(fit_hmm(cs$y, cs$m, family = mvt(prior = TRUE), nstart = 2))
    expect_true(all(diff(fit$trace) >= -1e-9 * abs(fit$trace[-1])))
    expect_true(any(fit$starts$guarded))
    expect_true(all(vapply(fit$sigma, function(S) min(eigen(S)$values) > 0, TRUE)))
    # The trace's end is the log-likelihood plus the prior's log density.
    pr <- fit$prior
    lp <- quorval:::log_prior_mvn(array(unlist(fit$sigma), c(ncol(cs$y), ncol(cs$y), cs$m)), pr)
    expect_equal(fit$trace[length(fit$trace)], fit$loglik + lp, tolerance = 1e-8)
    expect_output(print(fit), "prior on the scale matrices")
  }
  expect_error(fit_hmm(y, 2, family = mvt(prior = list(df = 0.5, scale = diag(2))), nstart = 1),
               "prior")
})
