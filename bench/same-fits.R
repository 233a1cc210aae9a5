# Fits of every fitter from the same starting values, under this build and
# under another build of quorval (a library given as the first argument,
# e.g. one installed from an earlier commit): the log-likelihoods and the
# iteration counts side by side. A refactoring of the fitters must leave
# both unchanged.
#   Rscript bench/same-fits.R /path/to/other/library [this library]
args <- commandArgs(TRUE)
if (identical(Sys.getenv("QV_SAME_FITS_CHILD"), "")) {
  if (length(args) < 1L) stop("usage: Rscript bench/same-fits.R OTHER_LIB [THIS_LIB]")
  self <- sub("^--file=", "", grep("^--file=", commandArgs(FALSE), value = TRUE))
  run <- function(lib) {
    out <- tempfile(fileext = ".rds")
    env <- c(paste0("R_LIBS=", lib), "QV_SAME_FITS_CHILD=1")
    status <- system2("Rscript", c(self, out), env = env)
    if (status != 0) stop("the fits failed under ", lib)
    readRDS(out)
  }
  this <- if (length(args) > 1L) args[2] else .libPaths()[1]
  a <- run(args[1])
  b <- run(this)
  print(data.frame(other_loglik = a[, 1], this_loglik = b[, 1],
                   rel_diff = signif(abs(a[, 1] - b[, 1]) / abs(a[, 1]), 3),
                   other_iter = a[, 2], this_iter = b[, 2]))
  quit(save = "no")
}
library(quorval)
set.seed(11)
g <- matrix(c(0.9, 0.1, 0.2, 0.8), 2, byrow = TRUE)
sim <- rmvnhmm(600, c(0.5, 0.5), g, list(c(0, 0), c(3, 1)), list(diag(2), matrix(c(1, .4, .4, 1), 2)))
y <- sim$series
x <- cbind(a = sin(seq_len(600) / 17))
y2 <- y + 1.5 * x[, 1]
ym <- y; ym[sample(length(ym), 200)] <- NA
init <- list(delta = c(0.5, 0.5), gamma = g, mu = list(c(0.2, 0), c(2.5, 1)),
             sigma = list(diag(2), diag(2)))
initx <- c(init, list(coef = list(matrix(0, 2, 1), matrix(0, 2, 1))))
z <- cbind(z = sin(seq_len(600) / 30))
times <- cumsum(c(0, rep_len(c(1, 2, 0.5), 599)))
Q <- matrix(c(-0.1, 0.1, 0.2, -0.2), 2, byrow = TRUE)
yp <- rpois(600, c(1, 5, 15)[rep(1:3, each = 200)])
yk <- factor(sample(letters[1:3], 600, TRUE))
initp <- list(delta = rep(1 / 3, 3), gamma = matrix(0.1, 3, 3) + diag(0.7, 3),
              lambda = c(0.8, 4, 12))
# Four states and a long series: the terms of every origin side by side, in
# chunks over the threads.
s4 <- rep(rep(1:4, length.out = 400), each = 50)
y4 <- cbind(stats::rnorm(20000, s4), stats::rnorm(20000, -s4))
z4 <- cbind(z = as.vector(stats::filter(stats::rnorm(20000), 0.95, "recursive")) / 3)
init4 <- list(delta = rep(0.25, 4), gamma = matrix(0.1, 4, 4) + diag(0.6, 4),
              mu = lapply(1:4, function(j) c(j, -j)), sigma = rep(list(diag(2)), 4))
cases <- list(
  full = function() fit_mvnhmm(y, 2, init = init),
  stacked = function() fit_mvnhmm(y, 2, ntimes = c(300, 200, 100), init = init),
  diagonal = function() fit_mvnhmm(y, 2, init = init, covariance = "diagonal"),
  spherical = function() fit_mvnhmm(y, 2, init = init, covariance = "spherical"),
  tied = function() fit_mvnhmm(y, 2, init = init, covariance = "tied"),
  fixed = function() fit_mvnhmm(y, 2, init = init, fixed = list(mu = list(c(0, NA), NULL))),
  prior = function() fit_mvnhmm(y, 2, init = init, prior = TRUE),
  covariates = function() fit_mvnhmm(y2, 2, x = x, init = initx),
  missing = function() fit_mvnhmm(ym, 2, init = init),
  xtrans = function() fit_mvnhmm(y, 2, xtrans = z, init = init),
  xtrans4 = function() fit_mvnhmm(y4, 4, xtrans = z4, init = init4, threads = 2L),
  ct = function() fit_mvnhmm_ct(y, 2, times = times, init = c(init[-2], list(Q = Q))),
  ct_missing = function() fit_mvnhmm_ct(ym, 2, times = times, init = c(init[-2], list(Q = Q))),
  hsmm = function() fit_mvnhsmm(y, 2, aggsize = c(4, 3), init = c(init[-2], list(
    omega = matrix(c(0, 1, 1, 0), 2), dwellprob = rbind(c(0.2, 0.2, 0.2, 0.2), c(0.3, 0.3, 0.3, 0))))),
  hsmm_tied = function() fit_mvnhsmm(y, 2, aggsize = c(4, 3), covariance = "tied", init = c(init[-2], list(
    omega = matrix(c(0, 1, 1, 0), 2), dwellprob = rbind(c(0.2, 0.2, 0.2, 0.2), c(0.3, 0.3, 0.3, 0))))),
  # Discrete families: their distinct values, and fits stopped at the
  # iteration limit (whose posterior comes from the last E step).
  poisson = function() suppressWarnings(fit_hmm(yp, 3, family = poisson(), nstart = 0, init = initp,
                                                maxit = 5)),
  poisson_far = function() fit_hmm(yp + 1e6, 3, family = poisson(), nstart = 0,
                                   init = replace(initp, "lambda", list(initp$lambda + 1e6))),
  zip = function() fit_hmm(yp, 2, family = zero_inflated(poisson()), nstart = 3, maxit = 20),
  categorical = function() fit_hmm(yk, 2, family = categorical(), nstart = 3, maxit = 20),
  blocks = function() fit_hmm(cbind(y[, 1], yp), 2, family = list(gaussian(), poisson()),
                              nstart = 3, maxit = 20)
)
# A case the other build cannot fit (a family it does not have) gives NA.
res <- t(sapply(cases, function(f) tryCatch({
  fit <- f()
  c(loglik = fit$loglik, iterations = fit$iterations)
}, error = function(e) c(loglik = NA_real_, iterations = NA_real_))))
saveRDS(res, args[1])
