# Fits of data with 20% of the components missing at random: the observed-data
# likelihood, computed independently, is what the fitters maximise.

truth <- list(delta = c(0.5, 0.5), gamma = matrix(c(0.95, 0.1, 0.05, 0.9), 2),
              mu = list(c(0, 0, 0), c(2.5, 1, -1)),
              sigma = list(matrix(c(1, 0.5, 0.2, 0.5, 1, 0.3, 0.2, 0.3, 1), 3),
                           diag(c(1, 2, 0.5))))
set.seed(21)
nt <- c(700, 500)
sims <- lapply(nt, function(n) rmvnhmm(n, truth$delta, truth$gamma, truth$mu, truth$sigma))
y <- with_holes(do.call(rbind, lapply(sims, `[[`, "series")), 0.2, empty = c(15, 800))
T <- nrow(y)
fit <- fit_mvnhmm(y, 2, ntimes = nt, init = truth, tol = 1e-13, maxit = 5000)

test_that("the fit is the maximum of the observed-data log-likelihood", {
  dens <- exp(ref_logdens(y, fit$mu, fit$sigma))
  expect_equal(fit$loglik, ref_forward(fit$delta, fit$gamma, dens, nt), tolerance = 1e-10)
  expect_true(all(diff(fit$trace) >= -1e-10 * abs(fit$trace[-1])))
  ll <- function(p) hmm_loglik(p$delta, p$gamma, nodeprob_mvn(y, p$mu, p$sigma), nt)
  for (j in 1:2) for (k in 1:3) for (e in c(-1e-3, 1e-3)) {
    p <- fit
    p$mu[[j]][k] <- p$mu[[j]][k] + e
    expect_lt(ll(p), fit$loglik)
    for (l in 1:k) {
      p <- fit
      p$sigma[[j]][k, l] <- p$sigma[[j]][l, k] <- p$sigma[[j]][k, l] + e
      expect_lt(ll(p), fit$loglik)
    }
  }
  expect_lt(max(abs(unlist(fit$mu) - unlist(truth$mu))), 0.15)
  expect_lt(max(abs(unlist(fit$sigma) - unlist(truth$sigma))), 0.25)
  expect_lt(max(abs(fit$gamma - truth$gamma)), 0.06)
  # Random starts, which see only the observed parts, find the same maximum.
  set.seed(4)
  expect_equal(fit_mvnhmm(y, 2, ntimes = nt, nstart = 5)$loglik, fit$loglik, tolerance = 1e-7)
})

test_that("with covariates, in continuous time and semi-Markov, the likelihood is the observed-data one", {
  xs <- matrix(rnorm(T), ncol = 1)
  coef <- list(matrix(c(1, 0, -0.5), 3), matrix(c(0, 0.8, 0.3), 3))
  yx <- y + xs %*% c(1, 0, -0.5) * (rep(1, T))
  init <- c(truth, list(coef = list(matrix(0, 3, 1), matrix(0, 3, 1))))
  fx <- fit_mvnhmm(yx, 2, ntimes = nt, x = xs, init = init, maxit = 200, tol = 1e-10)
  expect_equal(fx$loglik, ref_forward(fx$delta, fx$gamma,
                                      exp(ref_logdens(yx, fx$mu, fx$sigma, fx$coef, xs)), nt),
               tolerance = 1e-10)
  expect_true(all(diff(fx$trace) >= -1e-10 * abs(fx$trace[-1])))
  expect_lt(max(abs(fx$coef[[1]] - c(1, 0, -0.5))), 0.15)

  times <- cumsum(rep_len(c(1, 2, 1, 3), T))
  ct <- fit_mvnhmm_ct(y, 2, times = times, ntimes = nt, nstart = 3)
  step <- function(t) matrix_exp(ct$Q, trunc(times[t] - times[t - 1]))
  expect_equal(ct$loglik, ref_forward(ct$delta, step, exp(ref_logdens(y, ct$mu, ct$sigma)), nt),
               tolerance = 1e-10)
  expect_true(all(diff(ct$trace) >= -1e-10 * abs(ct$trace[-1])))

  hs <- fit_mvnhsmm(y, 2, aggsize = c(3, 3), ntimes = nt, nstart = 3)
  ex <- expanded_fit(hs)
  expect_equal(hs$loglik, ref_forward(ex$delta, ex$gamma,
                                      exp(ref_logdens(y, ex$mu, ex$sigma)), nt),
               tolerance = 1e-10)
  expect_true(all(diff(hs$trace) >= -1e-10 * abs(hs$trace[-1])))
  for (f in list(ct, hs)) expect_lt(max(abs(unlist(f$mu) - unlist(truth$mu))), 0.2)
})

test_that("no row is dropped, and the methods say what was missing", {
  expect_identical(fit$nobs, T)
  expect_identical(fit$ntimes, as.double(nt))
  expect_identical(dim(fit$posterior), c(T, 2L))
  nmiss <- sum(is.na(y))
  nrows <- sum(rowSums(is.na(y)) > 0)
  line <- sprintf("%d of %d components missing, in %d of %d rows (%d with nothing observed)",
                  nmiss, 3L * T, nrows, T, sum(rowSums(is.na(y)) == 3))
  expect_output(print(fit), line, fixed = TRUE)
  expect_output(print(summary(fit)), line, fixed = TRUE)
  dens <- exp(ref_logdens(y, fit$mu, fit$sigma))
  expect_identical(predict(fit, type = "viterbi"), viterbi_path(fit$delta, fit$gamma, dens, nt))
  imp <- predict(fit, type = "impute")
  expect_false(anyNA(imp))
  expect_equal(imp, ref_impute(y, fit$posterior, fit$mu, fit$sigma), tolerance = 1e-12)
  sim <- simulate(fit, seed = 1)
  expect_false(anyNA(sim$series))
  expect_identical(dim(sim$series), c(T, 3L))
})

test_that("what stays an error says where", {
  y2 <- y[1:40, ]
  y2[, 2] <- NA
  times <- seq_len(40)
  fitters <- list(function(v, ...) fit_mvnhmm(v, 2, ...),
                  function(v, ...) fit_mvnhmm_ct(v, 2, times = times, ...),
                  function(v, ...) fit_mvnhsmm(v, 2, aggsize = c(2, 2), ...))
  for (f in fitters) expect_plain_error(f(y2), "column 2 of 'y' is entirely missing")
  colnames(y2) <- c("a", "b", "c")
  expect_plain_error(fit_mvnhmm(y2, 2), "column 2 ('b') of 'y' is entirely missing")
  y3 <- y[1:40, ]
  y3[6, 1] <- -Inf
  expect_plain_error(fit_mvnhmm(y3, 2),
    "'y' must have finite or missing (NA) entries: row 6, column 1 is infinite")
  xs <- matrix(c(1:3, NA, 5:40), ncol = 1)
  expect_plain_error(fit_mvnhmm(y[1:40, ], 2, x = xs),
    "'x' must be complete and finite: row 4 has a missing value")
  times[9] <- NA
  expect_plain_error(fit_mvnhmm_ct(y[1:40, ], 2, times = times),
    "'times' must be complete and finite: row 9 is missing")
})
