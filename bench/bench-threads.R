# Threads of the E step: seconds per EM iteration of fit_mvnhmm() on 400
# series of 1000 rows, d = 4, m = 3, at threads = 1, 2, 4 and 8 (those the
# machine has), with the speedup over one thread, and whether the traces are
# bit-identical to the one-thread fit. An iteration is what the driver runs
# (E step, M step and the R code between them): the time of a fit with
# n + 1 iterations less that of one with a single iteration, over n. Runs of
# every thread count are taken in turn, `reps` times, and medians reported.
#
# A machine whose cores are shared (a virtual machine, other jobs) scales
# less than its core count says, whatever runs on it. The column `machine`
# is that ceiling in the same run: the speedup of as many separate R
# processes, each a share of a fixed computation, over one process.
#
#   R_LIBS=<library holding quorval> Rscript bench/bench-threads.R
#   QV_BENCH_REPS=9 QV_BENCH_ITER=10 Rscript bench/bench-threads.R
#   QV_BENCH_THREADS=1,2 taskset -c 0,1 Rscript bench/bench-threads.R  # two cores
suppressPackageStartupMessages(library(quorval))
reps <- as.integer(Sys.getenv("QV_BENCH_REPS", "7"))
n <- as.integer(Sys.getenv("QV_BENCH_ITER", "10"))
cores <- parallel::detectCores()
threads <- as.integer(strsplit(Sys.getenv("QV_BENCH_THREADS", "1,2,4,8"), ",")[[1]])
threads <- threads[threads <= cores]
targets <- c(`1` = 1, `2` = 1.8, `4` = 3.4, `8` = 6)

set.seed(1)
d <- 4
m <- 3
gamma <- matrix(0.05 / (m - 1), m, m)
diag(gamma) <- 0.95
mu <- lapply(seq_len(m), function(j) 0.6 * j * cos(seq_len(d) + j))
sigma <- lapply(seq_len(m), function(j) {
  A <- matrix(0.3, d, d)
  diag(A) <- 1
  A * (0.5 + 0.25 * j)
})
ntimes <- rep(1000, 400)
y <- do.call(rbind, lapply(ntimes, function(k) rmvnhmm(k, rep(1 / m, m), gamma, mu, sigma)$series))
init <- list(delta = rep(1 / m, m), gamma = 0.5 * gamma + 0.5 / m,
             mu = lapply(mu, function(v) v + 0.4), sigma = lapply(sigma, function(S) S * 1.5))
fit <- function(k, th) {
  suppressWarnings(fit_mvnhmm(y, m, ntimes = ntimes, init = init, maxit = k, tol = 1e-300,
                              threads = th))
}
secs <- function(expr) system.time(expr)[["elapsed"]]

# The machine's own ceiling: `k` fresh R processes, started together, share
# a fixed amount of interpreted arithmetic that touches no shared memory;
# the time from the first one's start to the last one's end. Each waits for
# a common start time, so that R's start-up does not count.
rscript <- file.path(R.home("bin"), "Rscript")
total_steps <- 2e7
machine <- function(k) {
  go <- as.numeric(Sys.time()) + 1
  outs <- replicate(k, tempfile())
  code <- sprintf(paste(
    "while (as.numeric(Sys.time()) < %.3f) Sys.sleep(0.001);",
    "t0 <- as.numeric(Sys.time()); s <- 0;",
    "for (i in seq_len(%.0f)) s <- s + sqrt(i);",
    "cat(sprintf('%%.6f %%.6f', t0, as.numeric(Sys.time())))"), go, total_steps / k)
  for (i in seq_len(k))
    system2(rscript, c("--vanilla", "-e", shQuote(code)), stdout = outs[i], wait = i == k)
  while (!all(file.exists(outs) & file.size(outs) > 0)) Sys.sleep(0.01)
  span <- do.call(rbind, lapply(outs, function(f) scan(f, quiet = TRUE)))
  unlink(outs)
  max(span[, 2]) - min(span[, 1])
}

for (th in threads) fit(2, th)
one_iter <- many <- ref <- matrix(NA_real_, reps, length(threads))
traces <- vector("list", length(threads))
for (r in seq_len(reps)) {
  for (i in seq_along(threads)) {
    one_iter[r, i] <- secs(fit(1, threads[i]))
    many[r, i] <- secs(f <- fit(n + 1, threads[i]))
    traces[[i]] <- f$trace
    ref[r, i] <- machine(threads[i])
  }
}
per_iter <- (apply(many, 2, stats::median) - apply(one_iter, 2, stats::median)) / n
ref_med <- apply(ref, 2, stats::median)
cat(sprintf(paste("400 series x 1000 rows, d = 4, m = 3: seconds per EM iteration (medians of",
                  "%d runs, %d iterations each), %d cores\n"), reps, n, cores))
print(data.frame(
  threads = threads,
  sec_per_iter = signif(per_iter, 3),
  speedup = round(per_iter[1] / per_iter, 2),
  target = unname(targets[as.character(threads)]),
  machine = round(ref_med[1] / ref_med, 2),
  fit_seconds = signif(apply(many, 2, stats::median), 3),
  identical_trace = vapply(traces, identical, logical(1), traces[[1]])),
  row.names = FALSE)
cat("  speedup: this fit's; machine: as many R processes on a fixed computation, the ceiling\n")
