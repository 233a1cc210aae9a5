# Two stacked series (lengths 3 and 4) of a 3-state model. gamma's rows do
# not sum to one, so a power taken in another order would round differently.
set.seed(11)
m <- 3
delta <- c(0.5, 0.3, 0.2)
gamma <- matrix(runif(9, 0.1, 1), m)
P <- matrix(rexp(21), 7, m)
ntimes <- c(3, 4)
# Observation times: gaps 2.7 -> 2 and 1 in the first series; 3, 0.4 -> 0 and
# -2 in the second (gaps of 1 or less use gamma itself).
times <- c(0, 2.7, 3.7, 10, 13, 13.4, 11.4)
none <- numeric(0)

steps_of <- function(times, ntimes, mat) {
  ends <- cumsum(ntimes)
  lapply(seq_along(ntimes), function(k) {
    rows <- (ends[k] - ntimes[k] + 1):ends[k]
    lapply(seq_len(ntimes[k] - 1), function(i) mat(trunc(diff(times[rows])[i])))
  })
}

test_that("hmmllk and forwardbackward agree with sums over all state paths", {
  plain <- brute_force_stacked(delta, steps_of(times, ntimes, function(k) gamma), P, ntimes)
  gaps <- brute_force_stacked(delta, steps_of(times, ntimes, function(k)
    power_by_products(gamma, k)), P, ntimes)

  expect_lte(abs(qv("hmmllk", delta, gamma, P, none, ntimes, none, 0L) - plain$loglik),
             rel_tol * abs(plain$loglik))
  expect_lte(abs(qv("hmmllk", delta, gamma, P, none, ntimes, times, 1L) - gaps$loglik),
             rel_tol * abs(gaps$loglik))

  res <- qv("forwardbackward", delta, gamma, P, 7, ntimes)
  expect_fb(res, plain)
  # The row of xi at the end of the first series belongs to no pair.
  expect_identical(res$xi[3, ], rep(0, m * m))
  # The second series restarts from delta: its first smoothed row ignores row 3.
  expect_fb(qv("forwardbackward", delta, gamma, P[4:7, ], 4, 4),
            brute_force_stacked(delta, list(rep(list(gamma), 3)), P[4:7, ], 4))
})

test_that("forwardbackward's sums and pair margins are consistent", {
  res <- qv("forwardbackward", delta, gamma, P, 7, ntimes)
  expect_equal(sum(res$colsumgamma), 7, tolerance = 1e-14)
  expect_equal(sum(res$colsumxi), 7 - 2, tolerance = 1e-14)
  # Running sums from row 0 down, as colsum() forms them.
  expect_identical(res$colsumgamma, qv("colsum", res$Gamma))
  expect_identical(res$colsumxi, matrix(qv("colsum", res$xi), m, m))
  for (t in c(1, 2, 4, 5, 6)) {
    x <- matrix(res$xi[t, ], m)
    expect_equal(rowSums(x), res$Gamma[t, ], tolerance = 1e-13)
    expect_equal(colSums(x), res$Gamma[t + 1, ], tolerance = 1e-13)
  }
  expect_equal(res$loglik, qv("hmmllk", delta, gamma, P, none, ntimes, none, 0L),
               tolerance = 1e-14)
})

test_that("each power of gamma is the one matrixpower() forms", {
  # One-step series, so each value is log(delta . p_0 * ...) through a single
  # power: gaps 2, 5 (built on from 2), 5 again (kept), 3 and 9 (built on).
  gaps <- c(2, 5, 5, 3, 9, 1.5, -4)
  Pk <- matrix(rexp(2 * length(gaps) * m), ncol = m)
  tk <- as.vector(rbind(0, gaps))
  got <- qv("hmmllk", delta, gamma, Pk, none, rep(2, length(gaps)), tk, 1L)
  want <- 0
  for (k in seq_along(gaps)) {
    Gk <- qv("matrixpower", gamma, trunc(gaps[k]))
    want <- want + qv("hmmllk", delta, Gk, Pk[2 * k - 1:0, ], none, 2, none, 0L)
  }
  expect_identical(got, want)
  # Every gap equal to 1 is the same as no gaps.
  expect_identical(qv("hmmllk", delta, gamma, P, none, ntimes, 0:6, 1L),
                   qv("hmmllk", delta, gamma, P, none, ntimes, none, 0L))
})

