# Viterbi decoding: the package's kernel against the same log-space recursion
# vectorised over states in plain R, for several series lengths and numbers
# of states. Both return the same path (checked).
#
#   R_LIBS=<library holding quorval> Rscript bench/bench-viterbi.R
suppressPackageStartupMessages(library(quorval))
runs <- 5L

viterbi_r <- function(delta, gamma, nodeprob) {
  T <- nrow(nodeprob); m <- ncol(nodeprob)
  lg <- log(gamma); lp <- log(nodeprob)
  from <- matrix(0L, T, m)
  v <- log(delta) + lp[1, ]
  for (t in seq_len(T)[-1]) {
    s <- v + lg                       # s[i, j] = v[i] + log gamma[i, j]
    from[t, ] <- max.col(t(s), ties.method = "first")
    v <- s[cbind(from[t, ], seq_len(m))] + lp[t, ]
  }
  path <- integer(T)
  path[T] <- which.max(v)
  for (t in T:2) path[t - 1] <- from[t, path[t]]
  path
}

best_ms <- function(f) {
  f()
  1e3 * min(vapply(seq_len(runs), function(r) system.time(f())[["elapsed"]], numeric(1)))
}

set.seed(1)
rows <- list()
for (m in c(2L, 5L, 10L)) for (T in c(1e4, 1e5)) {
  g <- matrix(runif(m * m), m); g <- g / rowSums(g)
  np <- matrix(rexp(T * m), T, m)
  d <- rep(1 / m, m)
  stopifnot(identical(viterbi_path(d, g, np), viterbi_r(d, g, np)))
  kernel <- best_ms(function() viterbi_path(d, g, np))
  plain <- best_ms(function() viterbi_r(d, g, np))
  rows[[length(rows) + 1]] <- data.frame(m = m, T = T, quorval_ms = kernel, plain_R_ms = plain,
                                         speedup = plain / kernel)
}
print(do.call(rbind, rows), digits = 3, row.names = FALSE)
