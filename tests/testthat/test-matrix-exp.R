# A generator whose off-diagonal rates spread over 2 * spread decades.
rate_matrix <- function(m, spread = 0) {
  Q <- matrix(rexp(m * m) * 10^runif(m * m, -spread, spread), m, m)
  diag(Q) <- 0
  diag(Q) <- -rowSums(Q)
  Q
}

# exp(Qt) of the chain 1 -> 2 at rate a, 2 -> 1 at rate b.
two_state_exp <- function(a, b, t) {
  s <- a + b
  e <- exp(-s * t)
  matrix(c(b + a * e, b - b * e, a - a * e, a + b * e) / s, 2, 2)
}

test_that("matrixexp agrees with expm::expm for generators over eight decades of ||Qt||", {
  # expm::expm's own error grows to about 1e-16 * ||Qt||; at 1e5 it is close to
  # 1e-11, and matrixexp is exact to a few ulps there, so 1e-11 absolute is what
  # the reference itself supports.
  tol <- 1e-11
  set.seed(101)
  cases <- expand.grid(norm = 10^(-3:5), m = c(2, 3, 4, 6, 9, 20), spread = c(0, 2))
  worst <- 0
  for (r in seq_len(nrow(cases))) {
    Q <- rate_matrix(cases$m[r], cases$spread[r])
    t <- cases$norm[r] / max(rowSums(abs(Q)))
    got <- qv("matrixexp", Q, t)
    expect_identical(dim(got), dim(Q))
    worst <- max(worst, abs(got - expm::expm(Q * t)))
  }
  expect_lt(worst, tol)
})

test_that("matrixexp stays accurate over long gaps with fast rates", {
  # Rates of hundreds per unit time over gaps of hundreds: ||Qt|| near 1e4..1e5,
  # where a coarse choice of the scaling exponent loses digits.
  set.seed(102)
  for (m in c(3, 5, 12)) {
    Q <- rate_matrix(m) * 300
    for (t in c(20, 150, 333.3)) {
      got <- qv("matrixexp", Q, t)
      expect_lt(max(abs(got - expm::expm(Q * t))), 1e-11)
      expect_true(all(got > -1e-15))
    }
  }
})

test_that("matrixexp matches the closed form of a two-state chain", {
  # The closed form is computed in double from the rates; matrixexp keeps the
  # squarings exact enough that the difference stays at a few ulps even for
  # ||Qt|| = 1e5, two orders below expm::expm's own error there.
  tol <- 5e-14
  # valgrind computes long double at double precision (set by tools/ci-valgrind.sh)
  skip_if(nzchar(Sys.getenv("QUORVAL_VALGRIND")), "no 80-bit long double under valgrind")
  set.seed(103)
  worst <- 0
  for (nrm in 10^seq(-3, 5, by = 0.5)) {
    for (k in 1:10) {
      a <- 10^runif(1, -2, 2)
      b <- 10^runif(1, -2, 2)
      t <- nrm / (2 * max(a, b))
      Q <- matrix(c(-a, b, a, -b), 2, 2)
      worst <- max(worst, abs(qv("matrixexp", Q, t) - two_state_exp(a, b, t)))
    }
  }
  expect_lt(worst, tol)
})

test_that("matrixexp handles matrices that are no generators, and negative t", {
  set.seed(104)
  for (m in c(1, 2, 5, 8, 17, 19)) {
    A <- matrix(rnorm(m * m), m, m)
    for (t in c(-2.5, 0.3, 3)) {
      ref <- expm::expm(A * t)
      # relative to the largest entry: these exponentials grow like e^(||A|| t)
      expect_lt(max(abs(qv("matrixexp", A, t) - ref)) / max(abs(ref)), 1e-13)
    }
  }
})

