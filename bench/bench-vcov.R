# Time of vcov(): the observed information by central differences of the
# analytic score (2p E steps, the default) against central differences of
# the fast log-likelihood (2p^2 forward passes, the former method), on
#   - one series of T = 500 rows, m = 2, d = 5, 10, 15, 20 (full covariances:
#     p = 2 (d + d (d + 1) / 2) + 2 working parameters), and
#   - one series of T = 1e5 rows, d = 3, m = 3.
# Both run in the same session on one thread; `se_rel_diff` is the largest
# relative difference of their standard errors. Target: at least 20x at
# d = 20.
#
#   Rscript bench/bench-vcov.R
suppressPackageStartupMessages(library(quorval))
ns <- asNamespace("quorval")

# Standard errors and seconds of one method.
timed_se <- function(fit, use_score) {
  secs <- system.time({
    V <- ns$natural_vcov(ns$working_vcov(fit, 1L, use_score = use_score))
  })[["elapsed"]]
  list(se = sqrt(diag(V)), secs = secs, p = sum(!is.na(diag(V))))
}

case <- function(T, d, m, seed) {
  set.seed(seed)
  gam <- matrix(0.1 / (m - 1), m, m)
  diag(gam) <- 0.9
  R <- 0.3^abs(outer(seq_len(d), seq_len(d), "-"))
  mu <- lapply(seq_len(m), function(j) rep(1.5 * (j - 1), d) + 0.2 * seq_len(d))
  sigma <- lapply(seq_len(m), function(j) (1 + 0.5 * (j - 1)) * R)
  sim <- rmvnhmm(T, rep(1 / m, m), gam, mu, sigma)
  fit <- fit_mvnhmm(sim$series, m, init = list(delta = rep(1 / m, m), gamma = gam, mu = mu,
                                               sigma = sigma))
  new <- timed_se(fit, TRUE)
  old <- timed_se(fit, FALSE)
  ok <- is.finite(new$se) & is.finite(old$se)
  data.frame(T = T, d = d, m = m, parameters = length(ns$working_map(fit)$theta),
             old_s = round(old$secs, 2), new_s = round(new$secs, 2),
             speedup = round(old$secs / new$secs, 1),
             se_rel_diff = sprintf("%.1e", max(abs(new$se[ok] / old$se[ok] - 1))),
             target = if (d == 20) ">= 20x" else "")
}

rows <- list()
for (d in c(5, 10, 15, 20)) rows[[length(rows) + 1]] <- case(500, d, 2, 20240600 + d)
rows[[length(rows) + 1]] <- case(1e5, 3, 3, 20240612)
cat("vcov() of a fit: score differences (new) against log-likelihood differences (old)\n")
print(do.call(rbind, rows), row.names = FALSE)
