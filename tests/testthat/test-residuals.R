# Forecast pseudo-residuals: the formula of their first column, the
# conditional distribution of later columns by numerical integration,
# missing components, and what they say about good and bad fits.

# P(S_t = j | earlier rows of the series) by a plain forward pass.
predictive_probs <- function(delta, gamma, dens, ntimes) {
  starts <- cumsum(c(1, ntimes))[seq_along(ntimes)]
  out <- matrix(0, nrow(dens), ncol(dens))
  for (t in seq_len(nrow(dens))) {
    p <- if (t %in% starts) delta else drop(f %*% gamma)
    out[t, ] <- p / sum(p)
    f <- out[t, ] * dens[t, ]
    f <- f / sum(f)
  }
  out
}

test_that("column 1 is the one-step forecast residual of component 1, with covariates", {
  set.seed(21)
  T <- 400
  x <- cbind(rnorm(T), runif(T))
  gam <- matrix(c(0.9, 0.1, 0.15, 0.85), 2, byrow = TRUE)
  sim <- rmvnhmm(T, c(0.5, 0.5), gam, list(c(0, 0), c(3, 1)),
                 list(diag(2), matrix(c(1, 0.5, 0.5, 2), 2)))
  y <- sim$series + x %*% t(matrix(c(1, -1, 0.5, 2), 2))
  fit <- fit_mvnhmm(y, 2, ntimes = c(150, 250), x = x, nstart = 3)
  r <- residuals(fit)
  expect_identical(dim(r), dim(y))
  dens <- nodeprob_mvn_cov(y, x, fit$mu, fit$coef, fit$sigma)
  w <- predictive_probs(fit$delta, fit$gamma, dens, fit$ntimes)
  means1 <- sapply(1:2, function(j) fit$mu[[j]][1] + drop(x %*% fit$coef[[j]][1, ]))
  sd1 <- sapply(1:2, function(j) sqrt(fit$sigma[[j]][1, 1]))
  ref <- qnorm(rowSums(w * pnorm((y[, 1] - means1) / rep(sd1, each = T))))
  expect_lte(max(abs(r[, 1] - ref)), 1e-8)

  # Column 2: P(Y2 <= y2 | Y1 = y1, past) by integrating the joint density.
  for (t in c(1, 151, 300)) {
    mt <- lapply(1:2, function(j) fit$mu[[j]] + drop(fit$coef[[j]] %*% x[t, ]))
    joint <- function(u) rowSums(sapply(1:2, function(j)
      w[t, j] * mvtnorm::dmvnorm(cbind(y[t, 1], u), mt[[j]], fit$sigma[[j]])))
    F2 <- integrate(joint, -Inf, y[t, 2], rel.tol = 1e-10)$value /
      integrate(joint, -Inf, Inf, rel.tol = 1e-10)$value
    expect_equal(unname(r[t, 2]), qnorm(F2), tolerance = 1e-6)
  }
})

test_that("a missing component gives NA and the next ones condition on what is observed", {
  set.seed(22)
  gam <- matrix(c(0.9, 0.1, 0.1, 0.9), 2)
  S <- list(matrix(c(1, 0.6, 0.2, 0.6, 1, 0.3, 0.2, 0.3, 1), 3), diag(c(1, 2, 0.5)))
  sim <- rmvnhmm(300, c(0.5, 0.5), gam, list(c(0, 0, 0), c(3, -1, 2)), S)
  fit <- fit_mvnhmm(sim$series, 2, nstart = 2)
  r <- residuals(fit)
  # The residuals of a row depend on the past only through the predictive
  # probabilities; blank out components of row 100 and recompute them.
  pc <- quorval:::model_pieces(fit)
  w <- quorval:::fast_forward(pc$family$logdens(pc$par),
                              quorval:::native_chain(pc), 300,
                              predictive = TRUE)$predictive
  yy <- sim$series[100, , drop = FALSE]
  yy[1, 2] <- NA
  rr <- quorval:::rosenblatt(yy, NULL, fit$mu, NULL, fit$sigma, w[100, , drop = FALSE])
  expect_equal(rr[1, 1], unname(r[100, 1]))
  expect_true(is.na(rr[1, 2]))
  # Component 3 given component 1 alone: the bivariate margin (1, 3).
  full <- quorval:::rosenblatt(yy[, c(1, 3), drop = FALSE], NULL,
                               lapply(fit$mu, `[`, c(1, 3)), NULL,
                               lapply(fit$sigma, function(s) s[c(1, 3), c(1, 3)]),
                               w[100, , drop = FALSE])
  expect_equal(rr[1, 3], full[1, 2])
  yy[1, ] <- NA
  expect_true(all(is.na(quorval:::rosenblatt(yy, NULL, fit$mu, NULL, fit$sigma,
                                             w[100, , drop = FALSE]))))
  # Extreme values keep both tails.
  far <- quorval:::rosenblatt(rbind(c(40, 0, 0), c(-40, 0, 0)), NULL, fit$mu, NULL,
                              fit$sigma, w[c(100, 100), ])
  expect_true(all(is.finite(far[, 1])) && far[1, 1] > 8 && far[2, 1] < -8)
})

