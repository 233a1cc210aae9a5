# Switching matrix with zero diagonal and off-diagonal rows summing to 1.
switching_matrix <- function(m) {
  W <- matrix(runif(m * m), m, m)
  diag(W) <- 0
  W / rowSums(W)
}

# Distribution of the first `len` dwell lengths in semi-Markov state i of the
# expanded chain G: start in the first Markov state of block i and push the
# mass along; what leaves the block at step d is P(dwell = d).
expanded_dwell <- function(G, aggsize, i, len) {
  first <- sum(aggsize[seq_len(i - 1)]) + 1
  block <- first:(first + aggsize[i] - 1)
  stay <- G[block, block, drop = FALSE]
  leave <- rowSums(G[block, -block, drop = FALSE])
  v <- replace(numeric(length(block)), 1, 1)
  out <- numeric(len)
  for (d in seq_len(len)) {
    out[d] <- sum(v * leave)
    v <- drop(v %*% stay)
  }
  out
}

test_that("hsmm_hmm builds the two-state example", {
  G <- qv("hsmm_hmm", matrix(c(0, 1, 1, 0), 2, 2),
          matrix(c(0.5, 0.75, 0.25, 0.25), 2, 2), c(2, 1))
  expect_identical(G, rbind(c(0, 0.5, 0.5), c(0, 0.5, 0.5), c(0.75, 0, 0.25)))
})

test_that("the expanded chain's dwell times follow dwellprob, then a geometric tail", {
  # Sums of a few products of probabilities: a handful of roundings.
  tol <- 1e-14
  set.seed(201)
  for (rep in 1:25) {
    m <- sample(2:5, 1)
    aggsize <- sample(1:7, m, replace = TRUE)
    K <- max(aggsize) + sample(0:3, 1)
    # each row a distribution over dwell lengths 1..K + 2, so mass is left
    # beyond the block for most states
    P <- matrix(rexp(m * (K + 2)), m, K + 2)
    P <- (P / rowSums(P))[, 1:K, drop = FALSE]
    omega <- switching_matrix(m)
    G <- qv("hsmm_hmm", omega, P, aggsize)
    N <- sum(aggsize)
    expect_identical(dim(G), as.integer(c(N, N)))
    expect_lt(max(abs(rowSums(G) - 1)), tol)
    for (i in seq_len(m)) {
      a <- aggsize[i]
      d <- expanded_dwell(G, aggsize, i, a + 4)
      expect_lt(max(abs(d[1:a] - P[i, 1:a])), tol)
      # beyond the block: the last hazard, applied to the mass still left
      h <- P[i, a] / (1 - sum(P[i, seq_len(a - 1)]))
      tail <- (1 - sum(P[i, 1:a])) * h * (1 - h)^(0:3)
      expect_lt(max(abs(d[a + 1:4] - tail)), tol)
      # leaving state i goes to the first state of block k with omega(i, k)
      first <- cumsum(c(0, aggsize))[seq_len(m)] + 1
      rows <- first[i]:(first[i] + a - 1)
      out <- G[rows, first[-i], drop = FALSE]
      expect_lt(max(abs(out / rowSums(out) - rep(omega[i, -i], each = a))), tol)
    }
  }
})

test_that("hsmm_hmm with every aggsize 1 is a Markov chain with geometric dwell times", {
  set.seed(202)
  m <- 5
  omega <- switching_matrix(m)
  p <- c(0.2, 0.9, 1, 1.4, 0.05)  # 1.4: no positive stay probability
  G <- qv("hsmm_hmm", omega, matrix(p, m, 3), rep(1, m))
  expected <- omega * p
  diag(expected) <- pmax(1 - p, 0)
  expect_equal(G, expected, tolerance = 1e-15)
})

