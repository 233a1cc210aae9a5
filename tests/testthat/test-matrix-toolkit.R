# Reshaping, summation and integer powers.

test_that("vectorize lays a matrix out by rows or by columns", {
  A <- matrix(c(1, 2, 3, 4), 2, byrow = TRUE)
  expect_identical(qv("vectorize", A, 1L), matrix(c(1, 2, 3, 4)))
  expect_identical(qv("vectorize", A, 0L), matrix(c(1, 3, 2, 4)))
  expect_identical(qv("vectorize", A, -7L), matrix(c(1, 2, 3, 4)))
  B <- matrix(rnorm(35), 5)
  expect_identical(qv("vectorize", B, 1L), matrix(as.vector(t(B))))
  expect_identical(qv("vectorize", B, 0L), matrix(as.vector(B)))
  for (E in list(matrix(0, 0, 3), matrix(0, 3, 0)))
    expect_identical(dim(qv("vectorize", E, 1L)), c(0L, 1L))
})

test_that("colsum and rowsum sum in storage order, also for empty shapes", {
  A <- matrix(rnorm(42), 6)
  # R's colSums/rowSums accumulate in long double; a plain running sum is exact here
  run <- function(v) Reduce(`+`, v, accumulate = FALSE)
  expect_identical(qv("colsum", A), matrix(apply(A, 2, run)))
  expect_identical(qv("rowsum", A), matrix(apply(A, 1, run)))
  # running sum from the top row down: 1e16 + 1 - 1e16 is 0 in doubles
  expect_identical(qv("colsum", matrix(c(1e16, 1, -1e16), 3)), matrix(0))
  expect_identical(qv("colsum", matrix(0, 0, 3)), matrix(c(0, 0, 0)))
  expect_identical(qv("rowsum", matrix(0, 3, 0)), matrix(c(0, 0, 0)))
  expect_identical(dim(qv("colsum", matrix(0, 3, 0))), c(0L, 1L))
})

test_that("subsetmatrix cuts inclusive 0-based blocks with truncated indices", {
  A <- matrix(as.double(1:30), 5)
  cases <- list(
    list(c(1, 2), c(0, 0), A[2:3, 1, drop = FALSE]),
    list(c(0.5, 2.7), c(1, 3), A[1:3, 2:4]),          # trunc(3.2) = 3 rows from 0, 1, 2
    list(c(0, 4, 99), c(5, 5), A[, 6, drop = FALSE]),   # extra elements ignored
    list(c(3, 2), c(0, 5), A[0, ]),                     # last one below first: empty
    list(c(0, 4), c(2, 1), A[, 0])
  )
  for (cs in cases) expect_identical(qv("subsetmatrix", A, cs[[1]], cs[[2]]), cs[[3]])
})

test_that("subsetmatrix errors", {
  A <- diag(3)
  oob <- "Mat::operator(): index out of bounds"
  expect_matrix_error(qv("subsetmatrix", A, 1, c(0, 1)), oob)
  expect_matrix_error(qv("subsetmatrix", A, c(0, 1), numeric(0)), oob)
  expect_matrix_error(qv("subsetmatrix", A, c(1, 3), c(0, 0)), oob)
  expect_matrix_error(qv("subsetmatrix", A, c(-1, 1), c(0, 0)), oob)
  expect_matrix_error(qv("subsetmatrix", A, c(0, 0), c(2, 3)), oob)
  # trunc(-0.5) and trunc(0.5) are both row 0: two rows, both inside
  expect_identical(qv("subsetmatrix", A, c(-0.5, 0.5), c(0, 0)), matrix(c(1, 1)))
  msg <- "subsetmatrix(): the last index of 'rows' or 'cols' is more than one below the first"
  expect_plain_error(qv("subsetmatrix", A, c(2, 0), c(0, 0)), msg)
  expect_plain_error(qv("subsetmatrix", A, c(0, 0), c(2, -1)), msg)
  expect_plain_error(qv("subsetmatrix", A, c(NaN, 0), c(0, 0)), msg)
})

