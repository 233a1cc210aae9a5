# Two stacked series (lengths 3 and 4) of a 3-state chain with rate matrix Q.
set.seed(23)
m <- 3
delta <- c(0.2, 0.5, 0.3)
Q <- matrix(runif(9, 0.05, 0.6), m)
diag(Q) <- 0
diag(Q) <- -rowSums(Q)
P <- matrix(rexp(21), 7, m)
ntimes <- c(3, 4)
# Gaps 2.7 -> 2 and 0.5 -> 0 (the identity) in the first series; 3, 1 and
# 0.9 -> 0 in the second.
times <- c(0, 2.7, 3.2, 5, 8, 9, 9.9)
none <- numeric(0)

steps_of <- function(times, ntimes) {
  ends <- cumsum(ntimes)
  lapply(seq_along(ntimes), function(k) {
    rows <- (ends[k] - ntimes[k] + 1):ends[k]
    lapply(trunc(diff(times[rows])), function(d) expm::expm(Q * d))
  })
}

test_that("hmmllk_cont and fb_cont agree with sums over all state paths", {
  skip_if_not_installed("expm")
  ref <- brute_force_stacked(delta, steps_of(times, ntimes), P, ntimes)
  expect_lte(abs(qv("hmmllk_cont", delta, Q, P, none, ntimes, times) - ref$loglik),
             rel_tol * abs(ref$loglik))
  res <- qv("fb_cont", delta, Q, P, 7, ntimes, times)
  expect_fb(res, ref)
  expect_identical(res$xi[3, ], rep(0, m * m))
  expect_equal(res$loglik, qv("hmmllk_cont", delta, Q, P, none, ntimes, times),
               tolerance = 1e-14)
  expect_equal(sum(res$colsumgamma), 7, tolerance = 1e-14)
  expect_equal(sum(res$colsumxi), 5, tolerance = 1e-14)
  expect_identical(res$colsumxi, matrix(qv("colsum", res$xi), m, m))
  for (t in c(1, 2, 4, 5, 6)) {
    x <- matrix(res$xi[t, ], m)
    expect_equal(rowSums(x), res$Gamma[t, ], tolerance = 1e-13)
    expect_equal(colSums(x), res$Gamma[t + 1, ], tolerance = 1e-13)
  }
})

test_that("each step uses exactly exp(Q trunc(gap)), also when shared", {
  # One-step series through the discrete kernels with gamma = matrixexp(Q, d):
  # gaps 2.7 -> 2, 2 again (shared), 0.5 -> 0, -0.5 -> 0, decreasing -1.2 -> -1,
  # and a long one.
  gaps <- c(2.7, 2, 0.5, -0.5, -1.2, 40, 2.2)
  Pk <- matrix(rexp(2 * length(gaps) * m), ncol = m)
  tk <- as.vector(rbind(10, 10 + gaps))
  got <- qv("hmmllk_cont", delta, Q, Pk, none, rep(2, length(gaps)), tk)
  want <- 0
  for (k in seq_along(gaps)) {
    Gk <- qv("matrixexp", Q, trunc(gaps[k]))
    want <- want + qv("hmmllk", delta, Gk, Pk[2 * k - 1:0, ], none, 2, none, 0L)
  }
  expect_identical(got, want)

  # A series whose gaps are all 3 is the discrete one with gamma = exp(3Q), in
  # both passes.
  t3 <- c(0, 3, 6, 1, 4, 7, 10)
  G3 <- qv("matrixexp", Q, 3)
  expect_identical(qv("fb_cont", delta, Q, P, 7, ntimes, t3),
                   qv("forwardbackward", delta, G3, P, 7, ntimes))
  # Times 0, 0.5, 1 and a zero rate matrix: the chain never moves.
  expect_identical(qv("fb_cont", delta, Q, P[1:3, ], 3, 3, c(0, 0.5, 1)),
                   qv("forwardbackward", delta, diag(m), P[1:3, ], 3, 3))
  expect_identical(qv("fb_cont", delta, 0 * Q, P, 7, ntimes, times),
                   qv("forwardbackward", delta, diag(m), P, 7, ntimes))
})

test_that("hmmllk_cont follows the series layout it is given", {
  ll <- function(P, ntimes, times) qv("hmmllk_cont", delta, Q, P, none, ntimes, times)
  expect_identical(qv("hmmllk_cont", 1, matrix(2), matrix(0, 0, 0), none, none, none), 0)
  # One-row series read neither Q nor times.
  expect_identical(qv("hmmllk_cont", delta, matrix(1, 2, 5), P, 1:4, c(1, 1), none),
                   log(sum(delta * P[1, ])) + log(sum(delta * P[2, ])))
  # Times of different series are independent; no difference crosses the
  # boundary.
  expect_identical(ll(P, ntimes, times), ll(P[1:3, ], 3, times[1:3]) +
                     ll(P[4:7, ], 4, times[4:7]))
  # First rows are processed for n <= 0; fractional lengths loop ceil(n) rows
  # and the next series starts trunc(n) rows later.
  expect_identical(ll(P, c(-0.5, 2), times),
                   ll(P[1, , drop = FALSE], 1, none) + ll(P[1:2, ], 2, times[1:2]))
  expect_identical(ll(P, c(2.5, 2), times), ll(P[1:3, ], 3, times[1:3]) +
                     ll(P[3:4, ], 2, times[3:4]))
  Z <- P
  Z[3, ] <- 0
  expect_identical(ll(Z, ntimes, times), -Inf)
  expect_identical(ll(Z, 7, times), NaN)
})

