# Standard errors against numDeriv's Hessian in the natural parameters,
# intervals, dwell times, stationary distributions and forecasts.

# A log-likelihood of the free natural parameters of a two-state bivariate
# fit, x = (delta[1], two chain entries, mu, sigma), the chain entries
# placed by `chain(par, v)`.
natural_loglik <- function(fit, chain) {
  pc <- quorval:::model_pieces(fit)
  S <- function(v) matrix(c(v[1], v[2], v[2], v[3]), 2)
  function(x) {
    par <- pc$par
    par$delta <- c(x[1], 1 - x[1])
    par <- chain(par, x[2:3])
    par$mu <- list(x[4:5], x[6:7])
    par$sigma <- list(S(x[8:10]), S(x[11:13]))
    quorval:::pieces_loglik(pc, par)
  }
}
free_natural <- function(fit, a, b) {
  c(fit$delta[1], a, b, fit$mu[[1]], fit$mu[[2]], fit$sigma[[1]][c(1, 2, 4)],
    fit$sigma[[2]][c(1, 2, 4)])
}
emission_names <- c("mu[1,1]", "mu[1,2]", "mu[2,1]", "mu[2,2]", "sigma[1,1,1]",
                    "sigma[1,1,2]", "sigma[1,2,2]", "sigma[2,1,1]", "sigma[2,1,2]",
                    "sigma[2,2,2]")

sim_series <- function(K, n, delta, gamma, mu, sigma) {
  sims <- lapply(seq_len(K), function(k) rmvnhmm(n, delta, gamma, mu, sigma))
  do.call(rbind, lapply(sims, `[[`, "series"))
}

test_that("standard errors agree with numDeriv on two states, two components, 20 series", {
  skip_if_not_installed("numDeriv")
  set.seed(5)
  gam <- matrix(c(0.9, 0.1, 0.2, 0.8), 2, byrow = TRUE)
  y <- sim_series(20, 60, c(0.6, 0.4), gam, list(c(0, 0), c(2, 1)),
                  list(matrix(c(1, 0.3, 0.3, 1), 2), matrix(c(0.5, -0.2, -0.2, 1.5), 2)))
  fit <- fit_mvnhmm(y, 2, ntimes = rep(60, 20), nstart = 4)
  V <- vcov(fit)
  expect_identical(rownames(V), names(quorval:::fit_params(fit)))
  expect_equal(V, t(V))
  f <- natural_loglik(fit, function(par, v) {
    par$gamma <- rbind(c(1 - v[1], v[1]), c(v[2], 1 - v[2]))
    par
  })
  x0 <- free_natural(fit, fit$gamma[1, 2], fit$gamma[2, 1])
  expect_equal(f(x0), fit$loglik, tolerance = 1e-10)
  ref <- sqrt(diag(solve(-numDeriv::hessian(f, x0))))
  nm <- c("delta[1]", "gamma[1,2]", "gamma[2,1]", emission_names)
  ratio <- sqrt(diag(V))[nm] / ref
  expect_true(all(abs(ratio - 1) < 0.02), label = paste(format(ratio), collapse = " "))
  # Entries that complete a probability vector share its error.
  expect_equal(V["gamma[1,1]", "gamma[1,1]"], V["gamma[1,2]", "gamma[1,2]"])
  expect_equal(V["delta[2]", "delta[2]"], V["delta[1]", "delta[1]"])

  # Wald intervals: symmetric where the scale is the identity, inside (0, 1)
  # for probabilities, positive for variances.
  ci <- confint(fit, level = 0.9)
  z <- qnorm(0.95)
  se <- sqrt(diag(V))
  expect_equal(unname(ci["mu[2,1]", ]), fit$mu[[2]][1] + c(-z, z) * se[["mu[2,1]"]])
  probs <- grep("^(delta|gamma)", rownames(ci))
  expect_true(all(ci[probs, 1] > 0 & ci[probs, 2] < 1))
  expect_true(all(ci[c("sigma[1,1,1]", "sigma[2,2,2]"), 1] > 0))
  expect_identical(colnames(ci), c("5 %", "95 %"))
  expect_identical(rownames(confint(fit, c("mu[1,1]", "gamma[1,2]"))),
                   c("mu[1,1]", "gamma[1,2]"))

  # Dwell-time errors by the delta method through the natural covariance.
  dt <- dwell_time(fit)
  g <- 1 / (1 - fit$gamma[2, 2])^2
  expect_equal(dt$se[2], g * se[["gamma[2,2]"]], tolerance = 1e-4)
  expect_equal(dt$dwell, 1 / (1 - diag(fit$gamma)))
})