test_that("matrixsum is the Frobenius inner product", {
  A <- matrix(rnorm(30), 5); B <- matrix(rnorm(30), 5)
  expect_equal(qv("matrixsum", A, B), sum(A * B), tolerance = 1e-14)
  expect_equal(qv("matrixsum", A, A), sum(A^2), tolerance = 1e-14)
  expect_identical(qv("matrixsum", matrix(0, 0, 2), matrix(0, 0, 2)), 0)
  expect_matrix_error(qv("matrixsum", matrix(1, 2, 3), matrix(1, 3, 2)),
                      "element-wise multiplication: incompatible matrix dimensions: 2x3 and 3x2")
  expect_matrix_error(qv("matrixsum", matrix(1, 2, 3), matrix(1, 2, 2)),
                      "element-wise multiplication: incompatible matrix dimensions: 2x3 and 2x2")
})

test_that("matrixpower multiplies power - 1 times and returns A for powers below 2", {
  P <- matrix(c(0, 1, 1, 0), 2)
  expect_identical(qv("matrixpower", P, 2L), diag(2))
  expect_identical(qv("matrixpower", P, 3L), P)
  R <- matrix(c(0.9, 0.2, 0.1, 0.8, 0.3, 0.5, 0.1, 0.1, 0.6), 3) / 1.1
  ref <- R; for (k in 2:7) ref <- ref %*% R
  expect_equal(qv("matrixpower", R, 7L), ref, tolerance = 1e-14)
  N <- matrix(1:6, 2)
  for (k in c(0L, 1L, -5L)) expect_identical(qv("matrixpower", N, k), matrix(as.double(1:6), 2))
  expect_identical(dim(qv("matrixpower", matrix(0, 0, 0), 4L)), c(0L, 0L))
  expect_matrix_error(qv("matrixpower", N, 2L),
                      "matrix multiplication: incompatible matrix dimensions: 2x3 and 2x3")
})

test_that("matrixpower_squaring reaches any power in O(log power) products", {
  R <- matrix(c(0.9, 0.2, 0.1, 0.8, 0.3, 0.5, 0.1, 0.1, 0.6), 3) / 1.1
  A <- matrix(c(0.5, -0.3, 0.2, 0.4), 2)  # no transition matrix: not rescaled
  for (k in c(1, 2, 3, 7, 8, 31, 64, 100)) {
    expect_equal(qv("matrixpower_squaring", R, k), power_by_products(R, k), tolerance = 1e-13)
    expect_equal(qv("matrixpower_squaring", A, k), power_by_products(A, k), tolerance = 1e-13)
  }
  # Exact references: a shear, a permutation, and the limit of a chain, whose
  # rows the old route by products (1e9 of them) only approached to 1e-7.
  J <- matrix(c(1, 0, 1, 1), 2)
  P <- matrix(c(0, 1, 1, 0), 2)
  G <- matrix(c(0.9, 0.2, 0.1, 0.8), 2)
  lim <- matrix(c(2, 2, 1, 1) / 3, 2)
  cases <- list(
    list(J, 2^52 + 3, matrix(c(1, 0, 2^52 + 3, 1), 2)),
    list(P, 2^60, diag(2)), list(P, 2^40 + 1, P),
    list(G, 1e9, lim), list(G, 1e12, lim), list(G, 1e300, lim), list(G, 1.7e308, lim)
  )
  for (cs in cases) expect_equal(qv("matrixpower_squaring", cs[[1]], cs[[2]]), cs[[3]],
                                 tolerance = 1e-14, label = format(cs[[2]]))
  expect_identical(qv("matrixpower_squaring", R, 1), R)
  expect_identical(dim(qv("matrixpower_squaring", matrix(0, 0, 0), 1e10)), c(0L, 0L))
  expect_matrix_error(qv("matrixpower_squaring", matrix(1, 2, 3), 2),
                      "matrix multiplication: incompatible matrix dimensions: 2x3 and 2x3")
  for (p in c(0, 0.5, 2.5, -1, NaN, Inf))
    expect_error(qv("matrixpower_squaring", R, p), "'power' must be a whole number of at least 1",
                 fixed = TRUE)
})