test_that("hsmm_hmm: spent mass, NaN, empty blocks and m = 0", {
  omega <- matrix(c(0, 1, 1, 0), 2, 2)
  # state 1 has used up its whole mass after two steps: hazard 1, stay 0 on
  G <- qv("hsmm_hmm", omega, rbind(c(0.5, 0.5, 0, 0.2), c(1, 0, 0, 0)), c(4, 1))
  expect_identical(G[3:4, ], rbind(c(0, 0, 0, 0, 1), c(0, 0, 0, 0, 1)))
  expect_identical(G[5, ], c(1, 0, 0, 0, 0))
  # more than the whole mass: the negative hazard is kept, not clamped
  G <- qv("hsmm_hmm", omega, rbind(c(0.5, 0.5, 0.3, 0.1), c(1, 0, 0, 0)), c(4, 1))
  expect_identical(G[4, 4:5], c(1 - 0.1 / (1 - 1.3), 0.1 / (1 - 1.3)))
  # a NaN: that row switches with NaN and does not stay; later hazards are 1
  G <- qv("hsmm_hmm", omega, rbind(c(0.2, NaN, 0.3), c(1, 0, 0)), c(3, 1))
  expect_identical(G[2, 1:3], c(0, 0, 0))
  expect_true(is.nan(G[2, 4]))
  expect_identical(G[3, ], c(0, 0, 0, 1))
  # an empty block: the others close up around it
  set.seed(203)
  omega3 <- switching_matrix(3)
  P <- matrix(runif(9, 0, 0.3), 3, 3)
  G0 <- qv("hsmm_hmm", omega3, P, c(2, 0, 3))
  expect_identical(dim(G0), c(5L, 5L))
  expect_identical(G0[1:2, 3], omega3[1, 3] * c(P[1, 1], P[1, 2] / (1 - P[1, 1])))
  h3 <- c(P[3, 1], P[3, 2] / (1 - P[3, 1]), P[3, 3] / (1 - (P[3, 1] + P[3, 2])))
  expect_identical(G0[3:5, 1], omega3[3, 1] * h3)
  expect_identical(G0[3:5, 3:5], rbind(c(0, 1 - h3[1], 0), c(0, 0, 1 - h3[2]),
                                       c(0, 0, 1 - h3[3])))
  expect_identical(dim(qv("hsmm_hmm", matrix(0, 0, 0), matrix(0, 0, 0), numeric(0))),
                   c(0L, 0L))
})

test_that("hsmm_hmm rejects an aggsize outside its contract before anything else", {
  omega <- matrix(c(0, 1, 1, 0), 2, 2)
  P <- matrix(0.3, 2, 3)
  whole <- "hsmm_hmm(): 'aggsize' must hold whole numbers of at least 0"
  len <- "hsmm_hmm(): 'aggsize' must have one entry per row of 'omega'"
  for (a in list(c(1.5, 1), c(2, -1), c(NaN, 1), c(1, Inf), c(-0.5, 1)))
    expect_plain_error(qv("hsmm_hmm", omega, P, a), whole)
  for (a in list(c(1, 1, 1), 2, numeric(0)))
    expect_plain_error(qv("hsmm_hmm", omega, P, a), len)
  # before the shape checks of the other arguments
  expect_plain_error(qv("hsmm_hmm", omega, matrix(0, 0, 0), c(1, 0.5)), whole)
})

test_that("hsmm_hmm reports missing rows and columns of dwellprob and omega", {
  oob <- "Mat::operator(): index out of bounds"
  omega <- matrix(c(0, 1, 1, 0), 2, 2)
  expect_matrix_error(qv("hsmm_hmm", omega, matrix(0.3, 2, 2), c(3, 1)), oob)
  expect_matrix_error(qv("hsmm_hmm", omega, matrix(0.3, 1, 3), c(1, 1)), oob)
  # a state of size 0 needs no row of dwellprob
  expect_identical(dim(qv("hsmm_hmm", omega, matrix(0.3, 1, 3), c(2, 0))), c(2L, 2L))
  # omega's missing column is needed only by a non-empty switching block
  narrow <- matrix(c(0, 1), 2, 1)
  expect_matrix_error(qv("hsmm_hmm", narrow, matrix(0.3, 2, 2), c(1, 1)), oob)
  expect_identical(qv("hsmm_hmm", narrow, matrix(0.3, 2, 2), c(2, 0)),
                   rbind(c(0, 1 - 0.3), c(0, 1 - 0.3 / (1 - 0.3))))
})