test_that("continuous-time and semi-Markov fits agree with numDeriv too", {
  skip_if_not_installed("numDeriv")
  set.seed(7)
  Q <- matrix(c(-0.1, 0.1, 0.2, -0.2), 2, byrow = TRUE)
  ys <- ts <- list()
  for (k in 1:8) {
    times <- cumsum(c(0, sample(1:3, 99, replace = TRUE)))
    s <- numeric(100)
    s[1] <- sample(2, 1)
    for (t in 2:100)
      s[t] <- sample(2, 1, prob = matrix_exp(Q, times[t] - times[t - 1])[s[t - 1], ])
    ys[[k]] <- cbind(rnorm(100, 2 * s), rnorm(100, -s, 0.7))
    ts[[k]] <- times
  }
  fit <- fit_mvnhmm_ct(do.call(rbind, ys), 2, times = unlist(ts), ntimes = rep(100, 8),
                       nstart = 3)
  f <- natural_loglik(fit, function(par, v) {
    par$Q <- matrix(c(-v[1], v[2], v[1], -v[2]), 2)
    par
  })
  x0 <- free_natural(fit, fit$Q[1, 2], fit$Q[2, 1])
  ref <- sqrt(diag(solve(-numDeriv::hessian(f, x0))))
  V <- vcov(fit)
  ratio <- sqrt(diag(V))[c("delta[1]", "Q[1,2]", "Q[2,1]", emission_names)] / ref
  expect_true(all(abs(ratio - 1) < 0.02), label = paste(format(ratio), collapse = " "))
  expect_equal(V["Q[1,1]", "Q[1,1]"], V["Q[1,2]", "Q[1,2]"])
  ci <- confint(fit)
  expect_true(ci["Q[1,1]", 2] < 0 && ci["Q[1,2]", 1] > 0)

  set.seed(8)
  ys <- lapply(1:10, function(k) {
    st <- unlist(lapply(rep(sample(1:2), 20), function(i)
      rep(i, sample(1:5, 1, prob = c(3, 3, 2, 1, 1)))))
    cbind(rnorm(length(st), 2 * st), rnorm(length(st)))
  })
  fh <- fit_mvnhsmm(do.call(rbind, ys), 2, aggsize = c(2, 2), ntimes = sapply(ys, nrow),
                    nstart = 3)
  pc <- quorval:::model_pieces(fh)
  S <- function(v) matrix(c(v[1], v[2], v[2], v[3]), 2)
  fd <- function(x) {
    par <- pc$par
    par$delta <- c(x[1], 1 - x[1])
    par$dwellprob <- matrix(x[2:5], 2, byrow = TRUE)
    par$mu <- list(x[6:7], x[8:9])
    par$sigma <- list(S(x[10:12]), S(x[13:15]))
    quorval:::pieces_loglik(pc, par)
  }
  xh <- c(fh$delta[1], t(fh$dwellprob[, 1:2]), fh$mu[[1]], fh$mu[[2]],
          fh$sigma[[1]][c(1, 2, 4)], fh$sigma[[2]][c(1, 2, 4)])
  ref <- sqrt(diag(solve(-numDeriv::hessian(fd, xh))))
  Vh <- vcov(fh)
  nm <- c("delta[1]", "dwellprob[1,1]", "dwellprob[1,2]", "dwellprob[2,1]",
          "dwellprob[2,2]", emission_names)
  ratio <- sqrt(diag(Vh))[nm] / ref
  expect_true(all(abs(ratio - 1) < 0.02), label = paste(format(ratio), collapse = " "))
  # With two states a dwell always ends in a switch to the other one.
  expect_identical(unname(attr(Vh, "held")[c("omega[1,2]", "omega[2,1]")]),
                   rep("determined by the model", 2))
})

test_that("held parameters get NA with the reason, and summary says so", {
  set.seed(9)
  gam <- matrix(c(0.9, 0.1, 0.2, 0.8), 2, byrow = TRUE)
  sim <- rmvnhmm(300, c(0.5, 0.5), gam, list(c(0, 0), c(3, 2)), list(diag(2), diag(2)))
  fit <- fit_mvnhmm(sim$series, 2, nstart = 2)
  fit$fixed <- list(mu = list(c(NA, 0), c(NA, NA)))
  V <- vcov(fit)
  held <- attr(V, "held")
  expect_identical(unname(held[c("delta[1]", "mu[1,2]")]),
                   c("on the boundary (one series)", "fixed"))
  expect_true(all(is.na(V["mu[1,2]", ])) && all(is.na(V[, "delta[2]"])))
  free <- setdiff(rownames(V), c("delta[1]", "delta[2]", "mu[1,2]"))
  expect_false(anyNA(V[free, free]))
  out <- capture.output(print(summary(fit)))
  expect_true(any(grepl("on the boundary (one series): delta[1], delta[2]", out, fixed = TRUE)))
  expect_true(any(grepl("fixed: mu[1,2]", out, fixed = TRUE)))
  expect_null(summary(fit, se = FALSE)$inference)
})

