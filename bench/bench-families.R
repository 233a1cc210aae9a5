# Poisson HMM, m = 3, T = 1e6, single thread: seconds per EM iteration of
# quorval beside depmixS4's poisson() and pomegranate's Poisson HMM, from the
# same start (log-likelihoods printed to compare), and each process's peak
# memory (from /usr/bin/time -v).
#   Rscript bench/bench-families.R
# An iteration is one forward-backward pass over the data, the cost that
# grows with the iterations. Asked for k iterations, quorval makes k passes
# (the parameters of the last one are its estimates); pomegranate's fit()
# makes one pass before its first update, so it is asked for k - 1, and
# depmixS4's one before and one for "iteration 0", so it is asked for
# k - 2. Each is run for K and 2K iterations in its own process: "per_iter"
# is the whole fit's time (setup included) over K, "marginal" the extra time
# of the K more iterations over K.
#
# A run on the 15-core farm machine (2026-12-25), K = 5, one thread:
#               per_iter marginal loglik_at_start peak_MB per_iter_x marginal_x
#   quorval       0.0326   0.0188        -2468887   168.6      1.000      1.000
#   depmixS4      6.6906   1.1710        -2468887  1161.5    205.230     62.290
#   pomegranate   0.6434   0.7738        -2468887   198.9     19.740     41.160
# Medians of 5 runs taken in turn, quorval then pomegranate (seconds of the
# fit over its iterations, in-process; peak of the whole process):
#   5 iterations   quorval 0.0354 s, pomegranate 0.616 s (17.4x); peak 168.2 vs 199.0 MiB
#   marginal       quorval 0.0172 s, pomegranate 0.487 s (28x)
# The issue's 10x over pomegranate and 20x over depmixS4 are met. Of
# quorval's 5 iterations about 0.02 s is the R side's checks and the start,
# 0.02 s the first touch of the pass's memory and 0.01 s the posterior of
# the last; a pass is about 0.02 s per million rows (the chain's steps run
# inline in the pass).
# Peers missing from QUORVAL_PEERS_LIB (default /work/peers-lib) are
# installed there: Rsolnp 1.16 from the configured repository's archive
# (what depmixS4 needs on R 4.2), depmixS4; pomegranate is Debian's
# python3-pomegranate (apt-get, as root).
source(file.path(if (file.exists("bench/peers.R")) "bench" else ".", "peers.R"))
peers <- install_peers("depmixS4", use_peers_lib(), pomegranate = TRUE)
has <- function(p) requireNamespace(p, quietly = TRUE)
python <- peers_python

T <- as.integer(Sys.getenv("QV_BENCH_T", "1000000"))
K <- as.integer(Sys.getenv("QV_BENCH_ITER", "5"))
set.seed(1)
g <- matrix(c(0.95, 0.03, 0.02, 0.04, 0.92, 0.04, 0.02, 0.03, 0.95), 3, byrow = TRUE)
s <- integer(T)
s[1] <- 1L
u <- runif(T)
cg <- t(apply(g, 1, cumsum))
for (t in 2:T) s[t] <- 1L + sum(u[t] > cg[s[t - 1], ])
y <- rpois(T, c(1, 5, 15)[s])
lam0 <- c(0.8, 4, 12)
g0 <- matrix(c(0.9, 0.05, 0.05, 0.05, 0.9, 0.05, 0.05, 0.05, 0.9), 3, byrow = TRUE)
d0 <- rep(1 / 3, 3)
dir <- tempfile("bench-families")
dir.create(dir)
saveRDS(list(y = y, lam0 = lam0, g0 = g0, d0 = d0), file.path(dir, "data.rds"))
write(y, file.path(dir, "y.txt"), ncolumns = 1)

