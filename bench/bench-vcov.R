# Time of vcov() (the observed information by central differences of the
# fast log-likelihood) on one series of T = 1e5 rows, d = 3, m = 3: 35 free
# parameters, about 2500 log-likelihood evaluations. The target is seconds,
# not minutes.
#
#   Rscript bench/bench-vcov.R
suppressPackageStartupMessages(library(quorval))
set.seed(20240612)
T <- 1e5
gam <- matrix(0.02, 3, 3)
diag(gam) <- 0.96
truth <- list(delta = rep(1 / 3, 3), gamma = gam,
              mu = list(c(0, 0, 0), c(2, 1, 0), c(-1, 2, 1)),
              sigma = list(diag(3), matrix(0.5, 3, 3) + diag(0.5, 3), diag(c(2, 1, 0.5))))
sim <- rmvnhmm(T, truth$delta, truth$gamma, truth$mu, truth$sigma)
fit <- fit_mvnhmm(sim$series, 3, init = truth)
rows <- list()
for (th in c(1L, 4L)) {
  secs <- system.time(V <- vcov(fit, threads = th))[["elapsed"]]
  rows[[length(rows) + 1]] <- data.frame(T = T, d = 3, m = 3, threads = th,
                                         parameters = sum(!is.na(diag(V))),
                                         seconds = round(secs, 2),
                                         target = "seconds, not minutes")
}
cat("vcov() of a fit\n")
print(do.call(rbind, rows), row.names = FALSE)
