# Fitting at scale, side by side with the peers, in one run:
#  - speed: seconds per EM iteration on one thread from the same start, at
#    T = 2e5, d = 5, m = 4 and T = 1e6, d = 4, m = 3, against depmixS4
#    (MVNresponse through makeDepmix), mhsmm (hmmfit with dmvnorm.hsmm and
#    mstep.mvnorm) and pomegranate (MultivariateGaussianDistribution), with
#    each one's log-likelihood after the same number of iterations, and the
#    compute floor: one node-probability call plus one forward pass;
#  - memory: peak resident memory of a fit above a process that only holds
#    the data (T = 4e6, d = 5, m = 4, 3 iterations; T = 1e6, d = 4, m = 3
#    beside pomegranate's), each in a child process under /usr/bin/time -v;
#  - threads: 400 series of 1000 rows, d = 4, m = 3, threads = 4 against 1,
#    and a cluster of 4 PSOCK workers, both against the serial fit;
#  - big: a fit at T = 1e7 and the memory it used.
#
#   Rscript bench/bench-fit.R
#   QV_BENCH_SECTIONS=speed,memory QV_BENCH_ITER=10 Rscript bench/bench-fit.R
#
# Peers missing from the library QUORVAL_PEERS_LIB (default /work/peers-lib)
# are installed there: Rsolnp 1.16 (what depmixS4 needs on R 4.2) from the
# configured repository's archive, depmixS4, mhsmm; pomegranate is Debian's
# python3-pomegranate, installed with apt-get when run as root.

source(file.path(if (file.exists("bench/peers.R")) "bench" else ".", "peers.R"))
peers <- install_peers(c("depmixS4", "mhsmm"), use_peers_lib(), pomegranate = TRUE)
sections <- strsplit(Sys.getenv("QV_BENCH_SECTIONS", "speed,memory,threads,big"), ",")[[1]]
K <- as.integer(Sys.getenv("QV_BENCH_ITER", "10"))
python <- peers_python
suppressPackageStartupMessages(library(quorval))
has_py <- has_pomegranate()
work <- tempfile("bench-fit-")
dir.create(work)

# ---- models and data ------------------------------------------------------
model <- function(d, m) {
  gamma <- matrix(0.05 / (m - 1), m, m)
  diag(gamma) <- 0.95
  mu <- lapply(seq_len(m), function(j) 0.6 * j * cos(seq_len(d) + j))
  sigma <- lapply(seq_len(m), function(j) {
    A <- matrix(0.3, d, d)
    diag(A) <- 1
    A * (0.5 + 0.25 * j)
  })
  list(delta = rep(1 / m, m), gamma = gamma, mu = mu, sigma = sigma)
}
simulate_data <- function(T, d, m, seed = 1, ntimes = T) {
  set.seed(seed)
  tr <- model(d, m)
  y <- do.call(rbind, lapply(ntimes, function(n)
    rmvnhmm(n, tr$delta, tr$gamma, tr$mu, tr$sigma)$series))
  # The common start: the truth moved away, so EM has work to do.
  init <- tr
  init$mu <- lapply(tr$mu, function(v) v + 0.4)
  init$sigma <- lapply(tr$sigma, function(S) S * 1.5)
  init$gamma <- 0.5 * tr$gamma + 0.5 / m
  list(y = y, init = init, ntimes = ntimes)
}
secs <- function(expr) {
  gc(FALSE)
  system.time(expr)[["elapsed"]]
}
quiet <- function(expr) suppressWarnings(suppressMessages(expr))

# ---- the contenders, each from `init` for a given number of iterations ----
# Every function returns the seconds of `n` iterations, the log-likelihood
# it reports and the number of M steps made before it (`steps`).
run_quorval <- function(dat, n, threads = 1L, cl = NULL) {
  fit <- NULL
  # Two more E steps than asked, so that the trace reaches every peer's point.
  s <- secs(fit <- quiet(fit_mvnhmm(dat$y, length(dat$init$mu), ntimes = dat$ntimes,
                                    init = dat$init, maxit = n + 2, tol = 1e-300,
                                    threads = threads, cl = cl)))
  list(secs = s, loglik = fit$trace[n + 1], steps = n, fit = fit)
}