test_that("matrixexp edge cases: t = 0, zero Q, 0 x 0, integer input, argument untouched", {
  Q <- rate_matrix(5)
  expect_identical(qv("matrixexp", Q, 0), diag(5))
  expect_identical(qv("matrixexp", matrix(0, 4, 4), 1e6), diag(4))
  expect_identical(dim(qv("matrixexp", matrix(0, 0, 0), 2)), c(0L, 0L))
  Qi <- matrix(c(-1L, 2L, 1L, -2L), 2, 2)
  expect_equal(qv("matrixexp", Qi, 0.4), expm::expm(Qi * 0.4), tolerance = 1e-14)
  copy <- Q + 0
  qv("matrixexp", Q, 2)
  expect_identical(Q, copy)
})

test_that("matrixexp rejects non-square and non-finite input", {
  expect_matrix_error(qv("matrixexp", matrix(1, 2, 3), 1),
                      "expmat(): given matrix must be square sized", "std::logic_error")
  # the shape is checked before the entries
  expect_matrix_error(qv("matrixexp", matrix(NaN, 3, 2), 1),
                      "expmat(): given matrix must be square sized")
  ill <- "expmat(): given matrix appears ill-conditioned"
  Q <- rate_matrix(4)
  bad <- list(
    nan_entry = replace(Q, 6, NaN),
    inf_entry = replace(Q, 3, Inf),
    inf_diagonal = diag(c(1, Inf, 2)),
    nan_diagonal = diag(c(NaN, 1))
  )
  for (nm in names(bad))
    expect_matrix_error(qv("matrixexp", bad[[nm]], 1), ill, "std::runtime_error")
  # non-finite t, Inf * 0, and a product Q * t that overflows
  expect_matrix_error(qv("matrixexp", Q, Inf), ill)
  expect_matrix_error(qv("matrixexp", Q, NaN), ill)
  expect_matrix_error(qv("matrixexp", diag(c(-Inf, 1)), 0), ill)
  expect_matrix_error(qv("matrixexp", Q * 1e300, 1e300), ill)
})

test_that("matrixintegral agrees with expm::expmFrechet", {
  # The integral is the Frechet derivative of exp at Qt in direction t E_ij.
  # Relative to its largest entry; expmFrechet is accurate to about 1e-13 here.
  tol <- 1e-12
  set.seed(105)
  worst <- 0
  for (nrm in 10^(-3:3)) {
    for (m in c(1, 2, 3, 5, 8)) {
      Q <- rate_matrix(m, 1)
      t <- nrm / max(1e-300, max(rowSums(abs(Q))))
      if (m == 1) t <- nrm
      i <- sample(m, 1) - 1L
      j <- sample(m, 1) - 1L
      E <- matrix(0, m, m)
      E[i + 1, j + 1] <- 1
      ref <- expm::expmFrechet(Q * t, t * E)$Lexpm
      got <- qv("matrixintegral", Q, t, i, j)
      expect_identical(dim(got), as.integer(c(m, m)))
      worst <- max(worst, max(abs(got - ref)) / max(abs(ref)))
    }
  }
  expect_lt(worst, tol)
})

test_that("matrixintegral edge cases", {
  set.seed(106)
  Q <- rate_matrix(4)
  expect_identical(qv("matrixintegral", Q, 0, 1L, 2L), matrix(0, 4, 4))
  zero <- qv("matrixintegral", matrix(0, 3, 3), 2.5, 2L, 0L)
  expect_equal(zero, replace(matrix(0, 3, 3), 3, 2.5), tolerance = 1e-15)
  expect_equal(qv("matrixintegral", matrix(-0.7, 1, 1), 3, 0L, 0L),
               matrix(3 * exp(-2.1)), tolerance = 1e-14)
  # extra rows of Q are ignored
  tall <- rbind(Q, c(9, 9, 9, 9))
  expect_identical(qv("matrixintegral", tall, 0.8, 0L, 3L),
                   qv("matrixintegral", Q, 0.8, 0L, 3L))
})

