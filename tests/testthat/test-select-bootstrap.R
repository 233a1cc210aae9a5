# The choice of the number of states and the parametric bootstrap.

test_that("select_states tabulates the criteria, keeps the fits and records failures", {
  set.seed(31)
  gam <- matrix(c(0.9, 0.05, 0.05, 0.05, 0.9, 0.05, 0.05, 0.05, 0.9), 3, byrow = TRUE)
  sim <- rmvnhmm(600, rep(1 / 3, 3), gam, list(c(0, 0), c(4, 1), c(-3, 4)),
                 rep(list(diag(2)), 3))
  sel <- select_states(sim$series, m = 1:4, nstart = 3)
  tab <- sel$table
  expect_identical(names(sel$fits), c("1", "2", "3", "4"))
  expect_equal(tab$m[which.min(tab$BIC)], 3)
  expect_equal(tab$m[which.min(tab$ICL)], 3)
  f2 <- sel$fits[["2"]]
  P <- f2$posterior
  expect_equal(tab$ICL[2], BIC(f2) - 2 * sum(P[P > 0] * log(P[P > 0])))
  expect_equal(tab$AIC, vapply(sel$fits, AIC, 0), ignore_attr = TRUE)
  expect_equal(tab$ICL[1], tab$BIC[1])  # one state: nothing to classify
  expect_output(print(sel), "9.*\\*")
  pdf(NULL)
  on.exit(dev.off())
  expect_identical(plot(sel), sel)

  # Arguments that depend on m are functions of it; a failed fit is a row.
  st <- unlist(lapply(rep(1:2, 60), function(i) rep(i, sample(2:4, 1))))
  sh <- select_states(rnorm(length(st), 3 * st), m = 1:2, fitter = fit_mvnhsmm,
                      aggsize = function(m) rep(3, m), nstart = 2)
  expect_match(sh$table$status[1], "'m' must be a whole number of at least 2")
  expect_null(sh$fits[["1"]])
  expect_identical(sh$fits[["2"]]$aggsize, c(3, 3))
})

test_that("bootstrap is reproducible under set.seed, serially and on a cluster", {
  set.seed(32)
  gam <- matrix(c(0.9, 0.1, 0.2, 0.8), 2, byrow = TRUE)
  sims <- lapply(1:3, function(k) rmvnhmm(70, c(0.5, 0.5), gam, list(0, 3), list(diag(1), diag(1))))
  y <- do.call(rbind, lapply(sims, `[[`, "series"))
  fit <- fit_mvnhmm(y, 2, ntimes = c(70, 70, 70), nstart = 2)
  set.seed(1)
  b1 <- bootstrap(fit, B = 4)
  after <- runif(1)
  set.seed(1)
  invisible(sample.int(.Machine$integer.max, 1L))
  expect_identical(runif(1), after)  # one draw taken from the caller's stream
  set.seed(1)
  expect_identical(bootstrap(fit, B = 4)$estimates, b1$estimates)
  expect_identical(dim(b1$estimates), c(4L, length(quorval:::fit_params(fit))))
  expect_identical(colnames(b1$estimates), rownames(vcov(fit)))
  expect_equal(b1$failed, 0)
  expect_true(all(b1$intervals[, 1] <= b1$intervals[, 2]))
  expect_output(print(b1), "4 replicates")

  # Replicates simulate the fitted layout: lengths and missing entries.
  gappy <- fit
  gappy$y[c(5, 90), 1] <- NA
  set.seed(3)
  ysim <- quorval:::simulate_like(gappy)
  expect_identical(dim(ysim), dim(y))
  expect_identical(which(is.na(ysim)), c(5L, 90L))

  cl <- parallel::makePSOCKcluster(2)
  on.exit(parallel::stopCluster(cl))
  # The workers load the quorval under test.
  parallel::clusterCall(cl, function(p) invisible(.libPaths(p)),
                        c(dirname(getNamespaceInfo("quorval", "path")), .libPaths()))
  set.seed(1)
  expect_identical(bootstrap(fit, B = 4, cl = cl)$estimates, b1$estimates)
})
