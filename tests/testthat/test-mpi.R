# The MPI path of the vignette, where Rmpi and an MPI launcher are installed:
# a fit on MPI workers is the serial fit, and the shutdown sequence returns.
# Each MPI job runs under `timeout`, so a shutdown that hangs fails the test
# instead of the run. Not under valgrind or the sanitizers: the MPI library
# is not what they look at, and the preloaded runtime would reach the ranks.

mpi_script <- '
args <- commandArgs(TRUE)
.libPaths(c(args[3], .libPaths()))
suppressMessages(library(Rmpi))
if (args[2] == "ranks" && mpi.comm.rank(0) > 0) {
  sink(nullfile())
  snow::workLoop(snow::makeMPImaster())
  mpi.quit()
}
library(quorval)
cl <- if (args[2] == "ranks") snow::makeMPIcluster() else
  parallel::makeCluster(2, type = "MPI")
invisible(parallel::clusterCall(cl, function(p) invisible(.libPaths(p)), .libPaths()))
set.seed(5)
gam <- matrix(c(0.9, 0.1, 0.2, 0.8), 2, byrow = TRUE)
mu <- list(c(0, 0), c(2, 1))
sim <- rmvnhmm(1200, c(0.5, 0.5), gam, mu, list(diag(2), diag(2)))
nt <- c(300, 400, 200, 300)
# From a start near the truth: each iteration costs a round trip of messages.
init <- list(delta = c(0.5, 0.5), gamma = matrix(0.5, 2, 2), mu = mu,
             sigma = list(diag(2), diag(2)))
mpi <- fit_mvnhmm(sim$series, 2, ntimes = nt, init = init, cl = cl)
ref <- fit_mvnhmm(sim$series, 2, ntimes = nt, init = init)
pids <- unlist(parallel::clusterCall(cl, Sys.getpid))
saveRDS(list(mpi = mpi, ref = ref, pids = pids, master = Sys.getpid()), args[1])
if (args[2] == "ranks") {
  snow::stopCluster(cl)
} else {
  for (node in cl) snow::sendCall(node, function() {
    Rmpi::mpi.finalize()
    q("no")
  }, list())
}
invisible(mpi.finalize())
'

test_that("a fit on MPI workers is the serial fit, and the cluster shuts down", {
  # Loading Rmpi here would start MPI in this process, and mpirun refuses to
  # run from inside an MPI job: look for the packages without loading them.
  skip_if(!nzchar(system.file(package = "Rmpi")) || !nzchar(system.file(package = "snow")),
          "Rmpi or snow is not installed")
  skip_if(!nzchar(Sys.which("mpirun")) || !nzchar(Sys.which("timeout")),
          "no mpirun or timeout")
  skip_if(nzchar(Sys.getenv("QUORVAL_VALGRIND")) || grepl("asan", Sys.getenv("LD_PRELOAD")),
          "not under valgrind or the sanitizers")
  dir <- tempfile("mpi")
  dir.create(dir)
  on.exit(unlink(dir, recursive = TRUE))
  script <- file.path(dir, "fit.R")
  writeLines(mpi_script, script)
  lib <- dirname(getNamespaceInfo("quorval", "path"))
  # Two workers whatever the number of cores; as root, Open MPI wants consent.
  env <- c("OMPI_MCA_rmaps_base_oversubscribe=1", "OMPI_ALLOW_RUN_AS_ROOT=1",
           "OMPI_ALLOW_RUN_AS_ROOT_CONFIRM=1", "LD_PRELOAD=")
  # All ranks started by mpirun (rank 0 drives), and workers spawned from one.
  for (mode in c("ranks", "spawn")) {
    out <- file.path(dir, paste0(mode, ".rds"))
    log <- file.path(dir, paste0(mode, ".log"))
    np <- if (mode == "ranks") "3" else "1"
    status <- system2("timeout", c("-k", "5", "90", "mpirun", "-np", np, "Rscript", script,
                                   out, mode, lib),
                      stdout = log, stderr = log, env = env)
    info <- paste(c(sprintf("mode %s, exit status %d:", mode, status),
                    utils::tail(readLines(log), 20)), collapse = "\n")
    expect_identical(status, 0L, label = info)
    expect_true(file.exists(out), label = info)
    if (!file.exists(out)) next
    r <- readRDS(out)
    expect_length(unique(c(r$pids, r$master)), 3L)  # the fit ran on two other processes
    expect_identical(r$mpi$iterations, r$ref$iterations)
    expect_lt(abs(r$mpi$loglik - r$ref$loglik) / abs(r$ref$loglik), 1e-12)
    for (f in c("delta", "gamma", "mu", "sigma", "posterior"))
      expect_lt(max(abs(unlist(r$mpi[[f]]) - unlist(r$ref[[f]]))), 1e-10, label = paste(mode, f))
  }
})
