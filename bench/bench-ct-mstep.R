# The continuous-time M step for Q on real elapsed times: per EM iteration,
# the transition slices exp(Q dt) of every distinct gap (for the E step) and
# the expected dwell times and jumps from the pair probabilities at the ends
# of every gap (one eigendecomposition of Q per iteration, then a few m x m
# products per gap), against the earlier M step, which made m^2 calls of
# the integral entry point per gap. The earlier step is timed on a subset of
# the gaps and scaled to all of them (its cost is linear in the gaps).
# Figures are checked to agree.
#
#   R_LIBS=<library holding quorval> Rscript bench/bench-ct-mstep.R
suppressPackageStartupMessages(library(quorval))
best_ms <- function(f, reps = 5L) {
  f()
  1e3 * min(vapply(1:3, function(r) system.time(for (i in seq_len(reps)) f())[["elapsed"]],
                   numeric(1))) / reps
}

# The earlier loop, for the same pair weights W (m x m x G).
old_counts <- function(Q, dt, W) {
  m <- nrow(Q)
  R <- numeric(m)
  N <- matrix(0, m, m)
  for (g in seq_along(dt)) {
    P <- matrix_exp(Q, dt[g])
    WP <- ifelse(W[, , g] > 0, W[, , g] / P, 0)
    for (i in seq_len(m)) for (j in seq_len(m)) {
      if (i != j && Q[i, j] == 0) next
      I <- matrix_exp_integral(Q, dt[g], i, j)
      if (i == j) R[i] <- R[i] + sum(WP * I) else N[i, j] <- N[i, j] + Q[i, j] * sum(WP * I)
    }
  }
  list(time = R, jumps = N)
}

set.seed(1)
G <- 5000
dt <- runif(G, 0.5, 4.5)
rows <- list()
for (m in c(2L, 4L, 8L)) {
  Q <- matrix(rexp(m * m, 4), m)
  diag(Q) <- 0
  diag(Q) <- -rowSums(Q)
  W <- array(rexp(m * m * G), c(m, m, G))
  slices <- best_ms(function() .Call(quorval:::quorval_ct_transitions, Q, dt))
  counts <- best_ms(function() .Call(quorval:::quorval_ct_counts, Q, dt, W))
  sub <- seq_len(if (m < 8) 400 else 40)
  old <- 1e3 * system.time(ref <- old_counts(Q, dt[sub], W[, , sub]))[["elapsed"]] *
    G / length(sub)
  got <- .Call(quorval:::quorval_ct_counts, Q, dt[sub], W[, , sub])
  stopifnot(max(abs(got$time - ref$time) / ref$time) < 1e-10,
            max(abs(got$jumps - ref$jumps)) < 1e-10 * max(ref$jumps))
  rows[[length(rows) + 1]] <- data.frame(
    m = m, gaps = G, slices_ms = slices, counts_ms = counts,
    per_gap_us = 1e3 * (slices + counts) / G, earlier_ms = old,
    speedup = old / (slices + counts))
}
cat("Continuous-time M step per EM iteration (slices for the E step + counts for Q)\n")
print(do.call(rbind, rows), digits = 3, row.names = FALSE)
