# Label sampler and multivariate normal generator, rebuilt from R's stream.

# products with the Cholesky factor may round differently from R's %*%
tol_draws <- 1e-12

test_that("rmultinomial takes one uniform per label, first category with u < cum", {
  cases <- list(
    list(40L, 3L, c(0.2, 0.3, 0.5), c(10, 20, 30)),
    list(25L, 2L, c(0, 1), c(1, 2)),                    # probability 0 never drawn
    list(30L, 3L, c(0.6, 0.6, 0.1), 1:3),                # sums above 1: state 3 never drawn
    list(20L, 2L, c(0.5, 0.5, 99), c(1, 2)),             # only the first k take part
    list(0L, 2L, c(0.5, 0.5), numeric(0))
  )
  for (cs in cases) {
    set.seed(11); got <- do.call(qv, c("rmultinomial", cs)); after <- runif(1)
    set.seed(11); want <- do.call(ref_rmultinomial, cs); want_after <- runif(1)
    expect_identical(got, matrix(as.double(want), ncol = 1))
    expect_identical(after, want_after)
  }
})

test_that("rmultinomial: an unselected draw holds NA and costs no extra uniform", {
  set.seed(5); got <- qv("rmultinomial", 50L, 2L, c(0.2, 0.3), c(1, 2))
  set.seed(5); u <- runif(50)
  expect_identical(is.na(got[, 1]), u >= 0.5)
  expect_identical(got[u < 0.2, 1], rep(1, sum(u < 0.2)))
})

test_that("rmultinomial errors, and the uniforms drawn before one stay consumed", {
  oob <- "Mat::operator(): index out of bounds"
  for (args in list(list(3L, 0L, c(0.5, 0.5), 1:2), list(0L, 1L, numeric(0), 1),
                    list(3L, 3L, c(0.5, 0.5), 1:3))) {
    set.seed(2); s0 <- .Random.seed
    expect_matrix_error(do.call(qv, c("rmultinomial", args)), oob)
    expect_identical(.Random.seed, s0)
  }
  # labels has no element for category 1: fails at the first draw that selects it
  set.seed(9); u <- runif(20); first <- which(u >= 0.5)[1]
  set.seed(9)
  expect_matrix_error(qv("rmultinomial", 20L, 2L, c(0.5, 0.5), 7), oob)
  after <- runif(1)
  set.seed(9); runif(first); expect_identical(after, runif(1))
  expect_plain_error(qv("rmultinomial", -1L, 2L, c(0.5, 0.5), 1:2), "'n' must not be negative")
  expect_plain_error(qv("rmultinomial", 1L, -2L, c(0.5, 0.5), 1:2), "'k' must not be negative")
})

test_that("mvrnorm reproduces the polar recipe, pairs then the odd last value", {
  S3 <- matrix(c(2, 0.3, 0.1, 0.3, 1, -0.2, 0.1, -0.2, 0.5), 3)
  cases <- list(
    list(1L, c(0, 0), diag(2)),
    list(1L, c(1, -1, 2), S3),
    list(3L, 5, matrix(4)),
    list(17L, c(1, 2, 3), S3),
    list(0L, c(0, 0), diag(2))
  )
  for (cs in cases) {
    set.seed(21); got <- do.call(qv, c("mvrnorm", cs)); after <- runif(1)
    set.seed(21); want <- do.call(ref_mvrnorm, cs); want_after <- runif(1)
    expect_equal(got, want, tolerance = tol_draws)
    expect_identical(dim(got), c(cs[[1]], ncol(cs[[3]])))
    expect_identical(after, want_after)
  }
  # identity covariance, zero mean: exactly the normals
  set.seed(4); z <- qv("mvrnorm", 6L, c(0, 0, 0), diag(3))
  set.seed(4); expect_identical(z, polar_normals(6, 3))
  # only the mean changes: the same draws, shifted
  set.seed(4); z2 <- qv("mvrnorm", 6L, c(1, 2, 3), diag(3))
  expect_equal(z2 - z, matrix(c(1, 2, 3), 6, 3, byrow = TRUE), tolerance = 1e-14)
  # only the upper triangle of sigma is read
  L <- S3; L[lower.tri(L)] <- 99
  set.seed(8); a <- qv("mvrnorm", 5L, c(0, 0, 0), L)
  set.seed(8); b <- qv("mvrnorm", 5L, c(0, 0, 0), S3)
  expect_identical(a, b)
})

test_that("mvrnorm errors come after the draws, which stay consumed", {
  cases <- list(
    list(list(2L, c(0, 0), matrix(1, 2, 3)), "chol(): given matrix must be square sized", 2, 3),
    list(list(2L, c(0, 0), matrix(c(1, 2, 2, 1), 2)), "chol(): decomposition failed", 2, 2),
    list(list(1L, c(0, 0, 0), diag(2)),
         "addition: incompatible matrix dimensions: 1x3 and 1x2", 1, 2),
    list(list(0L, c(0, 0, 0), diag(2)),
         "addition: incompatible matrix dimensions: 0x3 and 0x2", 0, 2)
  )
  for (cs in cases) {
    set.seed(13)
    expect_matrix_error(do.call(qv, c("mvrnorm", cs[[1]])), cs[[2]])
    after <- runif(1)
    set.seed(13); polar_normals(cs[[3]], cs[[4]]); expect_identical(after, runif(1))
  }
  expect_plain_error(qv("mvrnorm", -1L, 0, matrix(1)), "'n' must not be negative")
})