run_depmix <- function(dat, n) {
  if (!requireNamespace("depmixS4", quietly = TRUE)) return(NULL)
  suppressPackageStartupMessages(library(depmixS4))
  y <- dat$y
  d <- ncol(y)
  m <- length(dat$init$mu)
  df <- as.data.frame(y)
  f <- stats::as.formula(paste0("cbind(", paste(names(df), collapse = ","), ") ~ 1"))
  resp <- lapply(seq_len(m), function(j) list(MVNresponse(f, data = df)))
  trans <- lapply(seq_len(m), function(i)
    transInit(~1, nstates = m, data = data.frame(rep(1, nrow(y))), pstart = dat$init$gamma[i, ]))
  prior <- transInit(~1, nstates = m, pstart = dat$init$delta, family = multinomial("identity"),
                     data = data.frame(rep(1, length(dat$ntimes))))
  mod <- makeDepmix(response = resp, transition = trans, prior = prior, ntimes = dat$ntimes,
                    homogeneous = FALSE)
  # Response parameters: the mean, then the lower triangle of the covariance.
  pars <- getpars(mod)
  emis <- unlist(lapply(seq_len(m), function(j)
    c(dat$init$mu[[j]], dat$init$sigma[[j]][lower.tri(dat$init$sigma[[j]], diag = TRUE)])))
  pars[(length(pars) - length(emis) + 1):length(pars)] <- emis
  mod <- setpars(mod, pars)
  fit <- NULL
  s <- secs(utils::capture.output(fit <- quiet(fit(mod, verbose = FALSE,
    emcontrol = em.control(maxit = n, tol = 1e-300, crit = "absolute",
                           random.start = FALSE)))))
  # Like pomegranate, its log-likelihood comes after one update more.
  list(secs = s, loglik = as.numeric(depmixS4::logLik(fit)), steps = n + 1)
}

run_mhsmm <- function(dat, n) {
  if (!requireNamespace("mhsmm", quietly = TRUE)) return(NULL)
  suppressPackageStartupMessages(library(mhsmm))
  m <- length(dat$init$mu)
  model <- hmmspec(init = dat$init$delta, trans = dat$init$gamma,
                   parms.emission = list(mu = dat$init$mu, sigma = dat$init$sigma),
                   dens.emission = dmvnorm.hsmm)
  x <- list(x = dat$y, N = dat$ntimes)
  class(x) <- "hsmm.data"
  fit <- NULL
  # hmmfit records the log-likelihood of each iteration before its M step.
  # Its M step (mstep.mvnorm) takes cov.wt()'s unbiased covariances, not the
  # maximum-likelihood ones, so its log-likelihood drifts a little.
  s <- secs(fit <- quiet(hmmfit(x, model, mstep = mstep.mvnorm, maxit = n + 1, tol = -1)))
  list(secs = s, loglik = fit$loglik[n + 1], steps = n)
}

py_script <- '
import sys, time, resource, numpy as np
from pomegranate import HiddenMarkovModel, MultivariateGaussianDistribution
path, mode = sys.argv[1], sys.argv[6]
T, d, m, n = (int(v) for v in sys.argv[2:6])
y = np.fromfile(path + ".y", dtype=np.float64).reshape((d, T)).T.copy()
par = np.fromfile(path + ".par", dtype=np.float64)
if mode == "data":
    print("loaded", y.shape); sys.exit(0)
delta = par[:m]; gamma = par[m:m + m*m].reshape((m, m)).T
k = m + m*m
mus = [par[k + j*d:k + (j+1)*d] for j in range(m)]; k += m*d
sig = [par[k + j*d*d:k + (j+1)*d*d].reshape((d, d)) for j in range(m)]
def build():
    dists = [MultivariateGaussianDistribution(mus[j], sig[j]) for j in range(m)]
    return HiddenMarkovModel.from_matrix(gamma, dists, delta)
model = build()
t0 = time.time()
model.fit([y], max_iterations=n, min_iterations=n, stop_threshold=-1.0,
          algorithm="baum-welch", n_jobs=1, verbose=False)
t1 = time.time()
print("%.6f %.10f" % (t1 - t0, model.log_probability(y)))
'
py_file <- file.path(work, "pom.py")
writeLines(py_script, py_file)
write_py_data <- function(dat, path) {
  writeBin(as.vector(dat$y), paste0(path, ".y"))
  i <- dat$init
  writeBin(c(i$delta, as.vector(i$gamma), unlist(i$mu), unlist(i$sigma)), paste0(path, ".par"))
}
run_pomegranate <- function(dat, n) {
  if (!has_py) return(NULL)
  path <- file.path(work, "pom")
  write_py_data(dat, path)
  out <- system2(python, c(py_file, path, nrow(dat$y), ncol(dat$y), length(dat$init$mu), n, "fit"),
                 stdout = TRUE, stderr = FALSE)
  v <- as.numeric(strsplit(tail(out, 1), " ")[[1]])
  # Its fit() makes one update more than max_iterations.
  list(secs = v[1], loglik = v[2], steps = n + 1)
}

