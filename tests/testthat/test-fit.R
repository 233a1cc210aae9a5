# EM fitting and the methods of the fitted object.

skip_unbuilt <- function(expr) {
  msg <- tryCatch({ force(expr); NULL }, error = function(e) conditionMessage(e))
  if (!is.null(msg) && grepl("is not built yet", msg, fixed = TRUE)) testthat::skip(msg)
}
skip_no_kernels <- function() {
  skip_unbuilt(nodeprob_mvn(matrix(0, 1, 1), list(0), list(matrix(1))))
  skip_unbuilt(nodeprob_mvn_cov(matrix(0, 1, 1), matrix(0, 1, 1), list(0), list(matrix(0)),
                                list(matrix(1))))
  skip_unbuilt(forward_backward(1, matrix(1), matrix(1)))
}

truth <- list(
  delta = c(0.5, 0.3, 0.2),
  gamma = matrix(c(0.90, 0.05, 0.05,
                   0.10, 0.85, 0.05,
                   0.05, 0.10, 0.85), 3, byrow = TRUE),
  mu = list(c(-2, 0), c(0, 2), c(3, -1)),
  sigma = list(diag(2), matrix(c(1, 0.6, 0.6, 1), 2), matrix(c(0.5, -0.2, -0.2, 0.8), 2)))

simulate_truth <- function(ntimes, seed) {
  set.seed(seed)
  sims <- lapply(ntimes, function(n)
    rmvnhmm(n, truth$delta, truth$gamma, truth$mu, truth$sigma))
  list(y = do.call(rbind, lapply(sims, `[[`, "series")),
       state = unlist(lapply(sims, `[[`, "state")))
}

# Largest relative loss of log-likelihood from one iteration to the next;
# EM never loses any, so only rounding (about 1e-15 relative) may show.
worst_drop <- function(trace) max(0, -diff(trace) / abs(trace[-1]))

test_that("EM never lowers the log-likelihood and ends at the likelihood of its estimates", {
  skip_no_kernels()
  dat <- simulate_truth(c(150, 100, 50), seed = 1)
  set.seed(2)
  x <- matrix(rnorm(2 * nrow(dat$y)), ncol = 2)
  fits <- list(
    fit_mvnhmm(dat$y, 3, ntimes = c(150, 100, 50), nstart = 2, tol = 1e-10),
    fit_mvnhmm(dat$y, 2, nstart = 2, tol = 1e-10),
    fit_mvnhmm(dat$y, 3, x = x, ntimes = c(150, 100, 50), nstart = 2, tol = 1e-10),
    suppressWarnings(fit_mvnhmm(dat$y[, 1], 4, nstart = 1, tol = 1e-10, maxit = 60)))
  for (fit in fits) {
    expect_gt(length(fit$trace), 3)
    expect_lt(worst_drop(fit$trace), 1e-12)
    np <- if (is.null(fit$x)) nodeprob_mvn(fit$y, fit$mu, fit$sigma) else
      nodeprob_mvn_cov(fit$y, fit$x, fit$mu, fit$coef, fit$sigma)
    expect_equal(hmm_loglik(fit$delta, fit$gamma, np, fit$ntimes), fit$loglik,
                 tolerance = 1e-12)
    expect_equal(fit$loglik, tail(fit$trace, 1))
  }
  # The random starts differ; the best one is returned.
  expect_identical(fits[[1]]$loglik, max(fits[[1]]$starts$loglik))
})

test_that("one state is the closed-form maximum likelihood fit", {
  skip_no_kernels()
  set.seed(3)
  y <- cbind(rnorm(80), rnorm(80, 2))
  x <- cbind(rnorm(80), runif(80))
  y[, 1] <- y[, 1] + 0.5 * x[, 1]
  fit <- fit_mvnhmm(y, 1, nstart = 1)
  S <- cov(y) * 79 / 80
  expect_equal(fit$mu[[1]], colMeans(y), tolerance = 1e-12, ignore_attr = TRUE)
  expect_equal(fit$sigma[[1]], S, tolerance = 1e-12, ignore_attr = TRUE)
  expect_equal(fit$loglik, sum(mvtnorm::dmvnorm(y, colMeans(y), S, log = TRUE)),
               tolerance = 1e-12)
  # With covariates: least squares, as lm() computes it.
  fitx <- fit_mvnhmm(y, 1, x = x, nstart = 1)
  ls <- lm(y ~ x)
  expect_equal(fitx$mu[[1]], coef(ls)[1, ], tolerance = 1e-10, ignore_attr = TRUE)
  expect_equal(fitx$coef[[1]], t(coef(ls)[-1, ]), tolerance = 1e-10, ignore_attr = TRUE)
  expect_equal(fitx$sigma[[1]], crossprod(residuals(ls)) / 80, tolerance = 1e-10,
               ignore_attr = TRUE)
  expect_equal(fitx$df, 0 + 0 + 2 * 3 + 3)
})

