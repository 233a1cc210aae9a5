# The R layer's checks of what users pass in: observation times, gaps too
# large for the whole-step kernels, rows no state can explain, and the data
# of a fit. Each message is pinned, and none may leave a line on the console.

# Two well-separated states, 120 bivariate rows: fits take milliseconds.
small_data <- function(n = 120, seed = 1) {
  set.seed(seed)
  g <- matrix(c(0.9, 0.1, 0.1, 0.9), 2)
  sim <- rmvnhmm(n, c(0.5, 0.5), g, list(c(0, 0), c(4, 2)), list(diag(2), diag(2)))
  y <- sim$series
  colnames(y) <- c("temp", "wind")
  list(y = y, times = cumsum(c(0, sample(1:3, n - 1, replace = TRUE))),
       gamma = g, Q = matrix(c(-0.1, 0.1, 0.1, -0.1), 2))
}

test_that("every function that takes times wants them non-decreasing within each series", {
  d <- small_data()
  np <- nodeprob_mvn(d$y, list(c(0, 0), c(4, 2)), list(diag(2), diag(2)))
  fitct <- fit_mvnhmm_ct(d$y, 2, times = d$times, nstart = 1)
  back <- rev(d$times)
  msg <- "'times' must be non-decreasing within each series"
  calls <- list(
    hmm_loglik = quote(hmm_loglik(c(0.5, 0.5), d$gamma, np, times = back)),
    hmm_loglik_ct = quote(hmm_loglik_ct(c(0.5, 0.5), d$Q, np, times = back)),
    forward_backward_ct = quote(forward_backward_ct(c(0.5, 0.5), d$Q, np, times = back)),
    fit_mvnhmm_ct = quote(fit_mvnhmm_ct(d$y, 2, times = back, nstart = 1)),
    predict_ct = quote(predict(fitct, newdata = d$y[1:50, ], times = back[1:50])),
    predict_ct_viterbi = quote(predict(fitct, newdata = d$y[1:50, ], times = back[1:50],
                                       type = "viterbi")),
    simulate_ct = quote(simulate(fitct, times = c(10, 5, 0))))
  for (nm in names(calls)) expect_plain_error(eval(calls[[nm]]), msg)
  # Each series has its own clock: a new series may start earlier.
  restart <- c(d$times[1:60], d$times[1:60])
  expect_equal(hmm_loglik_ct(c(0.5, 0.5), d$Q, np, times = restart, ntimes = c(60, 60)),
               hmm_loglik_ct(c(0.5, 0.5), d$Q, np[1:60, ], times = d$times[1:60]) +
                 hmm_loglik_ct(c(0.5, 0.5), d$Q, np[61:120, ], times = d$times[1:60]),
               tolerance = 1e-12)
})

test_that("a gap of 2^31 time units or more is refused, not wrapped", {
  d <- small_data()
  np <- nodeprob_mvn(d$y, list(c(0, 0), c(4, 2)), list(diag(2), diag(2)))
  fitct <- fit_mvnhmm_ct(d$y, 2, times = d$times, nstart = 1)
  far <- d$times
  far[61:120] <- far[61:120] + 3e9
  msg <- paste("'times' has a gap of", format(far[61] - far[60], digits = 15),
               "between rows 60 and 61: gaps must be below 2^31 time units, since they",
               "are counted in whole steps; measure 'times' in larger units")
  calls <- list(
    quote(hmm_loglik(c(0.5, 0.5), d$gamma, np, times = far)),
    quote(hmm_loglik_ct(c(0.5, 0.5), d$Q, np, times = far)),
    quote(forward_backward_ct(c(0.5, 0.5), d$Q, np, times = far)))
  for (cl in calls) expect_plain_error(eval(cl), msg)
  # The fitter and the methods of a fit step over the real gaps: no wrap.
  expect_true(is.finite(fit_mvnhmm_ct(d$y, 2, times = far, nstart = 1)$loglik))
  expect_false(anyNA(predict(fitct, newdata = d$y, times = far)))
  # The largest whole gap, 2^31 - 1, still goes through (the exponential of
  # a rate matrix costs the same for any gap).
  edge <- c(0, 2^31 - 0.5)
  expect_true(is.finite(hmm_loglik_ct(c(0.5, 0.5), d$Q, np[1:2, ], times = edge)))
  expect_plain_error(hmm_loglik_ct(c(0.5, 0.5), d$Q, np[1:2, ], times = c(0, 2^31)),
                     paste("'times' has a gap of 2147483648 between rows 1 and 2: gaps must",
                           "be below 2^31 time units, since they are counted in whole",
                           "steps; measure 'times' in larger units"))
})