# ---- speed ---------------------------------------------------------------
if ("speed" %in% sections) {
  cat("\n== seconds per EM iteration, one thread, same start ==\n")
  rows <- list()
  for (cfg in list(c(T = 2e5, d = 5, m = 4), c(T = 1e6, d = 4, m = 3))) {
    dat <- simulate_data(cfg[["T"]], cfg[["d"]], cfg[["m"]])
    # Per iteration: the time of K runs less that of one, over K - 1; the
    # log-likelihood beside quorval's after as many M steps.
    q <- NULL
    per <- function(run) {
      a <- run(dat, 1)
      b <- run(dat, K)
      if (is.null(a) || is.null(b)) return(c(NA, NA, NA))
      if (!is.null(b$fit)) q <<- b$fit
      c(max(b$secs - a$secs, 0) / (K - 1), b$loglik, b$steps)
    }
    res <- list(quorval = per(run_quorval))
    np <- NULL
    t_np <- secs(np <- nodeprob_mvn(dat$y, dat$init$mu, dat$init$sigma))
    t_fw <- secs(hmm_loglik(dat$init$delta, dat$init$gamma, np, dat$ntimes))
    rm(np)
    res <- c(res, list(depmixS4 = per(run_depmix), mhsmm = per(run_mhsmm),
                       pomegranate = per(run_pomegranate)))
    steps <- vapply(res, `[`, 0, 3)
    tab <- data.frame(T = cfg[["T"]], d = cfg[["d"]], m = cfg[["m"]], package = names(res),
                      sec_per_iter = vapply(res, `[`, 0, 1), M_steps = steps,
                      loglik = vapply(res, `[`, 0, 2),
                      quorval_loglik = ifelse(is.na(steps), NA, q$trace[steps + 1]),
                      row.names = NULL)
    tab$vs_quorval <- tab$sec_per_iter / tab$sec_per_iter[1]
    print(tab, digits = 10, row.names = FALSE)
    qi <- tab$sec_per_iter[1]
    fastest <- min(tab$sec_per_iter[-1], na.rm = TRUE)
    cat(sprintf(paste0("  fastest peer / quorval: %.1fx (target >= 10x); compute floor ",
                       "(node probabilities %.3f s + forward pass %.3f s) = %.3f s, ",
                       "iteration / floor = %.2f (target <= 1.5)\n"),
                fastest / qi, t_np, t_fw, t_np + t_fw, qi / (t_np + t_fw)))
    cat(sprintf("  largest |loglik - quorval's| after the same M steps: %.3g\n",
                max(abs(tab$loglik - tab$quorval_loglik), na.rm = TRUE)))
    rows[[length(rows) + 1]] <- tab
  }
}

# ---- memory --------------------------------------------------------------
# Peak resident memory (MB) of an Rscript child under /usr/bin/time -v.
peak_mb <- function(cmd, args) {
  err <- tempfile()
  system2("/usr/bin/time", c("-v", cmd, args), stdout = FALSE, stderr = err)
  line <- grep("Maximum resident set size", readLines(err), value = TRUE)
  as.numeric(sub(".*: *", "", line)) / 1024
}
lib_arg <- paste(.libPaths(), collapse = .Platform$path.sep)
child_script <- file.path(work, "child.R")
writeLines(c(
  "a <- commandArgs(TRUE); .libPaths(strsplit(a[3], .Platform$path.sep)[[1]])",
  "dat <- readRDS(a[1]); invisible(sum(dat$y[1, ]))",
  "if (a[2] == 'fit') { suppressPackageStartupMessages(library(quorval))",
  "  fit <- suppressWarnings(fit_mvnhmm(dat$y, length(dat$init$mu), ntimes = dat$ntimes,",
  "    init = dat$init, maxit = as.integer(a[4]), tol = 1e-300)); cat(fit$loglik, '\\n') }",
  "if (a[2] == 'lib') suppressPackageStartupMessages(library(quorval))"), child_script)

