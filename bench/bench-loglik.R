# Speed of the fast log-likelihood (the forward pass behind vcov() and the
# pseudo-residuals) against the specified hmmllk on the same densities, and
# its scaling with threads over many series. Prints two tables; the targets
# are in their last columns.
#
#   Rscript bench/bench-loglik.R
#
# hmmllk takes densities, the fast kernel their logs (it exponentiates them
# itself, with a per-row shift), so each is timed on the input it takes,
# called from R as the package calls it.
suppressPackageStartupMessages(library(quorval))
reps <- as.integer(Sys.getenv("QV_BENCH_REPS", "7"))
# Median over `reps` runs of the mean of `inner` calls, after a warm-up.
timed <- function(f, inner = 5L) {
  f()
  secs <- vapply(seq_len(reps), function(i) {
    gc(FALSE)
    system.time(for (k in seq_len(inner)) f())[["elapsed"]] / inner
  }, 0)
  stats::median(secs)
}
fast <- function(ld, chain, ntimes, threads = 1L)
  quorval:::fast_forward(ld, chain, ntimes, threads = threads)$loglik
hmmllk <- function(delta, gamma, np, ntimes)
  .Call("quorval_hmmllk", delta, gamma, np, 0, ntimes, 0, 0L, PACKAGE = "quorval")

# ---- one series of T = 1e6, one thread, m = 2, 3, 4, 6 ---------------------
set.seed(20240611)
T <- 1e6
rows <- list()
for (m in c(2, 3, 4, 6)) {
  g <- matrix(0.05 / (m - 1), m, m)
  diag(g) <- 0.95
  delta <- rep(1 / m, m)
  mu <- seq(-3, 3, length.out = m)
  state <- rep(rep(seq_len(m), length.out = T / 50), each = 50)
  y <- rnorm(T, mu[state])
  ld <- outer(y, mu, dnorm, log = TRUE)
  np <- exp(ld)
  chain <- list(type = "indexed", delta = delta, P = array(g, c(m, m, 1)), index = NULL)
  a <- hmmllk(delta, g, np, T)
  b <- fast(ld, chain, T)
  t_ref <- timed(function() hmmllk(delta, g, np, T))
  t_fast <- timed(function() fast(ld, chain, T))
  rows[[length(rows) + 1]] <- data.frame(
    T = T, m = m, hmmllk_ms = round(1000 * t_ref, 1), fast_ms = round(1000 * t_fast, 1),
    speedup = round(t_ref / t_fast, 2), loglik_rel_diff = signif(abs(a - b) / abs(a), 2),
    target = if (m == 4) ">= 3x, <= 1e-12" else "", stringsAsFactors = FALSE)
}
cat("Fast log-likelihood against hmmllk, one thread\n")
print(do.call(rbind, rows), row.names = FALSE)

# ---- threads over series: 200 series of 20000 rows, m = 4 -------------------
m <- 4
K <- 200
n <- 20000
g <- matrix(0.05 / 3, m, m)
diag(g) <- 0.95
mu <- c(-3, -1, 1, 3)
state <- rep(rep(seq_len(m), length.out = K * n / 50), each = 50)
ld <- outer(rnorm(K * n, mu[state]), mu, dnorm, log = TRUE)
chain <- list(type = "indexed", delta = rep(0.25, 4), P = array(g, c(m, m, 1)),
              index = NULL)
nt <- rep(n, K)
base <- NULL
rows <- list()
for (th in c(1L, 2L, 4L, 8L)) {
  secs <- timed(function() fast(ld, chain, nt, th), inner = 3L)
  if (is.null(base)) base <- secs
  same <- identical(fast(ld, chain, nt, th), fast(ld, chain, nt, 1L))
  rows[[length(rows) + 1]] <- data.frame(
    series = K, rows = n, threads = th, ms = round(1000 * secs, 1),
    speedup = round(base / secs, 2), identical_to_1_thread = same,
    stringsAsFactors = FALSE)
}
cat("\nThread scaling over series (4e6 rows, m = 4)\n")
print(do.call(rbind, rows), row.names = FALSE)
