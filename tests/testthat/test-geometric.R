test_that("dgeometric is R's dgeom shifted onto 1, 2, 3, ...", {
  expect_identical(qv("dgeometric", 1L, 0.3, FALSE), 0.3)
  expect_equal(qv("dgeometric", 3L, 0.3, FALSE), 0.147, tolerance = 1e-15)
  expect_equal(qv("dgeometric", 3L, 0.3, TRUE), log(0.147), tolerance = 1e-15)
  cases <- expand.grid(dwell = c(-2L, 0L, 1L, 2L, 7L, 40L), p = c(0.01, 0.3, 1),
                       logd = c(FALSE, TRUE))
  for (r in seq_len(nrow(cases))) {
    with(cases[r, ], expect_identical(qv("dgeometric", dwell, p, logd),
                                      dgeom(dwell - 1L, p, log = logd)))
  }
  # a double dwell is truncated toward zero on the way in
  expect_identical(qv("dgeometric", 3.9, 0.3, FALSE), dgeom(2, 0.3))
  # outside (0, 1] R's own answer, NaN
  expect_identical(qv("dgeometric", 2L, 1.5, FALSE), suppressWarnings(dgeom(1, 1.5)))
})

test_that("dgeometric returns NA for an integer NA dwell", {
  expect_identical(qv("dgeometric", NA_integer_, 0.3, FALSE), NA_real_)
  expect_identical(qv("dgeometric", NA_real_, 0.3, TRUE), NA_real_)
  # the smallest integer R can pass is one above INT_MIN: no overflow there
  low <- -.Machine$integer.max
  expect_identical(qv("dgeometric", low, 0.3, FALSE), dgeom(low - 1, 0.3))
})

test_that("rgeometric draws rpois(1, rexp(1) * lambda) + 1 per position from R's stream", {
  for (p in c(0.02, 0.35, 0.9, 1)) {
    n <- 40L
    set.seed(301)
    got <- qv("rgeometric", n, p)
    after <- .Random.seed
    set.seed(301)
    lambda <- (1 - p) / p
    ref <- vapply(seq_len(n), function(i) rpois(1, rexp(1) * lambda) + 1, numeric(1))
    expect_identical(got, matrix(as.numeric(ref), n, 1))
    # the generator ends where the reference left it
    expect_identical(after, .Random.seed)
  }
  # leaveprob 1: all ones, yet one exponential draw per position
  set.seed(302)
  ones <- qv("rgeometric", 5L, 1)
  expect_identical(ones, matrix(1, 5, 1))
  after <- .Random.seed
  set.seed(302)
  rexp(5)
  expect_identical(after, .Random.seed)
})

test_that("rgeometric draws are whole numbers of at least 1 with mean 1 / leaveprob", {
  set.seed(303)
  x <- qv("rgeometric", 20000L, 0.25)
  expect_true(all(x >= 1 & x == round(x)))
  # sd of the mean: sqrt((1 - p) / p^2 / n) = 0.024; allow 5 of them
  expect_lt(abs(mean(x) - 4), 0.12)
})

test_that("rgeometric with an invalid leaveprob gives NaN and draws nothing", {
  for (p in c(0, 1.5, -0.2, NaN, Inf, -Inf, NA)) {
    set.seed(304)
    before <- .Random.seed
    x <- qv("rgeometric", 30L, p)
    expect_identical(.Random.seed, before)
    expect_identical(dim(x), c(30L, 1L))
    expect_true(all(is.nan(x)))
  }
})

test_that("rgeometric with n = 0 and negative n", {
  expect_identical(dim(qv("rgeometric", 0L, 0.4)), c(0L, 1L))
  set.seed(305)
  before <- .Random.seed
  expect_plain_error(qv("rgeometric", -1L, 0.4), "'n' must not be negative")
  expect_plain_error(qv("rgeometric", -3L, 2), "'n' must not be negative")
  expect_identical(.Random.seed, before)
})
