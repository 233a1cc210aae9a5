# Methods of fitted objects: new data matched to the fitted columns by name,
# and damaged objects refused with the name of the broken component.

methods_data <- function(n = 120, seed = 1) {
  set.seed(seed)
  g <- matrix(c(0.9, 0.1, 0.1, 0.9), 2)
  sim <- rmvnhmm(n, c(0.5, 0.5), g, list(c(0, 0), c(4, 2)), list(diag(2), diag(2)))
  y <- sim$series
  colnames(y) <- c("temp", "wind")
  y
}

test_that("predict() matches the columns of newdata (and x) by name", {
  y <- methods_data()
  fit <- fit_mvnhmm(y, 2, nstart = 1)
  ref <- predict(fit, newdata = y)
  swapped <- y[, c("wind", "temp")]
  expect_identical(predict(fit, newdata = swapped), ref)
  expect_identical(predict(fit, newdata = as.data.frame(swapped)), ref)
  expect_identical(predict(fit, newdata = swapped, type = "viterbi"),
                   predict(fit, newdata = y, type = "viterbi"))
  # Without names the columns are taken in order.
  expect_identical(predict(fit, newdata = unname(y)), ref)
  expect_plain_error(predict(fit, newdata = `colnames<-`(y, c("temp", "rain"))),
    "the columns of 'newdata' (temp, rain) must be those of the fitted data (temp, wind)")

  x <- cbind(a = seq(-1, 1, length.out = 120), b = rep(0:1, 60))
  fitx <- fit_mvnhmm(y, 2, x = x, nstart = 1)
  expect_identical(predict(fitx, newdata = y, x = x[, c("b", "a")]),
                   predict(fitx, newdata = y, x = x))
  expect_plain_error(predict(fitx, newdata = y, x = `colnames<-`(x, c("a", "c"))),
    "the columns of 'x' (a, c) must be those of the fitted data (a, b)")

  times <- seq_len(120)
  fitct <- fit_mvnhmm_ct(y, 2, times = times, nstart = 1)
  expect_identical(predict(fitct, newdata = swapped, times = times),
                   predict(fitct, newdata = y, times = times))
  fith <- fit_mvnhsmm(y, 2, aggsize = c(2, 2), nstart = 1)
  expect_identical(predict(fith, newdata = swapped), predict(fith, newdata = y))
})

test_that("methods check the components they use", {
  y <- methods_data()
  fit <- fit_mvnhmm(y, 2, nstart = 1)
  fitct <- fit_mvnhmm_ct(y, 2, times = seq_len(120), nstart = 1)
  fith <- fit_mvnhsmm(y, 2, aggsize = c(2, 2), nstart = 1)
  broken <- function(f, field, value) {
    if (is.null(value)) f[field] <- list(NULL) else f[[field]] <- value
    f
  }
  bad <- function(arg, field, what)
    sprintf("'%s' is not a valid fitted model: its component '%s' must be %s", arg, field, what)
  tm <- "a 2 x 2 transition matrix (non-negative rows summing to 1)"
  pv <- "a probability vector of length 2 (non-negative, summing to 1)"
  post <- "a 120 x 2 matrix of state probabilities"
  cases <- list(
    list(broken(fit, "gamma", NULL), function(f) predict(f, newdata = y), "object", "gamma", tm),
    list(broken(fit, "gamma", NULL), function(f) simulate(f, n = 5), "object", "gamma", tm),
    list(broken(fit, "gamma", NULL), function(f) summary(f), "object", "gamma", tm),
    list(broken(fit, "posterior", NULL), function(f) predict(f), "object", "posterior", post),
    list(broken(fit, "posterior", NULL), function(f) summary(f), "object", "posterior", post),
    list(broken(fit, "posterior", fit$posterior[-1, ]), function(f) plot(f, type = "posterior"),
         "x", "posterior", post),
    list(broken(fit, "y", NULL), function(f) print(f), "x", "y",
         "a numeric matrix with at least one row and one column"),
    list(broken(fit, "y", NULL), function(f) predict(f, newdata = y), "object", "y",
         "a numeric matrix with at least one row and one column"),
    list(broken(fit, "delta", c(1.5, -0.5)), function(f) summary(f), "object", "delta", pv),
    list(broken(fit, "delta", c(1.5, -0.5)), function(f) predict(f, newdata = y), "object",
         "delta", pv),
    list(broken(fit, "loglik", NULL), function(f) AIC(f), "object", "loglik", "a single number"),
    list(broken(fit, "df", -1), function(f) BIC(f), "object", "df",
         "a whole number of at least 0"),
    list(broken(fit, "nobs", "many"), function(f) nobs(f), "object", "nobs",
         "a whole number of at least 1"),
    list(broken(fit, "m", TRUE), function(f) print(f), "x", "m", "a whole number of at least 1"),
    list(broken(fit, "sigma", list(diag(2))), function(f) predict(f, newdata = y), "object",
         "sigma", "a list of 2 symmetric positive definite 2 x 2 matrices"),
    list(broken(fitct, "Q", NULL), function(f) summary(f), "object", "Q",
         "a 2 x 2 rate matrix (non-negative off the diagonal, rows summing to 0)"),
    list(broken(fitct, "times", NULL), function(f) simulate(f), "object", "times",
         "a numeric vector of 120 finite observation times"),
    list(broken(fitct, "posterior", NULL), function(f) predict(f), "object", "posterior", post),
    list(broken(fith, "omega", NULL), function(f) predict(f, type = "viterbi"), "object",
         "omega", "a 2 x 2 switching matrix (off the diagonal, rows of probabilities summing to 1)"),
    list(broken(fith, "aggsize", c(2, 0)), function(f) simulate(f, n = 5), "object", "aggsize",
         "2 whole numbers of at least 1, one per state"),
    list(broken(fith, "dwellprob", NULL), function(f) print(f), "x", "dwellprob",
         "a matrix of dwell-time probabilities with 2 rows, the first aggsize[i] of row i summing to at most 1"))
  for (cs in cases)
    expect_plain_error(cs[[2]](cs[[1]]), bad(cs[[3]], cs[[4]], cs[[5]]))
  expect_plain_error(summary.qvhmm(list(1)),
                     "'object' must be a fitted model (a list of class \"qvhmm\")")
  # Sound objects pass every method.
  for (f in list(fit, fitct, fith)) {
    expect_output(print(summary(f)))
    expect_true(is.finite(AIC(f)))
  }
})
