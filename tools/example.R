# Worked example: simulate a 3-state bivariate series, fit it by EM, decode it,
# print the estimates against the truth and save a plot.
# Usage: Rscript tools/example.R [plot.png]   (default: a file in tempdir())
library(quorval)
args <- commandArgs(trailingOnly = TRUE)
png_file <- if (length(args)) args[1] else file.path(tempdir(), "quorval-example.png")

delta <- c(0.5, 0.3, 0.2)
gamma <- matrix(c(0.90, 0.05, 0.05,
                  0.10, 0.85, 0.05,
                  0.05, 0.10, 0.85), 3, byrow = TRUE)
mu <- list(c(-2, 0), c(0, 2), c(3, -1))
sigma <- list(diag(2), matrix(c(1, 0.6, 0.6, 1), 2), matrix(c(0.5, -0.2, -0.2, 0.8), 2))

set.seed(2024)
sim <- rmvnhmm(800, delta, gamma, mu, sigma)
fit <- fit_mvnhmm(sim$series, m = 3, nstart = 5)
decoded <- predict(fit, type = "viterbi")

cat(sprintf("EM: %d iterations, log-likelihood %.3f, AIC %.1f, BIC %.1f\n\n",
            fit$iterations, fit$loglik, AIC(fit), BIC(fit)))
# One row per parameter: the means, the transition probabilities (row by
# row) and the covariances (upper triangles).
ut <- function(S) S[upper.tri(S, diag = TRUE)]
est <- data.frame(
  parameter = c(sprintf("mean[%d] y%d", rep(1:3, each = 2), 1:2),
                sprintf("gamma[%d,%d]", rep(1:3, each = 3), 1:3),
                sprintf("sigma[%d] %s", rep(1:3, each = 3), c("11", "12", "22"))),
  true = c(unlist(mu), t(gamma), unlist(lapply(sigma, ut))),
  fitted = c(unlist(fit$mu), t(fit$gamma), unlist(lapply(fit$sigma, ut))))
est$difference <- est$fitted - est$true
cat("Estimates against the truth:\n")
print(cbind(est[1], round(est[-1], 3)), row.names = FALSE)
cat(sprintf("\nViterbi path agrees with the simulated states at %.1f%% of the %d time points\n",
            100 * mean(decoded == sim$state), length(decoded)))

grDevices::png(png_file, width = 900, height = 700)
plot(fit, type = "series")
invisible(grDevices::dev.off())
cat("plot of the series coloured by decoded state saved to", png_file, "\n")
