# Decoding: the continuous-time Viterbi (compiled, log scale, one transition
# matrix exp(Q dt) per distinct elapsed time) against the discrete-time
# viterbi_path() on the same densities, and against the R loop that decoded
# continuous-time fits before; the semi-Markov Viterbi on the structure of
# the expanded chain against viterbi_path() on its expanded matrix. Paths
# are checked equal where the models agree.
#
#   R_LIBS=<library holding quorval> Rscript bench/bench-decoding.R
suppressPackageStartupMessages(library(quorval))
# Best of 5 timings of `reps` calls each, in milliseconds per call.
best_ms <- function(f, reps = 20L) {
  f()
  1e3 * min(vapply(1:5, function(r) system.time(for (i in seq_len(reps)) f())[["elapsed"]],
                   numeric(1))) / reps
}
once_ms <- function(f) 1e3 * system.time(f())[["elapsed"]]

# The R loop of earlier releases (whole-number gaps, as it had them).
viterbi_ct_loop <- function(delta, Q, np, times) {
  n <- nrow(np); m <- ncol(np)
  lnp <- log(np)
  v <- log(delta) + lnp[1, ]
  back <- matrix(0L, n, m)
  for (u in seq_len(n)[-1]) {
    lg <- log(matrix_exp(Q, trunc(times[u] - times[u - 1])))
    cand <- v + lg
    back[u, ] <- apply(cand, 2, which.max)
    v <- cand[cbind(back[u, ], seq_len(m))] + lnp[u, ]
  }
  path <- integer(n)
  s <- which.max(v)
  path[n] <- s
  for (u in rev(seq_len(n)[-1])) { s <- back[u, s]; path[u - 1] <- s }
  path
}

ct_viterbi <- function(delta, Q, np, times) {
  ntimes <- nrow(np)
  chain <- quorval:::ct_chain(delta, Q, quorval:::ct_gaps(times, ntimes))
  .Call(quorval:::quorval_viterbi_log, chain, log(np), as.double(ntimes))
}

set.seed(1)
T <- 20000; m <- 3
Q <- matrix(c(-0.3, 0.2, 0.1, 0.05, -0.15, 0.1, 0.2, 0.1, -0.3), 3, byrow = TRUE)
delta <- rep(1 / m, m)
state <- sample(m, T, replace = TRUE)
np <- matrix(rexp(T * m), T, m)
rows <- list()
for (kind in c("whole-number gaps 1..3", "real gaps U(0.5, 4.5)")) {
  times <- if (kind == "real gaps U(0.5, 4.5)") cumsum(c(0, runif(T - 1, 0.5, 4.5))) else
    cumsum(c(0, sample(1:3, T - 1, replace = TRUE)))
  g1 <- matrix_exp(Q, 1)
  disc <- best_ms(function() viterbi_path(delta, g1, np))
  ct <- best_ms(function() ct_viterbi(delta, Q, np, times))
  loop <- once_ms(function() viterbi_ct_loop(delta, Q, np, times))
  if (kind == "whole-number gaps 1..3")
    stopifnot(identical(ct_viterbi(delta, Q, np, times), viterbi_ct_loop(delta, Q, np, times)))
  rows[[length(rows) + 1]] <- data.frame(
    times = kind, distinct_gaps = length(unique(diff(times))), discrete_ms = disc, ct_ms = ct,
    ct_over_discrete = ct / disc, old_R_loop_ms = loop, speedup_vs_loop = loop / ct)
}
cat(sprintf("Continuous-time Viterbi, T = %d, m = %d (ct includes building exp(Q dt) per gap)\n",
            T, m))
print(do.call(rbind, rows), digits = 3, row.names = FALSE)

# Semi-Markov: 3 states x 12 dwell steps, T = 1e5.
set.seed(2)
m <- 3; size <- rep(12L, m); T <- 1e5
omega <- matrix(0.5, m, m); diag(omega) <- 0
dwell <- t(replicate(m, { p <- runif(12); p / sum(p) * 0.9 }))
chain <- quorval:::hsmm_chain(rep(1 / m, m), omega, dwell, size)
G <- hsmm_to_hmm(omega, dwell, size)
block <- rep(seq_len(m), size)
entry <- cumsum(c(1, size))[seq_len(m)]
d0 <- numeric(sum(size)); d0[entry] <- 1 / m
ld <- matrix(rnorm(T * m, sd = 2), T, m)
structured <- best_ms(function() .Call(quorval:::quorval_viterbi_log, chain, ld, as.double(T)), 3L)
npx <- exp(ld[, block])
dense <- once_ms(function() viterbi_path(d0, G, npx))
stopifnot(identical(.Call(quorval:::quorval_viterbi_log, chain, ld, as.double(T)),
                    block[viterbi_path(d0, G, npx)]))
cat(sprintf("\nSemi-Markov Viterbi, T = %g, %d states x %d dwell steps\n", T, m, size[1]))
print(data.frame(structure_ms = structured, expanded_matrix_ms = dense,
                 speedup = dense / structured), digits = 3, row.names = FALSE)