lib_arg <- paste(.libPaths(), collapse = .Platform$path.sep)
writeLines(c(
  "a <- commandArgs(TRUE); .libPaths(strsplit(a[3], .Platform$path.sep)[[1]])",
  "d <- readRDS(a[1]); K <- as.integer(a[4])",
  "if (a[2] == 'quorval') { suppressPackageStartupMessages(library(quorval))",
  "  init <- list(delta = d$d0, gamma = d$g0, lambda = d$lam0)",
  "  t0 <- proc.time()[[3]]",
  "  f <- suppressWarnings(fit_hmm(d$y, 3, family = poisson(), init = init, nstart = 0,",
  "                               maxit = K, tol = 1e-300, threads = 1))",
  "  el <- proc.time()[[3]] - t0",
  "  cat(sprintf('RESULT %.6f %.6f %d\\n', el, f$trace[1], length(f$trace))) }",
  "if (a[2] == 'depmix') { suppressPackageStartupMessages(library(depmixS4))",
  "  df <- data.frame(y = d$y)",
  "  mod <- depmix(y ~ 1, data = df, nstates = 3, family = poisson())",
  "  mod <- setpars(mod, c(d$d0, t(d$g0), log(d$lam0)))",
  "  ll0 <- as.numeric(logLik(mod))",
  "  t0 <- proc.time()[[3]]",
  "  f <- fit(mod, emcontrol = em.control(maxit = K - 2, tol = 0, random.start = FALSE),",
  "           verbose = FALSE)",
  "  el <- proc.time()[[3]] - t0",
  "  cat(sprintf('RESULT %.6f %.6f %d\\n', el, ll0, K)) }"), file.path(dir, "child.R"))
writeLines(c(
  "import sys, time, numpy",
  "from pomegranate import HiddenMarkovModel, PoissonDistribution",
  "y = numpy.loadtxt(sys.argv[1]); K = int(sys.argv[2])",
  "lam = [0.8, 4.0, 12.0]",
  "g = numpy.array([[0.9, 0.05, 0.05], [0.05, 0.9, 0.05], [0.05, 0.05, 0.9]])",
  "m = HiddenMarkovModel.from_matrix(g, [PoissonDistribution(l) for l in lam], [1/3.0]*3)",
  "ll0 = m.log_probability(y)",
  "t0 = time.time()",
  "m.fit([y], algorithm='baum-welch', max_iterations=K - 1, stop_threshold=-1, n_jobs=1,",
  "      verbose=False)",
  "el = time.time() - t0",
  "print('RESULT %.6f %.6f %d' % (el, ll0, K))"), file.path(dir, "pom.py"))

# One run of a command under /usr/bin/time -v: seconds, log-likelihood at
# the start, iterations and peak MB.
run <- function(cmd, args) {
  out <- suppressWarnings(system2("/usr/bin/time", c("-v", cmd, args), stdout = TRUE,
                                  stderr = TRUE))
  res <- grep("^RESULT", out, value = TRUE)
  rss <- grep("Maximum resident set size", out, value = TRUE)
  if (!length(res)) return(rep(NA_real_, 4))
  c(as.numeric(strsplit(res, " ")[[1]][2:4]), as.numeric(sub(".*: *", "", rss)) / 1024)
}
child <- function(who) function(k) run("Rscript", c(file.path(dir, "child.R"),
                                                    file.path(dir, "data.rds"), who, lib_arg, k))
peers_run <- list(quorval = child("quorval"))
if (has("depmixS4") && Sys.getenv("QV_BENCH_DEPMIX", "1") != "0")
  peers_run$depmixS4 <- child("depmix")
if (has_pomegranate())
  peers_run$pomegranate <- function(k) run(python, c(file.path(dir, "pom.py"),
                                                     file.path(dir, "y.txt"), k))
tab <- do.call(rbind, lapply(peers_run, function(f) {
  a <- f(K)
  b <- f(2L * K)
  c(per_iter = a[1] / K, marginal = (b[1] - a[1]) / K, loglik_at_start = a[2],
    iterations = a[3], peak_MB = a[4])
}))
tab <- as.data.frame(tab)
tab$per_iter_x <- tab$per_iter / tab$per_iter[1]
tab$marginal_x <- tab$marginal / tab$marginal[1]
tab$peak_ratio <- tab$peak_MB / tab$peak_MB[1]
cat(sprintf("Poisson HMM, m = 3, T = %d, one thread, %d and %d EM iterations\n", T, K, 2L * K))
print(tab, digits = 4)