test_that("hmmllk follows the series layout it is given", {
  ll <- function(P, ntimes) qv("hmmllk", delta, gamma, P, none, ntimes, none, 0L)
  expect_identical(qv("hmmllk", 1, matrix(2), matrix(0, 0, 0), none, none, none, 1L), 0)
  # A single series of one row reads neither gamma nor times.
  expect_identical(qv("hmmllk", delta, matrix(1, 2, 5), P, 1:9, 1, none, 1L),
                   log(sum(delta * P[1, ])))
  # Rows after the last series are ignored.
  expect_identical(ll(P, 3), ll(P[1:3, ], 3))
  # The first row of every series is processed even for n <= 0; a fractional
  # length loops over ceil(n) rows and the next series starts trunc(n) later.
  expect_identical(ll(P, c(0, 2)), ll(P[1, , drop = FALSE], 1) + ll(P[1:2, ], 2))
  expect_identical(ll(P, c(2.5, 2)), ll(P[1:3, ], 3) + ll(P[3:4, ], 2))
  # A row that is zero in every state: -Inf on the last row, NaN before it.
  Z <- P
  Z[3, ] <- 0
  expect_identical(ll(Z, c(3, 4)), -Inf)
  expect_identical(ll(Z, 7), NaN)
})

test_that("hmmllk raises each failure at the step that meets it", {
  P2 <- P[, 1:2]
  d2 <- delta[1:2]
  g2 <- gamma[1:2, 1:2]
  g23 <- gamma[1:2, ]
  cases <- list(
    list(list(d2, g2, P2[0, ], none, 1, none, 0L), "Mat::row(): index out of bounds"),
    list(list(d2, g2, P2, none, c(7, 1), none, 0L), "Mat::row(): index out of bounds"),
    list(list(delta, g2, P2, none, 2, none, 0L),
         "element-wise multiplication: incompatible matrix dimensions: 3x1 and 2x1"),
    list(list(d2, g2, P2, none, 3, c(0, 1), 1L), "Mat::operator(): index out of bounds"),
    # The times entries come before the power.
    list(list(d2, g23, P2, none, 2, 0, 1L), "Mat::operator(): index out of bounds"),
    list(list(d2, g23, P2, none, 2, c(0, 2), 1L),
         "matrix multiplication: incompatible matrix dimensions: 2x3 and 2x3"),
    # A gap of 1 or less uses gamma itself: no power, the shape check follows.
    list(list(d2, g23, P2, none, 2, c(0, 1.9), 1L),
         "element-wise multiplication: incompatible matrix dimensions: 3x1 and 2x1"),
    # The product comes before the row of nodeprob, the row before the shape.
    list(list(d2, gamma, P2[1, , drop = FALSE], none, 2, none, 0L),
         "matrix multiplication: incompatible matrix dimensions: 1x2 and 3x3"),
    list(list(d2, g23, P2[1, , drop = FALSE], none, 2, none, 0L),
         "Mat::row(): index out of bounds"),
    list(list(d2, g23, P2, none, 2, none, 0L),
         "element-wise multiplication: incompatible matrix dimensions: 3x1 and 2x1"))
  for (cs in cases) expect_matrix_error(do.call(qv, c("hmmllk", cs[[1]])), cs[[2]])
  # The failure of a later series comes only after the earlier ones ran, and
  # series of length 1 take gamma and times of any shape.
  expect_matrix_error(qv("hmmllk", d2, gamma, P2, none, c(1, 1, 2), none, 0L),
                      "matrix multiplication: incompatible matrix dimensions: 1x2 and 3x3")
  expect_identical(qv("hmmllk", d2, gamma, P2, none, c(1, 1), none, 1L),
                   log(sum(d2 * P2[1, ])) + log(sum(d2 * P2[2, ])))
})

