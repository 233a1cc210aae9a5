# A cluster that fails under a fit: a worker that dies, a cluster that was
# stopped, and select_states(), which must stop rather than tabulate them.

# Two PSOCK workers that load the quorval under test.
test_cluster <- function(n = 2L) {
  cl <- parallel::makePSOCKcluster(n)
  parallel::clusterCall(cl, function(p) invisible(.libPaths(p)),
                        c(dirname(getNamespaceInfo("quorval", "path")), .libPaths()))
  cl
}

# Closing the master's ends is enough to end the live workers, and it
# cannot fail on a dead one as stopCluster() does.
drop_cluster <- function(cl) for (node in cl) try(close(node$con), silent = TRUE)

test_that("a worker that dies mid-fit is named, and select_states stops on it", {
  set.seed(41)
  y <- matrix(rnorm(1200), ncol = 2)
  nt <- c(300, 300)
  cl <- test_cluster()
  on.exit(drop_cluster(cl))
  pid <- parallel::clusterCall(cl[2], Sys.getpid)[[1]]
  # Worker 2 kills itself in its third E step, mid-fit.
  parallel::clusterCall(cl[2], function() {
    ns <- asNamespace("quorval")
    estep <- get("worker_estep", ns)
    calls <- 0
    unlockBinding("worker_estep", ns)
    assign("worker_estep", function(...) {
      calls <<- calls + 1
      if (calls == 3) tools::pskill(Sys.getpid(), tools::SIGKILL)
      estep(...)
    }, envir = ns)
    invisible()
  })
  expect_error(fit_mvnhmm(y, 2, ntimes = nt, nstart = 2, cl = cl),
               sprintf("cluster worker 2 \\(host %s, PID %d\\) died .*so the fit stopped",
                       Sys.info()[["nodename"]], pid),
               class = "quorval_cluster_error")
  # Now the set-up of each fit meets the dead worker.
  expect_error(select_states(y, m = 1:2, ntimes = nt, nstart = 2, cl = cl),
               "cluster worker 2 died", class = "quorval_cluster_error")
})

test_that("a stopped cluster is named as such by the fitters and bootstrap", {
  set.seed(42)
  y <- matrix(rnorm(400), ncol = 2)
  fit <- fit_mvnhmm(y, 2, ntimes = c(100, 100), nstart = 2)
  cl <- test_cluster(1L)
  parallel::stopCluster(cl)
  stopped <- "'cl' is a stopped cluster"
  expect_error(fit_mvnhmm(y, 2, ntimes = c(100, 100), init = fit, cl = cl), stopped)
  expect_error(select_states(y, m = 1:2, nstart = 2, cl = cl), stopped,
               class = "quorval_cluster_error")
  expect_error(bootstrap(fit, B = 2, cl = cl), stopped)
})

test_that("select_states checks that the fitter returns fits", {
  y <- matrix(rnorm(200), ncol = 2)
  expect_error(select_states(y, m = 1:2, fitter = mean),
               "'fitter' must be a fitting function .* class \"numeric\"")
  expect_error(select_states(y, m = 1:2, fitter = "fit_mvnhmm"), "'fitter' must be")
})