test_that("simulated parameters are recovered within sampling error", {
  skip_no_kernels()
  dat <- simulate_truth(c(1500, 1500), seed = 4)
  fit <- fit_mvnhmm(dat$y, 3, ntimes = c(1500, 1500), nstart = 3)
  expect_true(fit$converged)
  # States are ordered by the first mean component, as in the truth. With
  # about 1000 points per state the means have standard errors near 0.03,
  # covariance entries near 0.05 and transition probabilities near 0.01;
  # the bounds are about four of those.
  for (j in 1:3) {
    expect_lt(max(abs(fit$mu[[j]] - truth$mu[[j]])), 0.12)
    expect_lt(max(abs(fit$sigma[[j]] - truth$sigma[[j]])), 0.2)
  }
  expect_lt(max(abs(fit$gamma - truth$gamma)), 0.04)
  expect_gt(mean(predict(fit, type = "viterbi") == dat$state), 0.9)

  # Covariate-linear means: one coefficient per state and component.
  set.seed(5)
  x <- matrix(rnorm(3000), ncol = 1)
  A <- list(matrix(c(1, 0), 2), matrix(c(0, -1), 2), matrix(c(2, 1), 2))
  y <- dat$y + t(vapply(seq_len(3000), function(t) as.vector(A[[dat$state[t]]] * x[t]),
                        numeric(2)))
  fitx <- fit_mvnhmm(y, 3, ntimes = c(1500, 1500), x = x, nstart = 3)
  for (j in 1:3) {
    expect_lt(max(abs(fitx$coef[[j]] - A[[j]])), 0.12)
    expect_lt(max(abs(fitx$mu[[j]] - truth$mu[[j]])), 0.12)
  }
})

test_that("a fit started from 'init' is deterministic and verbose prints each iteration", {
  skip_no_kernels()
  dat <- simulate_truth(200, seed = 6)
  out <- capture.output(fit <- suppressWarnings(
    fit_mvnhmm(dat$y, 3, init = truth, verbose = TRUE, maxit = 5, tol = 1e-14)))
  # Iteration, log-likelihood, its change and the seconds the iteration took.
  expect_true(all(grepl("  [0-9]+[.][0-9]{3} s$", out)))
  expect_identical(sub("  [0-9.]+ s$", "", out[1:2]),
                   sprintf("  iteration %4d  log-likelihood %.8f  change %11s", 1:2,
                           fit$trace[1:2], c("", sprintf("%.4e", diff(fit$trace[1:2])))))
  expect_length(out, 5)
  expect_false(fit$converged)
  expect_identical(fit$starts$init, "init")
  expect_warning(fit_mvnhmm(dat$y, 3, init = truth, maxit = 2),
                 "EM did not converge in 2 iterations", fixed = TRUE)
  again <- suppressWarnings(fit_mvnhmm(dat$y, 3, init = truth, maxit = 5, tol = 1e-14))
  expect_identical(again$loglik, fit$loglik)
})

test_that("runs whose states collapse are abandoned, with a clear error when all do", {
  skip_no_kernels()
  y <- rep(c(0, 5, 10), each = 20)
  expect_error(fit_mvnhmm(y, 3, nstart = 2), "every EM run broke down (", fixed = TRUE)
})

test_that("fit_mvnhmm() checks its arguments", {
  y <- matrix(rnorm(20), 10)
  expect_plain_error(fit_mvnhmm(y, 0), "'m' must be a whole number of at least 1")
  expect_plain_error(fit_mvnhmm(y, 11), "'m' must be at most the number of time points (10)")
  expect_plain_error(fit_mvnhmm(y, 2, ntimes = c(5, 4)),
                     "'ntimes' must add up to the number of time points (10), not 9")
  expect_plain_error(fit_mvnhmm(y, 2, x = matrix(0, 9, 1)),
                     "'x' must be a matrix with 10 rows, one per time point")
  expect_plain_error(fit_mvnhmm(y, 2, tol = 0), "'tol' must be a positive number")
  expect_plain_error(fit_mvnhmm(y, 2, maxit = 0), "'maxit' must be a whole number of at least 1")
  expect_plain_error(fit_mvnhmm(y, 2, nstart = 0), "'nstart' must be at least 1 when 'init' is not given")
  expect_plain_error(fit_mvnhmm(y, 2, verbose = "yes"), "'verbose' must be TRUE or FALSE")
  expect_plain_error(fit_mvnhmm(y, 3, init = truth[-4]),
                     "'init$sigma' must be a list with one element per state (3)")
})