test_that("forwardbackward handles the smallest and degenerate inputs", {
  one <- qv("forwardbackward", delta, matrix(1, 2, 5), P[1, , drop = FALSE], 1, 1)
  g0 <- delta * P[1, ]
  expect_equal(one$Gamma, matrix(g0 / sum(g0), 1), tolerance = 1e-15)
  expect_identical(dim(one$xi), c(0L, 9L))
  expect_identical(one$colsumxi, matrix(0, m, m))
  expect_identical(one$colsumgamma, t(one$Gamma))
  expect_identical(one$loglik, log(sum(g0)))

  # gamma the identity: each smoothed row is delta times the product of all
  # node rows of the series, normalised, and no pair changes state.
  id <- qv("forwardbackward", delta, diag(m), P, 7, ntimes)
  for (rows in list(1:3, 4:7)) {
    g <- delta * apply(P[rows, ], 2, prod)
    for (t in rows) expect_equal(id$Gamma[t, ], g / sum(g), tolerance = 1e-14)
  }
  expect_true(all(id$xi[, -c(1, 5, 9)] == 0))

  Z <- P
  Z[5, ] <- 0
  z <- qv("forwardbackward", delta, gamma, Z, 7, ntimes)
  expect_identical(z$loglik, NaN)
  expect_true(all(is.nan(z$Gamma[5:7, ])))
  expect_false(anyNA(z$Gamma[1:3, ]))
})

test_that("forwardbackward rejects layouts outside its contract before computing", {
  err_ntimes <- "'ntimes' must hold whole numbers of at least 1"
  for (bad in list(c(3, 3.5), c(0, 7), c(-1, 8), c(3, NaN), c(3, Inf)))
    expect_plain_error(qv("forwardbackward", delta, gamma, P, 7, bad), err_ntimes)
  expect_plain_error(qv("forwardbackward", delta, gamma, P, 7, none),
                     "'ntimes' must hold at least one series length")
  expect_plain_error(qv("forwardbackward", delta, gamma, P, 7, c(3, 3)),
                     "'T' is larger than the sum of 'ntimes'")
  # Checked before anything else is read: a nodeprob without rows does not
  # surface first.
  expect_plain_error(qv("forwardbackward", delta, gamma, P[0, ], 7, c(3, 3)),
                     "'T' is larger than the sum of 'ntimes'")
  for (T in c(0, -1))
    expect_matrix_error(qv("forwardbackward", delta, gamma, P, T, none),
                        "Mat::init(): requested size is too large")
})

test_that("forwardbackward raises each failure at the step that meets it", {
  P2 <- P[, 1:2]
  d2 <- delta[1:2]
  g2 <- gamma[1:2, 1:2]
  g23 <- gamma[1:2, ]
  row_oob <- "Mat::row(): index out of bounds"
  fb <- function(...) qv("forwardbackward", ...)
  expect_matrix_error(fb(d2, g2, P2[1:2, ], 3, 3), row_oob)
  expect_matrix_error(fb(d2, g2, P2[1:2, ], 3, c(2, 1)), row_oob)
  expect_matrix_error(fb(delta, g2, P2, 2, 2),
                      "element-wise multiplication: incompatible matrix dimensions: 1x3 and 1x2")
  # T below the sum of ntimes: a series runs past row T - 1.
  expect_matrix_error(fb(d2, g2, P2, 2, c(2, 1)), row_oob)
  expect_matrix_error(fb(d2, g2, P2, 2, 3), row_oob)
  # The product with gamma, then the row of nodeprob, then the product's shape.
  expect_matrix_error(fb(d2, gamma, P2[1, , drop = FALSE], 2, 2),
                      "matrix multiplication: incompatible matrix dimensions: 1x2 and 3x3")
  expect_matrix_error(fb(d2, g23, P2[1, , drop = FALSE], 2, 2), row_oob)
  expect_matrix_error(fb(d2, g23, P2, 2, 2),
                      "element-wise multiplication: incompatible matrix dimensions: 1x3 and 1x2")
  # ... and the shape before the row of the result (T = 1).
  expect_matrix_error(fb(d2, g23, P2, 1, 2),
                      "element-wise multiplication: incompatible matrix dimensions: 1x3 and 1x2")
  # Series of length 1 take gamma of any shape.
  expect_identical(fb(d2, g23, P2[1:2, ], 2, c(1, 1))$loglik,
                   log(sum(d2 * P2[1, ])) + log(sum(d2 * P2[2, ])))
})
