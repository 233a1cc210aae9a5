# A random positive definite matrix of order d, well conditioned enough that
# two Cholesky routes agree to near machine precision.
random_sigma <- function(d) {
  A <- matrix(rnorm(d * d), d)
  crossprod(A) + diag(d)
}

# Two routes through a Cholesky factor of a condition number below ~1e3 agree
# to ~1e-13 in the log-density; 1e-10 leaves room for the largest quadratic
# forms of the fixtures without hiding a wrong cell.
tol_ref <- 1e-10

test_that("mvdnorm agrees with mvtnorm::dmvnorm, densities and logs", {
  set.seed(11)
  for (nd in list(c(1, 1), c(7, 3), c(40, 5), c(25, 12))) {
    n <- nd[1]; d <- nd[2]
    y <- matrix(rnorm(n * d, sd = 2), n, d)
    mu <- rnorm(d)
    S <- random_sigma(d)
    for (logd in c(FALSE, TRUE)) {
      got <- qv("mvdnorm", y, mu, S, logd)
      ref <- mvtnorm::dmvnorm(y, mu, S, log = logd)
      expect_identical(dim(got), c(as.integer(n), 1L))
      err <- if (logd) max(abs(got - ref)) else max(abs(got / ref - 1))
      expect_lt(err, tol_ref, label = sprintf("n=%d d=%d log=%s", n, d, logd))
    }
  }
})

test_that("mvdnorm: d = 1 is the univariate normal, identity gives the plain formula", {
  set.seed(12)
  y <- matrix(rnorm(20, sd = 3), 20, 1)
  expect_lt(max(abs(qv("mvdnorm", y, 0.5, matrix(2.5), FALSE)[, 1] /
                      dnorm(y[, 1], 0.5, sqrt(2.5)) - 1)), tol_ref)
  y <- matrix(rnorm(24), 6, 4)
  # With rooti the identity, the quadratic form is the plain sum of squares.
  expect_equal(qv("mvdnorm", y, rep(0, 4), diag(4), TRUE)[, 1],
               -(4 / 2) * 1.8378770664093453 - 0.5 * rowSums(y^2),
               tolerance = 1e-15)
})

# Nothing on R's error console either, where the matrix library's warnings go.
expect_quiet <- function(expr) {
  console <- capture.output(value <- expect_silent(expr), type = "message")
  expect_identical(console, character(0))
  invisible(value)
}

test_that("mvdnorm reads only the upper triangle of sigma, silently", {
  set.seed(13)
  y <- matrix(rnorm(30), 10, 3)
  S <- random_sigma(3)
  skew <- S
  skew[lower.tri(skew)] <- c(100, -7, 1e6)
  got <- expect_quiet(qv("mvdnorm", y, c(1, 0, -1), skew, FALSE))
  expect_identical(got, qv("mvdnorm", y, c(1, 0, -1), S, FALSE))
  # A lower triangle that alone would make the matrix indefinite changes nothing.
  skew[lower.tri(skew)] <- -1e3
  expect_identical(qv("mvdnorm", y, c(1, 0, -1), skew, TRUE),
                   qv("mvdnorm", y, c(1, 0, -1), S, TRUE))
})

test_that("mvdnorm: far rows underflow to 0 while the log stays finite", {
  y <- rbind(c(0, 0), c(60, -60), c(1e3, 0))
  dens <- qv("mvdnorm", y, c(0, 0), diag(2), FALSE)[, 1]
  logs <- qv("mvdnorm", y, c(0, 0), diag(2), TRUE)[, 1]
  expect_identical(dens[2:3], c(0, 0))
  expect_equal(logs, -1.8378770664093453 - 0.5 * rowSums(y^2), tolerance = 1e-15)
})

test_that("mvdnorm: d = 0 gives density 1 for every row", {
  y <- matrix(numeric(0), 4, 0)
  expect_identical(qv("mvdnorm", y, numeric(0), matrix(numeric(0), 0, 0), TRUE),
                   matrix(0, 4, 1))
  expect_identical(qv("mvdnorm", y, numeric(0), matrix(numeric(0), 0, 0), FALSE),
                   matrix(1, 4, 1))
})

test_that("mvdnorm raises its failures in order, the first that applies winning", {
  y <- matrix(c(0.1, -0.3, 0.7, 1.2, 0.4, -0.2), 2, 3)
  not_pd <- matrix(c(1, 2, 0, 2, 1, 0, 0, 0, 1), 3)
  cases <- list(
    # later faults present as well: a wrong mean length and a wrong order
    list(list(y, c(0, 0), matrix(1, 2, 3)), "chol(): given matrix must be square sized"),
    list(list(y, c(0, 0), not_pd), "chol(): decomposition failed"),
    list(list(y, c(0, 0), diag(2)), "subtraction: incompatible matrix dimensions: 1x3 and 1x2"),
    list(list(y, c(0, 0, 0), diag(2)),
         "matrix multiplication: incompatible matrix dimensions: 2x2 and 3x1"),
    list(list(y, numeric(0), matrix(numeric(0), 0, 0)),
         "subtraction: incompatible matrix dimensions: 1x3 and 1x0"))
  for (case in cases) {
    for (logd in c(FALSE, TRUE))
      expect_matrix_error(do.call(qv, c("mvdnorm", case[[1]], logd)), case[[2]])
  }
})

test_that("mvdnorm with no rows still factorises sigma but checks no shapes", {
  y0 <- matrix(numeric(0), 0, 3)
  expect_matrix_error(qv("mvdnorm", y0, c(0, 0, 0), matrix(1, 3, 2), FALSE),
                      "chol(): given matrix must be square sized")
  expect_matrix_error(qv("mvdnorm", y0, c(0, 0, 0), -diag(3), FALSE),
                      "chol(): decomposition failed")
  expect_identical(qv("mvdnorm", y0, c(0, 0), diag(2), FALSE), matrix(0, 0, 1))
})