test_that("a row that no state can explain is named in a warning; the kernels stay silent", {
  d <- small_data()
  np <- nodeprob_mvn(d$y, list(c(0, 0), c(4, 2)), list(diag(2), diag(2)))
  np[17, ] <- 0
  warn <- function(arg) sprintf(paste("row 17 of '%s' has density zero under every state,",
                                      "so the forward recursion breaks down there and the",
                                      "results are NaN"), arg)
  delta <- c(0.5, 0.5)
  expect_warning(ll <- hmm_loglik(delta, d$gamma, np), warn("nodeprob"), fixed = TRUE)
  expect_true(is.nan(ll))
  expect_warning(fb <- forward_backward(delta, d$gamma, np), warn("nodeprob"), fixed = TRUE)
  expect_true(is.nan(fb$loglik))
  expect_warning(hmm_loglik_ct(delta, d$Q, np, times = d$times), warn("nodeprob"),
                 fixed = TRUE)
  expect_warning(forward_backward_ct(delta, d$Q, np, times = d$times), warn("nodeprob"),
                 fixed = TRUE)
  # The entry points themselves return NaN without a word.
  expect_silent(raw <- qv("hmmllk", delta, d$gamma, np, numeric(0), 120, numeric(0), 0L))
  expect_true(is.nan(raw))

  # An outlier in new data: predict() works on the log scale, so its
  # posteriors stay finite and nothing needs saying.
  fit <- fit_mvnhmm(d$y, 2, nstart = 1)
  nd <- d$y
  nd[17, ] <- c(1e5, 1e5)
  fitct <- fit_mvnhmm_ct(d$y, 2, times = d$times, nstart = 1)
  for (p in list(quote(predict(fit, newdata = nd)),
                 quote(predict(fitct, newdata = nd, times = d$times)))) {
    expect_silent(post <- eval(p))
    expect_false(anyNA(post))
    expect_equal(rowSums(post), rep(1, nrow(nd)), tolerance = 1e-12)
  }
})

test_that("the data of a fit get clear messages instead of failures deep inside", {
  d <- small_data()
  y <- d$y
  tt <- d$times
  cases <- list(
    list(quote(fit_mvnhmm(y * 1e200, 2)), paste(
      "'y' has entries as large as", paste0(format(max(abs(y * 1e200)), digits = 3), ","),
      "whose squares overflow in the covariance computations; rescale it")),
    list(quote(fit_mvnhmm(y, 2, x = cbind(y[, 1] * 1e200))), paste(
      "'x' has entries as large as", paste0(format(max(abs(y[, 1] * 1e200)), digits = 3), ","),
      "whose squares overflow in the covariance computations; rescale it")),
    list(quote(fit_mvnhmm(y[, 0], 2)),
         "'y' must be a numeric matrix with at least one row and one column"),
    list(quote(fit_mvnhsmm(y[0, ], 2, aggsize = c(2, 2))),
         "'y' must be a numeric matrix with at least one row and one column"),
    list(quote(fit_mvnhmm(y[1, , drop = FALSE], 1)),
         "'y' must have at least 3 rows for m = 1 and ncol(y) = 2 (ncol(y) + 1 per state), not 1"),
    list(quote(fit_mvnhmm_ct(y[1:5, ], 2, times = 1:5)),
         "'y' must have at least 6 rows for m = 2 and ncol(y) = 2 (ncol(y) + 1 per state), not 5"),
    list(quote(fit_mvnhsmm(y[1:5, ], 2, aggsize = c(2, 2))),
         "'y' must have at least 6 rows for m = 2 and ncol(y) = 2 (ncol(y) + 1 per state), not 5"),
    list(quote(fit_mvnhmm(y, TRUE)), "'m' must be a whole number of at least 1"),
    list(quote(fit_mvnhmm_ct(y, TRUE, times = tt)), "'m' must be a whole number of at least 1"),
    list(quote(fit_mvnhmm(y, 2, maxit = TRUE)), "'maxit' must be a whole number of at least 1"),
    list(quote(rmvnhmm(TRUE, 1, matrix(1), list(0), list(matrix(1)))),
         "'n' must be a whole number of at least 1"))
  for (cs in cases) expect_plain_error(eval(cs[[1]]), cs[[2]])
})

test_that("time series are taken as the matrix of their values", {
  d <- small_data()
  set.seed(4)
  plain <- fit_mvnhmm(d$y, 2, nstart = 1)
  set.seed(4)
  from_ts <- fit_mvnhmm(ts(d$y, start = 2000, frequency = 12), 2, nstart = 1)
  expect_identical(from_ts$loglik, plain$loglik)
  # The values are those of the matrix; the result is a series over the same time.
  from_new <- predict(plain, newdata = ts(d$y[1:30, ], start = 1990))
  expect_identical(stats::tsp(from_new), c(1990, 2019, 1))
  expect_identical(`attributes<-`(unclass(from_new), list(dim = c(30L, 2L))),
                   `attributes<-`(predict(plain, newdata = d$y[1:30, ]), list(dim = c(30L, 2L))))
  expect_identical(nodeprob_mvn(ts(d$y[, 1]), list(0, 4), list(matrix(1), matrix(1))),
                   nodeprob_mvn(d$y[, 1], list(0, 4), list(matrix(1), matrix(1))))
})