test_that("methods: logLik, AIC/BIC, predict, simulate, print, summary and plot", {
  skip_no_kernels()
  dat <- simulate_truth(c(120, 80), seed = 7)
  fit <- fit_mvnhmm(dat$y, 3, ntimes = c(120, 80), nstart = 2)
  ll <- logLik(fit)
  df <- 2 + 6 + 3 * 2 + 3 * 3
  expect_identical(attr(ll, "df"), df)
  expect_identical(attr(ll, "nobs"), 200L)
  expect_equal(AIC(fit), -2 * fit$loglik + 2 * df)
  expect_equal(BIC(fit), -2 * fit$loglik + log(200) * df)

  post <- predict(fit)
  expect_identical(dim(post), c(200L, 3L))
  expect_equal(rowSums(post), rep(1, 200), tolerance = 1e-12)
  expect_equal(predict(fit, newdata = dat$y, ntimes = c(120, 80)), post, tolerance = 1e-12)
  np <- nodeprob_mvn(dat$y, fit$mu, fit$sigma)
  expect_identical(predict(fit, type = "viterbi"),
                   viterbi_path(fit$delta, fit$gamma, np, c(120, 80)))
  expect_identical(predict(fit, type = "local"), max.col(post, ties.method = "first"))
  expect_plain_error(predict(fit, newdata = dat$y[, 1]), "'newdata' must be a matrix with 2 columns")

  # simulate(): reproducible under its seed, leaves R's stream where it was,
  # and stacks its series as fit_mvnhmm() takes them.
  set.seed(99)
  before <- .Random.seed
  s1 <- simulate(fit, nsim = 3, n = 40, seed = 1)
  expect_identical(.Random.seed, before)
  expect_identical(simulate(fit, nsim = 3, n = 40, seed = 1), s1)
  expect_identical(dim(s1$series), c(120L, 2L))
  expect_identical(s1$ntimes, c(40, 40, 40))
  # The series follow the fitted model: transition frequencies and each
  # state's moments, on one long draw.
  big <- simulate(fit, n = 20000, seed = 2)
  s <- big$state
  freq <- table(factor(s[-20000], 1:3), factor(s[-1], 1:3))
  expect_lt(max(abs(freq / rowSums(freq) - fit$gamma)), 0.03)
  for (j in 1:3) {
    yj <- big$series[s == j, , drop = FALSE]
    expect_lt(max(abs(colMeans(yj) - fit$mu[[j]]) / sqrt(diag(fit$sigma[[j]]))), 0.1)
    expect_lt(max(abs(cov(yj) - fit$sigma[[j]]) / sqrt(outer(diag(fit$sigma[[j]]),
                                                             diag(fit$sigma[[j]])))), 0.1)
  }

  expect_output(print(fit), "3 states, 2-dimensional observations, 200 time points in 2 series")
  expect_output(print(summary(fit)), "Stationary distribution")
  grDevices::pdf(NULL)
  on.exit(grDevices::dev.off())
  for (type in c("series", "posterior", "scatter")) expect_invisible(plot(fit, type = type))
})

test_that("simulate() adds the covariate means of a covariate model", {
  skip_no_kernels()
  dat <- simulate_truth(150, seed = 8)
  set.seed(9)
  x <- matrix(rnorm(150), ncol = 1)
  fit <- fit_mvnhmm(dat$y + 2 * x[, 1], 2, x = x, nstart = 1)
  s <- simulate(fit, nsim = 2, seed = 3)
  expect_identical(dim(s$series), c(300L, 2L))
  # Less the covariate mean of each row's state, the series are the states'
  # noise: centred, with their covariances.
  s <- simulate(fit, nsim = 60, seed = 3)
  xx <- x[rep(1:150, 60), , drop = FALSE]
  means <- t(vapply(seq_along(s$state), function(t)
    fit$mu[[s$state[t]]] + as.vector(fit$coef[[s$state[t]]] %*% xx[t, ]), numeric(2)))
  e <- s$series - means
  for (j in 1:2) {
    ej <- e[s$state == j, , drop = FALSE]
    sd <- sqrt(diag(fit$sigma[[j]]))
    expect_lt(max(abs(colMeans(ej)) / sd), 0.1)
    expect_lt(max(abs(cov(ej) - fit$sigma[[j]]) / outer(sd, sd)), 0.1)
  }
})
