# Coverage of the 95% Wald intervals of confint() over 500 simulated fits of
# a two-state bivariate model with 20 series of 100 rows. Each fit starts at
# the truth (so that the states keep their labels); an interval covers when
# it contains the true value. Prints the coverage per parameter and over
# all parameters; the target is 93-97%.
#
#   Rscript bench/coverage.R        (QV_COVERAGE_REPS, QV_COVERAGE_CORES)
suppressPackageStartupMessages(library(quorval))
reps <- as.integer(Sys.getenv("QV_COVERAGE_REPS", "500"))
cores <- as.integer(Sys.getenv("QV_COVERAGE_CORES", "4"))
truth <- list(delta = c(0.6, 0.4),
              gamma = matrix(c(0.9, 0.1, 0.2, 0.8), 2, byrow = TRUE),
              mu = list(c(0, 0), c(2, 1)),
              sigma = list(matrix(c(1, 0.3, 0.3, 1), 2), matrix(c(0.5, -0.2, -0.2, 1.5), 2)))
K <- 20
n <- 100
one <- function(r) {
  set.seed(1000 + r)
  sims <- lapply(seq_len(K), function(k)
    rmvnhmm(n, truth$delta, truth$gamma, truth$mu, truth$sigma))
  y <- do.call(rbind, lapply(sims, `[[`, "series"))
  fit <- suppressWarnings(fit_mvnhmm(y, 2, ntimes = rep(n, K), init = truth))
  ci <- confint(fit)
  tv <- c(quorval:::params_gamma(truth), quorval:::params_mvn(truth))[rownames(ci)]
  ci[, 1] <= tv & tv <= ci[, 2]
}
clock <- proc.time()[[3]]
hits <- parallel::mclapply(seq_len(reps), one, mc.cores = cores)
secs <- proc.time()[[3]] - clock
H <- do.call(rbind, hits)
by_param <- colMeans(H, na.rm = TRUE)
cat(sprintf("Coverage of 95%% Wald intervals over %d fits (%.0f s on %d cores)\n\n", reps,
            secs, cores))
print(data.frame(parameter = names(by_param), coverage = round(100 * by_param, 1)),
      row.names = FALSE)
groups <- sub("\\[.*", "", names(by_param))
cat("\nBy kind of parameter:\n")
print(round(100 * tapply(colMeans(H, na.rm = TRUE), groups, mean), 1))
cat(sprintf("\nAll parameters: %.1f%% (target 93-97%%)\n", 100 * mean(H, na.rm = TRUE)))