test_that("matrixintegral checks its index against the 2m x 2m block matrix", {
  set.seed(107)
  m <- 3
  Q <- rate_matrix(m)
  t <- 0.6
  # top-right block of exp(t C) with the 1 written at C[i + 1, m + j + 1]
  block <- function(i, j) {
    C <- matrix(0, 2 * m, 2 * m)
    C[1:m, 1:m] <- Q
    C[m + 1:m, m + 1:m] <- Q
    C[i + 1, m + j + 1] <- 1
    expm::expm(C * t)[1:m, m + 1:m]
  }
  for (ij in list(c(4L, 1L), c(5L, 2L), c(0L, -3L), c(2L, -1L), c(4L, -2L))) {
    expect_equal(qv("matrixintegral", Q, t, ij[1], ij[2]), block(ij[1], ij[2]),
                 tolerance = 1e-13)
  }
  oob <- "Mat::operator(): index out of bounds"
  for (ij in list(c(-1L, 0L), c(6L, 0L), c(0L, -4L), c(0L, 3L), c(.Machine$integer.max, 0L)))
    expect_matrix_error(qv("matrixintegral", Q, t, ij[1], ij[2]), oob, "std::logic_error")
  expect_matrix_error(qv("matrixintegral", Q[1:2, ], t, 0L, 0L), oob)
  expect_matrix_error(qv("matrixintegral", matrix(0, 2, 0), t, 0L, 0L), oob)
  expect_matrix_error(qv("matrixintegral", matrix(0, 0, 0), t, 0L, 0L), oob)
  # the exponential's own failures pass through
  expect_matrix_error(qv("matrixintegral", replace(Q, 2, NaN), t, 0L, 0L),
                      "expmat(): given matrix appears ill-conditioned")
})

test_that("matrixexp of a rate matrix keeps its rows on the simplex over any interval", {
  # Each squaring doubles the drift of the row sums; past about 2^16 of them
  # the old result lost digits (1e-7 at ||Qt|| = 1e12) and then everything
  # (rows of 0.22/0.11 at 1e20, 0 or Inf beyond). References: the closed form
  # of two states, and the stationary rows once the transient part is gone.
  lim <- function(Q) {
    s <- qr.solve(rbind(t(Q), 1), c(rep(0, nrow(Q)), 1))
    matrix(s, nrow(Q), nrow(Q), byrow = TRUE)
  }
  set.seed(106)
  Q3 <- rate_matrix(3)  # rows summing to 0 only up to rounding
  Q20 <- rate_matrix(20, 1)  # the double-precision path
  absorbing <- matrix(c(-1, 0, 0, 1, -2, 0, 0, 2, 0), 3)
  cases <- list(
    list(Q = matrix(c(-1, 2, 1, -2), 2), t = 10^c(5.5, 6, 8, 12, 16, 20, 50, 300),
         ref = function(t) two_state_exp(1, 2, t)),
    list(Q = matrix(c(-3e-4, 5e2, 3e-4, -5e2), 2), t = 10^c(3, 4, 6, 8, 10),
         ref = function(t) two_state_exp(3e-4, 5e2, t)),
    list(Q = Q3, t = 10^c(6, 12, 20, 100), ref = function(t) lim(Q3)),
    list(Q = Q20, t = 10^c(8, 20, 200), ref = function(t) lim(Q20)),
    list(Q = absorbing, t = c(1e7, 1e30), ref = function(t) matrix(c(0, 0, 0, 0, 0, 0, 1, 1, 1), 3))
  )
  for (cs in cases) for (t in cs$t) {
    got <- qv("matrixexp", cs$Q, t)
    expect_lt(max(abs(got - cs$ref(t))), 1e-12, label = sprintf("m = %d, t = %g", nrow(cs$Q), t))
    expect_true(all(got >= 0))
  }
  # Not a rate matrix: the plain algorithm, which follows the growth.
  expect_equal(qv("matrixexp", diag(c(-1, 1e-6)), 1e7), diag(c(0, exp(10))), tolerance = 1e-12)
})