test_that("stationary distributions and forecasts follow the chain from the last row", {
  set.seed(10)
  gam <- matrix(c(0.8, 0.15, 0.05, 0.1, 0.8, 0.1, 0.2, 0.2, 0.6), 3, byrow = TRUE)
  y <- sim_series(3, 80, rep(1 / 3, 3), gam, list(0, 3, 6), rep(list(diag(1)), 3))
  fit <- fit_mvnhmm(y, 3, ntimes = c(80, 80, 80), nstart = 3)
  s <- stationary_distribution(fit)
  expect_equal(unname(drop(s %*% fit$gamma)), unname(s))
  fc <- predict(fit, type = "forecast", h = c(1, 4))
  last <- fit$posterior[c(80, 160, 240), ]
  expect_equal(unname(as.matrix(fc[fc$h == 4, -(1:2)])),
               unname(last %*% matrix_power(fit$gamma, 4)), tolerance = 1e-10)
  expect_identical(names(fc), c("series", "h", "state 1", "state 2", "state 3"))
  expect_error(predict(fit, type = "forecast", h = 1.5), "'h' must be whole numbers",
               fixed = TRUE)
  expect_error(predict(fit, y[1:10, , drop = FALSE], type = "forecast"),
               "'newdata' is not used", fixed = TRUE)

  # A semi-Markov fit forecasts on its expanded chain.
  set.seed(11)
  st <- unlist(lapply(rep(1:2, 60), function(i) rep(i, sample(1:4, 1))))
  fh <- fit_mvnhsmm(rnorm(length(st), 3 * st), 2, aggsize = c(3, 3), nstart = 2)
  ex <- expanded_fit(fh)
  post <- predict(ex, newdata = fh$y)
  pr <- post[nrow(post), ] %*% matrix_power(ex$gamma, 3)
  expect_equal(unname(unlist(predict(fh, type = "forecast", h = 3)[, 3:4])),
               as.vector(tapply(pr, ex$block, sum)), tolerance = 1e-10)
  pi_ex <- drop(quorval:::stationary(ex$gamma))
  expect_equal(unname(stationary_distribution(fh)), as.vector(tapply(pi_ex, ex$block, sum)))
})

test_that("forecasts at any horizon: exact at short ones, the stationary limit at long ones", {
  # Long horizons used to give rows of 0.22/0.11, 0 or Inf (continuous time),
  # fail for powers beyond 32 bits, or take time linear in h (discrete time).
  set.seed(12)
  gam <- matrix(c(0.9, 0.1, 0.2, 0.8), 2, byrow = TRUE)
  y <- sim_series(2, 150, c(0.5, 0.5), gam, list(0, 3), list(diag(1), diag(1)))
  fit <- fit_mvnhmm(y, 2, ntimes = c(150, 150), nstart = 2)
  times <- cumsum(c(0, rep(c(0.5, 1.5, 3), 100)))[1:300]
  fct <- fit_mvnhmm_ct(y, 2, times = times, ntimes = c(150, 150), nstart = 2)
  short <- c(1, 2, 5, 17)
  long <- c(1e9, 1e12, 1e20, 1e50, 1e300, 1.7e308)
  cases <- list(
    discrete = list(fit = fit, step = function(h) power_by_products(fit$gamma, h)),
    continuous = list(fit = fct, step = function(h) expm::expm(fct$Q * h), h = c(1, 2.5, 17))
  )
  for (nm in names(cases)) {
    cs <- cases[[nm]]
    hs <- if (is.null(cs$h)) short else cs$h
    fc <- predict(cs$fit, type = "forecast", h = c(hs, long))
    last <- cs$fit$posterior[c(150, 300), ]
    for (h in hs)
      expect_equal(unname(as.matrix(fc[fc$h == h, 3:4])), unname(last %*% cs$step(h)),
                   tolerance = 1e-12, label = sprintf("%s, h = %g", nm, h))
    pi <- stationary_distribution(cs$fit)
    far <- as.matrix(fc[fc$h %in% long, 3:4])
    expect_equal(unname(far), matrix(pi, nrow(far), 2, byrow = TRUE), tolerance = 1e-12,
                 label = nm)
  }
})