test_that("residuals are normal under the fitted model and reject too few states", {
  set.seed(23)
  gam <- matrix(c(0.9, 0.05, 0.05, 0.05, 0.9, 0.05, 0.05, 0.05, 0.9), 3, byrow = TRUE)
  S <- list(diag(2), matrix(c(1, 0.5, 0.5, 1), 2), matrix(c(2, -0.5, -0.5, 0.5), 2))
  sim <- rmvnhmm(1500, rep(1 / 3, 3), gam, list(c(0, 0), c(3, 1), c(-2, 4)), S)
  fit3 <- fit_mvnhmm(sim$series, 3, nstart = 4)
  r3 <- residuals(fit3)
  for (k in 1:2) {
    expect_gt(ks.test(r3[, k], "pnorm")$p.value, 0.01)
    expect_gt(shapiro.test(r3[, k])$p.value, 0.01)
  }
  r1 <- residuals(fit_mvnhmm(sim$series, 1, nstart = 1))
  for (k in 1:2) expect_lt(shapiro.test(r1[, k])$p.value, 1e-6)
  pdf(NULL)
  on.exit(dev.off())
  expect_identical(plot(fit3, type = "residuals"), fit3)
})

test_that("semi-Markov and continuous-time fits have residuals of the same kind", {
  set.seed(24)
  st <- unlist(lapply(rep(1:2, 80), function(i) rep(i, sample(2:5, 1))))
  y <- cbind(rnorm(length(st), 3 * st), rnorm(length(st), st))
  fh <- fit_mvnhsmm(y, 2, aggsize = c(5, 5), nstart = 2)
  rh <- residuals(fh)
  ex <- expanded_fit(fh)
  dens <- nodeprob_mvn(y, ex$mu, ex$sigma)
  w <- predictive_probs(ex$delta, ex$gamma, dens, nrow(y)) %*% outer(ex$block, 1:2, `==`)
  ref <- qnorm(rowSums(w * pnorm((y[, 1] - rep(sapply(fh$mu, `[`, 1), each = nrow(y))) /
                                   rep(sqrt(sapply(fh$sigma, `[`, 1)), each = nrow(y)))))
  expect_lte(max(abs(rh[, 1] - ref)), 1e-8)
  expect_gt(ks.test(rh[, 2], "pnorm")$p.value, 0.01)
})

test_that("a fit to data with gaps has NA residuals exactly where data are missing", {
  set.seed(25)
  gam <- matrix(c(0.9, 0.1, 0.1, 0.9), 2)
  sim <- rmvnhmm(400, c(0.5, 0.5), gam, list(c(0, 0), c(3, 2)),
                 list(diag(2), matrix(c(1, 0.7, 0.7, 1), 2)))
  y <- sim$series
  y[sample(800, 80)] <- NA
  fit <- fit_mvnhmm(y, 2, nstart = 2)
  r <- residuals(fit)
  expect_identical(unname(is.na(r)), is.na(y))
  # Column 2 of a row whose first component is missing: the plain forecast
  # residual of component 2.
  pc <- quorval:::model_pieces(fit)
  w <- quorval:::fast_forward(pc$family$logdens(pc$par),
                              quorval:::native_chain(pc), 400,
                              predictive = TRUE)$predictive
  t <- which(is.na(y[, 1]) & !is.na(y[, 2]))[1]
  ref <- qnorm(sum(w[t, ] * pnorm((y[t, 2] - sapply(fit$mu, `[`, 2)) /
                                    sqrt(sapply(fit$sigma, `[`, 4)))))
  expect_equal(unname(r[t, 2]), ref, tolerance = 1e-10)
  expect_false(anyNA(diag(vcov(fit))[-(1:2)]))
})
