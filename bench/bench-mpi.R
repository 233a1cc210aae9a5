# A fit at T = 4e6 (4000 series of 1000 rows, d = 4, m = 3) on one thread,
# on 4 threads, on a cluster of 4 PSOCK workers and on 4 MPI worker ranks
# (snow over Rmpi: `mpirun -np 5`, rank 0 driving), all from the same start:
# seconds per EM iteration (the median of the iterations after the first,
# as the fit's verbose output times them) and the log-likelihood each
# reaches after n iterations.
#
#   Rscript bench/bench-mpi.R
#   QV_BENCH_ITER=5 QV_BENCH_T=1e6 Rscript bench/bench-mpi.R
#
# The MPI run is this script again under mpirun (with --quorval-mpi), in a
# child job under `timeout`; it needs Debian's r-cran-rmpi and r-cran-snow,
# and is left out without them. As root, Open MPI wants
# OMPI_ALLOW_RUN_AS_ROOT=1 and OMPI_ALLOW_RUN_AS_ROOT_CONFIRM=1, set here.

suppressPackageStartupMessages(library(quorval))
n_iter <- as.integer(Sys.getenv("QV_BENCH_ITER", "10"))
T_rows <- as.numeric(Sys.getenv("QV_BENCH_T", "4e6"))
workers <- 4L

bench_data <- function(T, d = 4L, m = 3L, len = 1000L) {
  set.seed(19)
  gamma <- matrix(0.05 / (m - 1), m, m)
  diag(gamma) <- 0.95
  mu <- lapply(seq_len(m), function(j) rep(1.5 * (j - 1), d))
  sigma <- lapply(seq_len(m), function(j) {
    A <- matrix(0.3, d, d)
    diag(A) <- 1
    A * (0.5 + 0.25 * j)
  })
  ntimes <- rep(len, T / len)
  y <- do.call(rbind, lapply(ntimes, function(n)
    rmvnhmm(n, rep(1 / m, m), gamma, mu, sigma)$series))
  init <- list(delta = rep(1 / m, m), gamma = 0.5 * gamma + 0.5 / m,
               mu = lapply(mu, function(v) v + 0.4), sigma = lapply(sigma, function(S) S * 1.5))
  list(y = y, ntimes = ntimes, init = init)
}

# Seconds per iteration (the median of the times that verbose = TRUE prints
# for each iteration: an M step and an E step, without the set-up and the
# final posterior) and the log-likelihood after n_iter iterations.
per_iter <- function(dat, ...) {
  fit <- NULL
  gc(FALSE)
  total <- system.time(out <- utils::capture.output(fit <- suppressWarnings(
    fit_mvnhmm(dat$y, 3, ntimes = dat$ntimes, init = dat$init, maxit = n_iter, tol = 1e-300,
               verbose = TRUE, ...))))[["elapsed"]]
  it <- grep("^ *iteration", out, value = TRUE)
  secs <- as.numeric(sub(".* ([0-9.]+) s$", "\\1", it))
  c(sec_per_iter = stats::median(secs[-1]), fit_seconds = total, loglik = fit$loglik)
}

args <- commandArgs(TRUE)
if ("--quorval-mpi" %in% args) {
  # Under mpirun: ranks above 0 serve the cluster, rank 0 fits and shuts
  # the cluster down with the sequence of the vignette.
  suppressMessages(library(Rmpi))
  if (mpi.comm.rank(0) > 0) {
    sink(nullfile())
    snow::workLoop(snow::makeMPImaster())
    mpi.quit()
  }
  cl <- snow::makeMPIcluster()
  res <- per_iter(bench_data(T_rows), cl = cl)
  saveRDS(res, args[length(args)])
  snow::stopCluster(cl)
  invisible(mpi.finalize())
  quit(save = "no")
}

cat(sprintf("\n== T = %g (%g series of 1000 rows), d = 4, m = 3: seconds per iteration ==\n",
            T_rows, T_rows / 1000))
dat <- bench_data(T_rows)
rows <- list()
rows[["threads = 1"]] <- per_iter(dat, threads = 1L)
rows[["threads = 4"]] <- per_iter(dat, threads = 4L)
cl <- parallel::makePSOCKcluster(workers)
invisible(parallel::clusterCall(cl, function(p) .libPaths(p), .libPaths()))
rows[["cl: 4 PSOCK workers"]] <- per_iter(dat, cl = cl)
parallel::stopCluster(cl)
rm(dat)

self <- if (file.exists("bench/bench-mpi.R")) "bench/bench-mpi.R" else "bench-mpi.R"
has_mpi <- length(find.package(c("Rmpi", "snow"), quiet = TRUE)) == 2L &&
  nzchar(Sys.which("mpirun")) && nzchar(Sys.which("timeout"))
if (has_mpi) {
  out <- tempfile(fileext = ".rds")
  log <- tempfile(fileext = ".log")
  env <- c(paste0("R_LIBS=", paste(.libPaths(), collapse = ":")),
           paste0("QV_BENCH_ITER=", n_iter), paste0("QV_BENCH_T=", T_rows),
           "OMPI_ALLOW_RUN_AS_ROOT=1", "OMPI_ALLOW_RUN_AS_ROOT_CONFIRM=1",
           "OMPI_MCA_rmaps_base_oversubscribe=1")
  status <- system2("timeout", c("-k", "10", "1800", "mpirun", "-np", workers + 1L, "Rscript",
                                 self, "--quorval-mpi", out),
                    stdout = log, stderr = log, env = env)
  if (status == 0L && file.exists(out)) {
    rows[["cl: 4 MPI ranks (mpirun -np 5)"]] <- readRDS(out)
  } else {
    cat("the MPI run failed (exit status ", status, "):\n", sep = "")
    cat(utils::tail(readLines(log), 20), sep = "\n")
  }
} else {
  cat("(no MPI run: Rmpi, snow, mpirun or timeout is missing)\n")
}
tab <- as.data.frame(do.call(rbind, rows))
one <- tab$sec_per_iter[1]
tab <- data.frame(run = names(rows), sec_per_iter = round(tab$sec_per_iter, 3),
                  speedup = round(one / tab$sec_per_iter, 2),
                  fit_seconds = round(tab$fit_seconds, 1),
                  loglik = sprintf("%.6f", tab$loglik),
                  loglik_diff = signif(tab$loglik - tab$loglik[1], 3))
print(tab, row.names = FALSE)
cat(sprintf(paste("  %d iterations; fit_seconds include shipping the shards and the",
                  "posterior\n"), n_iter))