test_that("hmmllk_cont raises each failure at the step that meets it", {
  P2 <- P[, 1:2]
  d2 <- delta[1:2]
  Q2 <- Q[1:2, 1:2]
  t2 <- c(0, 1)
  cases <- list(
    list(list(d2, Q2, P2[0, ], none, 1, none), "Mat::row(): index out of bounds"),
    list(list(d2, Q2, P2, none, c(7, 1), times), "Mat::row(): index out of bounds"),
    list(list(delta, Q2, P2, none, 2, t2),
         "element-wise multiplication: incompatible matrix dimensions: 3x1 and 2x1"),
    # The times entries, then the exponential, then the product, then the row.
    list(list(d2, Q[1:2, ], P2, none, 2, 0), "Mat::operator(): index out of bounds"),
    list(list(d2, Q[1:2, ], P2, none, 2, t2), "expmat(): given matrix must be square sized"),
    list(list(d2, Q2 * NaN, P2, none, 2, t2), "expmat(): given matrix appears ill-conditioned"),
    list(list(d2, Q, P2[1, , drop = FALSE], none, 2, t2),
         "matrix multiplication: incompatible matrix dimensions: 1x2 and 3x3"),
    list(list(d2, Q2, P2[1, , drop = FALSE], none, 2, t2), "Mat::row(): index out of bounds"))
  for (cs in cases) expect_matrix_error(do.call(qv, c("hmmllk_cont", cs[[1]])), cs[[2]])
  # An exponential that fails only for a later gap fails there: Q d
  # overflows for d = 1e9, not for d = 0.
  expect_matrix_error(qv("hmmllk_cont", d2, Q2 * 1e300, P2, none, 3, c(0, 0.5, 1e9)),
                      "expmat(): given matrix appears ill-conditioned")
  expect_identical(qv("hmmllk_cont", d2, Q2 * 1e300, P2, none, 2, c(0, 0.5)),
                   qv("hmmllk", d2, diag(2), P2, none, 2, none, 0L))
})

test_that("fb_cont checks the layout first, then fails where the steps meet it", {
  fb <- function(...) qv("fb_cont", ...)
  expect_plain_error(fb(delta, Q, P, 7, none, times),
                     "'ntimes' must hold at least one series length")
  for (bad in list(c(3, 3.5), c(0, 7), c(3, NA)))
    expect_plain_error(fb(delta, Q, P, 7, bad, times),
                       "'ntimes' must hold whole numbers of at least 1")
  expect_plain_error(fb(delta, Q, P, 8, ntimes, times), "'T' is larger than the sum of 'ntimes'")
  expect_matrix_error(fb(delta, Q, P, 0, ntimes, times),
                      "Mat::init(): requested size is too large")

  P2 <- P[, 1:2]
  d2 <- delta[1:2]
  Q2 <- Q[1:2, 1:2]
  t2 <- c(0, 1)
  row_oob <- "Mat::row(): index out of bounds"
  expect_matrix_error(fb(d2, Q2, P2[1:2, ], 3, c(2, 1), times), row_oob)
  expect_matrix_error(fb(delta, Q2, P2, 2, 2, t2),
                      "element-wise multiplication: incompatible matrix dimensions: 1x3 and 1x2")
  expect_matrix_error(fb(d2, Q2, P2, 2, c(2, 1), times), row_oob)
  expect_matrix_error(fb(d2, Q[1:2, ], P2, 2, 2, 0), "Mat::operator(): index out of bounds")
  expect_matrix_error(fb(d2, Q[1:2, ], P2, 2, 2, t2), "expmat(): given matrix must be square sized")
  expect_matrix_error(fb(d2, Q2 + Inf, P2, 2, 2, t2),
                      "expmat(): given matrix appears ill-conditioned")
  expect_matrix_error(fb(d2, Q, P2[1, , drop = FALSE], 2, 2, t2),
                      "matrix multiplication: incompatible matrix dimensions: 1x2 and 3x3")
  expect_matrix_error(fb(d2, Q2, P2[1, , drop = FALSE], 2, 2, t2), row_oob)
  expect_matrix_error(fb(d2, Q2, P2, 1, 2, t2), row_oob)

  # A single one-row series reads neither Q nor times.
  one <- fb(delta, matrix(1, 2, 5), P[1, , drop = FALSE], 1, 1, none)
  g0 <- delta * P[1, ]
  expect_equal(one$Gamma, matrix(g0 / sum(g0), 1), tolerance = 1e-15)
  expect_identical(dim(one$xi), c(0L, 9L))
  expect_identical(one$colsumxi, matrix(0, m, m))
  expect_identical(one$loglik, log(sum(g0)))
})
