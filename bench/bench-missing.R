# Node probabilities and the E step with missing components: 10% of the
# components missing at random, against the same data complete, and against
# one mvtnorm::dmvnorm call per (pattern, state) on the observed parts.
#
#   R_LIBS=<library holding quorval> Rscript bench/bench-missing.R
suppressPackageStartupMessages({
  library(quorval)
  library(mvtnorm)
})
ns <- asNamespace("quorval")

T <- 2e5; d <- 5L; m <- 4L; frac <- 0.1; runs <- 15L

set.seed(2024)
y <- matrix(rnorm(T * d, sd = 2), T, d)
mu <- lapply(seq_len(m), function(j) rnorm(d))
sigma <- lapply(seq_len(m), function(j) {
  A <- matrix(rnorm(d * d), d)
  crossprod(A) + diag(d)
})
ym <- y
ym[sample(length(y), frac * length(y))] <- NA
pats <- ns$missing_patterns(ym)
fam0 <- ns$missing_family(mu, sigma)
fam1 <- ns$missing_family(mu, sigma, patterns = pats)
gamma <- matrix(0.1 / (m - 1), m, m)
diag(gamma) <- 0.9
chain <- list(type = "indexed", delta = rep(1 / m, m), P = array(gamma, c(m, m, 1)),
              index = NULL)

# Best wall time of several runs, in milliseconds, after one warm-up call each;
# the contenders take turns, so that a busy spell of the machine hits them alike.
best_ms <- function(fs, runs) {
  for (f in fs) f()
  times <- matrix(NA_real_, runs, length(fs), dimnames = list(NULL, names(fs)))
  for (r in seq_len(runs)) {
    for (i in seq_along(fs)) {
      t0 <- Sys.time()
      fs[[i]]()
      times[r, i] <- as.numeric(Sys.time() - t0, units = "secs")
    }
  }
  1e3 * apply(times, 2, min)
}

# The observed parts of each pattern's rows, one dmvnorm call per state.
per_pattern <- function() {
  out <- matrix(0, T, m)
  rows <- split(seq_len(T), pats$pattern)
  for (g in names(rows)) {
    r <- rows[[g]]
    o <- if (g == "0") rep(TRUE, d) else pats$observed[as.integer(g), ]
    if (!any(o)) next
    for (j in seq_len(m))
      out[r, j] <- mvtnorm::dmvnorm(ym[r, o, drop = FALSE], mu[[j]][o],
                                    sigma[[j]][o, o, drop = FALSE], log = TRUE)
  }
  out
}

fs <- list(
  ld_full = function() ns$mvn_logdens(y, NULL, fam0),
  ld_miss = function() ns$mvn_logdens(ym, NULL, fam1),
  np_full = function() nodeprob_mvn(y, mu, sigma),
  np_miss = function() nodeprob_mvn(ym, mu, sigma),
  mvt = per_pattern)
es <- list(
  es_full = function() ns$engine_estep(y, NULL, T, fam0, chain),
  es_miss = function() ns$engine_estep(ym, NULL, T, fam1, chain))

# Agreement first: the densities of the observed parts.
stopifnot(max(abs(exp(fs$ld_miss()) / exp(per_pattern()) - 1)) < 1e-12)

t <- c(best_ms(fs, runs), best_ms(es, 5L))
tab <- data.frame(
  what = c("mvn_logdens, complete", "mvn_logdens, 10% missing",
           "nodeprob_mvn, complete (kernel)", "nodeprob_mvn, 10% missing",
           "mvtnorm::dmvnorm per (pattern, state), 10% missing",
           "engine_estep, complete", "engine_estep, 10% missing"),
  ms = t[c("ld_full", "ld_miss", "np_full", "np_miss", "mvt", "es_full", "es_miss")],
  ratio = c(1, t[["ld_miss"]] / t[["ld_full"]], 1, t[["np_miss"]] / t[["np_full"]],
            t[["mvt"]] / t[["ld_miss"]], 1, t[["es_miss"]] / t[["es_full"]]))
names(tab)[3] <- "ratio"

cat(sprintf("Missing components, T = %g, d = %d, m = %d, %g%% missing at random (%d patterns, %.0f%% of rows hit); best of %d runs (E step: 5)\n",
            T, d, m, 100 * frac, nrow(pats$observed), 100 * mean(pats$pattern > 0), runs))
cat(sprintf("R %s, %d cores (parallel::detectCores()); every call single-threaded\n",
            getRversion(), parallel::detectCores()))
cat("ratio: to the complete-data line above it; for mvtnorm, to mvn_logdens with missing\n")
print(format(tab, digits = 3), row.names = FALSE, right = FALSE)
cat(sprintf("\nlog densities with missing components: %.2fx the complete-data time (target <= 2)\n",
            t[["ld_miss"]] / t[["ld_full"]]))