if ("memory" %in% sections) {
  cat("\n== peak memory above a process that only holds the data (MB) ==\n")
  for (cfg in list(c(T = 4e6, d = 5, m = 4), c(T = 1e6, d = 4, m = 3))) {
    dat <- simulate_data(cfg[["T"]], cfg[["d"]], cfg[["m"]])
    f <- file.path(work, "mem.rds")
    saveRDS(dat, f, compress = FALSE)
    base <- peak_mb("Rscript", c(child_script, f, "lib", lib_arg))
    fit <- peak_mb("Rscript", c(child_script, f, "fit", lib_arg, 3))
    row <- data.frame(T = cfg[["T"]], d = cfg[["d"]], m = cfg[["m"]],
                      data_MB = round(as.numeric(object.size(dat$y)) / 2^20),
                      quorval_above_data = round(fit - base))
    if (has_py) {
      path <- file.path(work, "pom")
      write_py_data(dat, path)
      dims <- format(c(cfg[["T"]], cfg[["d"]], cfg[["m"]]), scientific = FALSE, trim = TRUE)
      pb <- peak_mb(python, c(py_file, path, dims, 3, "data"))
      pf <- peak_mb(python, c(py_file, path, dims, 3, "fit"))
      row$pomegranate_above_data <- round(pf - pb)
    }
    print(row, row.names = FALSE)
    rm(dat)
    unlink(f)
  }
  cat("  targets: at most 400 MB at T = 4e6; no more than pomegranate at T = 1e6\n")
}

# ---- threads and a cluster -------------------------------------------------
if ("threads" %in% sections) {
  n <- 2L * K
  cat("\n== 400 series of 1000 rows, d = 4, m = 3: seconds per iteration ==\n")
  dat <- simulate_data(4e5, 4, 3, ntimes = rep(1000, 400))
  cl <- parallel::makePSOCKcluster(4)
  invisible(parallel::clusterCall(cl, function(p) .libPaths(p), .libPaths()))
  invisible(parallel::clusterEvalQ(cl, library(quorval)))
  # Per iteration, as above: the time of n iterations less that of one.
  per_iter <- function(...) {
    a <- run_quorval(dat, 1, ...)
    b <- run_quorval(dat, n, ...)
    list(secs = (b$secs - a$secs) / (n - 1), total = b$secs, fit = b$fit)
  }
  one <- per_iter(threads = 1L)
  four <- per_iter(threads = 4L)
  clu <- per_iter(cl = cl)
  parallel::stopCluster(cl)
  rel <- function(a, b) {
    f <- c("mu", "sigma", "gamma")
    max(abs(unlist(a$fit[f]) - unlist(b$fit[f])) / pmax(abs(unlist(b$fit[f])), 1))
  }
  print(data.frame(run = c("threads = 1", "threads = 4", "cl: 4 PSOCK workers"),
                   sec_per_iter = c(one$secs, four$secs, clu$secs),
                   speedup = one$secs / c(one$secs, four$secs, clu$secs),
                   fit_seconds = c(one$total, four$total, clu$total),
                   identical_to_serial = c(TRUE, identical(four$fit$trace, one$fit$trace), NA),
                   max_rel_diff = c(0, rel(four, one), rel(clu, one))), row.names = FALSE)
  cat("  target: threads = 4 at least 2.5x faster than threads = 1; cl faster too\n")
  cat("  (fit_seconds of the cluster include cutting the data into shards and shipping them)\n")
}

# ---- a fit at T = 1e7 -----------------------------------------------------
if ("big" %in% sections) {
  cat("\n== a fit at T = 1e7, d = 3, m = 3, from its default random starts, 4 threads ==\n")
  dat <- simulate_data(1e7, 3, 3, ntimes = rep(1e5, 100))
  f <- file.path(work, "big.rds")
  saveRDS(dat, f, compress = FALSE)
  rm(dat)
  script <- file.path(work, "big.R")
  writeLines(c(
    "a <- commandArgs(TRUE); .libPaths(strsplit(a[2], .Platform$path.sep)[[1]])",
    "dat <- readRDS(a[1]); suppressPackageStartupMessages(library(quorval))",
    "t <- system.time(fit <- fit_mvnhmm(dat$y, 3, ntimes = dat$ntimes, threads = 4))",
    "cat(sprintf('loglik %.2f, %d iterations, converged %s, %.0f s\\n', fit$loglik,",
    "  fit$iterations, fit$converged, t[['elapsed']]))"), script)
  err <- tempfile()
  out <- system2("/usr/bin/time", c("-v", "Rscript", script, f, lib_arg), stdout = TRUE,
                 stderr = err)
  cat(" ", out, "\n")
  line <- grep("Maximum resident set size", readLines(err), value = TRUE)
  cat(sprintf("  peak resident memory %.0f MB of a %.0f GB machine (data %.0f MB)\n",
              as.numeric(sub(".*: *", "", line)) / 1024,
              as.numeric(system("awk '/MemTotal/ {print $2}' /proc/meminfo", intern = TRUE)) / 2^20,
              1e7 * 3 * 8 / 2^20))
  unlink(f)
}
unlink(work, recursive = TRUE)
