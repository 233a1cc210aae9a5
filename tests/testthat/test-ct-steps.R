# Continuous time on real elapsed times: the transition slices exp(Q dt) and
# the expected dwell times and jumps behind the M step of Q.

ct_rates_cases <- function() {
  set.seed(31)
  Q5 <- matrix(rexp(25), 5)
  diag(Q5) <- 0
  diag(Q5) <- -rowSums(Q5)
  list(
    # Real eigenvalues.
    real = matrix(c(-0.3, 0.2, 0.1, 0.4, -0.5, 0.1, 0.05, 0.15, -0.2), 3, byrow = TRUE),
    # A cycle: complex eigenvalues.
    complex = matrix(c(-1, 1, 0, 0, -1, 1, 1, 0, -1), 3, byrow = TRUE),
    # Equal rates in a line: a defective matrix, no basis of eigenvectors.
    defective = matrix(c(-1, 1, 0, 0, -1, 1, 0, 0, 0), 3, byrow = TRUE),
    # The same rate everywhere (as a random start has it): a repeated eigenvalue.
    repeated = matrix(0.1, 4, 4) - diag(0.4, 4),
    general = Q5,
    single = matrix(0, 1, 1))
}

test_that("the slices are exp(Q dt) at the actual elapsed times", {
  dt <- c(0, 1e-9, 0.37, 1, 2.5, 40)
  for (Q in ct_rates_cases()) {
    P <- .Call(quorval:::quorval_ct_transitions, Q, dt)
    ref <- vapply(dt, function(t) matrix_exp(Q, t), Q)
    # Probabilities, so an absolute tolerance: a few rounding errors of
    # the entries, which are at most 1.
    expect_lt(max(abs(P - ref)), 1e-13)
    expect_identical(P[, , 1, drop = FALSE], array(diag(nrow(Q)), c(nrow(Q), nrow(Q), 1)))
  }
})

test_that("expected dwell times and jumps are the Van Loan integrals at each gap", {
  skip_if_not_installed("expm")
  set.seed(32)
  dt <- c(0, 0.2, 0.9, 3.3, 12)
  for (Q in ct_rates_cases()) {
    m <- nrow(Q)
    P <- .Call(quorval:::quorval_ct_transitions, Q, dt)
    # Pair weights as the E step sums them; a zero weight where the pair is
    # impossible.
    W <- array(rexp(m * m * length(dt)), c(m, m, length(dt))) * (P > 0)
    got <- .Call(quorval:::quorval_ct_counts, Q, dt, W)
    R <- numeric(m)
    N <- matrix(0, m, m)
    for (g in seq_along(dt)[dt > 0]) {
      C <- ifelse(W[, , g] > 0, W[, , g] / P[, , g], 0)
      for (i in seq_len(m)) for (j in seq_len(m)) {
        E <- matrix(0, m, m)
        E[i, j] <- 1
        I <- expm::expm(rbind(cbind(Q, E), cbind(0 * Q, Q)) * dt[g])[seq_len(m), m + seq_len(m)]
        if (i == j) R[i] <- R[i] + sum(C * I) else N[i, j] <- N[i, j] + Q[i, j] * sum(C * I)
      }
    }
    expect_lt(max(abs(got$time - R) / R), 1e-10)
    if (m > 1) expect_lt(max(abs(got$jumps - N)) / max(N), 1e-10)
    # Every unit of elapsed time is spent in some state.
    # As above: the eigendecomposition leaves about 1e-11 (more where long
    # double is no wider than double, as under valgrind).
    expect_equal(sum(got$time), sum(dt * apply(W, 3, sum)), tolerance = 1e-10)
  }
})

test_that("the kernels refuse malformed rates, gaps and slices", {
  Q <- matrix(c(-1, 1, 1, -1), 2)
  P <- array(diag(2), c(2, 2, 1))
  cases <- list(
    list(quote(.Call(quorval:::quorval_ct_transitions, matrix(0, 2, 3), 1)),
         "'Q' must be a square matrix with finite entries"),
    list(quote(.Call(quorval:::quorval_ct_transitions, Q, c(1, -1))),
         "'dt' must hold finite, non-negative elapsed times"),
    list(quote(.Call(quorval:::quorval_ct_counts, Q, c(1, 2), P)),
         "'trans' must be an m x m x length(dt) array, m = nrow(Q)"))
  for (cs in cases) expect_plain_error(eval(cs[[1]]), cs[[2]])
})
