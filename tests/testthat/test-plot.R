# Every view of every kind of fit takes R's graphical arguments, and the
# states keep their colours whatever their number.

test_that("plots take main, xlab, ylab, xlim, ylim and col on every view", {
  set.seed(8)
  g <- matrix(c(0.9, 0.1, 0.2, 0.8), 2, byrow = TRUE)
  sim <- rmvnhmm(150, c(0.5, 0.5), g, list(c(0, 0, 0), c(3, 1, 2)),
                 list(diag(3), diag(3)))
  y <- sim$series
  z <- cbind(z = sin(seq_len(150) / 10))
  fits <- list(discrete = fit_mvnhmm(y, 2, nstart = 2),
               xtrans = fit_mvnhmm(y[, 1:2], 2, xtrans = z, nstart = 2),
               ct = fit_mvnhmm_ct(y[, 1], 2, times = seq_len(150) / 2, nstart = 2),
               counts = fit_hmm(rpois(150, c(1, 6)[sim$state]), 2, family = poisson(),
                                nstart = 2))
  grDevices::pdf(NULL)
  on.exit(grDevices::dev.off())
  args <- list(main = "title", xlab = "x", ylab = "y", xlim = c(1, 100), ylim = c(-5, 8),
               col = c("red", "blue"))
  for (nm in names(fits)) {
    f <- fits[[nm]]
    views <- c(if (nm == "xtrans") "transition", "series", "posterior", "residuals",
               if (ncol(f$y) > 1) "scatter")
    for (v in views) {
      a <- args
      if (v == "posterior") a$ylim <- c(0, 1)
      if (v == "transition") a$xlim <- NULL
      expect_invisible(do.call(plot, c(list(f, type = v), a)))
    }
  }
  expect_identical(quorval:::state_palette(2), quorval:::state_palette(5)[1:2])
  expect_error(plot(fits$discrete, col = "red"), "'col' must be 2 colours, one per state",
               fixed = TRUE)
})

test_that("relabel() renumbers every estimate with the posterior", {
  set.seed(9)
  g <- matrix(c(0.9, 0.1, 0.2, 0.8), 2, byrow = TRUE)
  sim <- rmvnhmm(200, c(0.5, 0.5), g, list(c(0, 5), c(3, 0)), list(diag(2), diag(2)))
  fit <- fit_mvnhmm(sim$series, 2, nstart = 2)
  r <- relabel(fit, c(2, 1))
  expect_identical(r$mu, rev(fit$mu))
  expect_equal(unname(r$gamma), unname(fit$gamma[2:1, 2:1]))
  expect_equal(unname(r$posterior), unname(fit$posterior[, 2:1]))
  expect_equal(r$loglik, fit$loglik)
  by_col2 <- relabel(fit, "mean", column = 2)
  expect_true(by_col2$mu[[1]][2] < by_col2$mu[[2]][2])
  expect_equal(logLik(fit_hmm(sim$series, 2, init = r, nstart = 0)), logLik(fit),
               tolerance = 1e-10)
})
