# Node probabilities of a multivariate normal model: the package's kernels
# against one call per state of mvtnorm::dmvnorm and mvnfast::dmvn.
#
#   R_LIBS=<library holding quorval> Rscript bench/bench-nodeprob.R
suppressPackageStartupMessages({
  library(quorval)
  library(mvtnorm)
  library(mvnfast)
})

T <- 2e5; d <- 5L; m <- 4L; q <- 3L; runs <- 15L
qv <- function(name, ...) .Call(paste0("quorval_", name), ..., PACKAGE = "quorval")

set.seed(2024)
y <- matrix(rnorm(T * d, sd = 2), T, d)
mu <- lapply(seq_len(m), function(j) rnorm(d))
sigma <- lapply(seq_len(m), function(j) {
  A <- matrix(rnorm(d * d), d)
  crossprod(A) + diag(d)
})
x <- matrix(rnorm(T * q), T, q)
coef <- array(rnorm(d * q * m, sd = 0.5), c(d, q, m))
intercept <- array(unlist(mu), c(1, d, m))

# Best wall time of several runs, in milliseconds, after one warm-up call each.
# The contenders take turns, so that a busy spell of the machine hits them alike.
best_ms <- function(fs) {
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

per_state <- function(dens) function() vapply(seq_len(m), function(j) dens(j), numeric(T))
nocov <- function() qv("getnodeprob_nocov_mvn", y, mu, sigma, m, d, 0L, list())
part2 <- function() qv("getnodeprob_part2", y, x, coef, intercept, sigma, m, d)
mvt <- per_state(function(j) mvtnorm::dmvnorm(y, mu[[j]], sigma[[j]]))
mvf <- per_state(function(j) mvnfast::dmvn(y, mu[[j]], sigma[[j]]))
# The covariate model through mvnfast: residuals formed in R, then one call per state.
mvf2 <- per_state(function(j) {
  res <- y - x %*% t(coef[, , j]) - matrix(intercept[1, , j], T, d, byrow = TRUE)
  mvnfast::dmvn(res, rep(0, d), sigma[[j]])
})

# The kernels must agree with the references before their times mean anything.
rel <- function(a, b) max(abs(a / b - 1))
stopifnot(rel(nocov(), mvt()) < 1e-10, rel(nocov(), mvf()) < 1e-10,
          rel(part2(), mvf2()) < 1e-10)

t <- best_ms(list(nocov = nocov, mvt = mvt, mvf = mvf, part2 = part2, mvf2 = mvf2))
t_nocov <- t[["nocov"]]; t_mvt <- t[["mvt"]]; t_mvf <- t[["mvf"]]
t_part2 <- t[["part2"]]; t_mvf2 <- t[["mvf2"]]

tab <- data.frame(
  what = c("getnodeprob_nocov_mvn", "mvtnorm::dmvnorm, once per state",
           "mvnfast::dmvn, once per state",
           "getnodeprob_part2 (q = 3)", "mvnfast::dmvn on R-made residuals"),
  ms = c(t_nocov, t_mvt, t_mvf, t_part2, t_mvf2),
  ratio = c(1, t_mvt / t_nocov, t_mvf / t_nocov, 1, t_mvf2 / t_part2))
names(tab)[3] <- "ratio to kernel"

cat(sprintf("Node probabilities, T = %g, d = %d, m = %d; best of %d runs\n", T, d, m, runs))
cat(sprintf("R %s, %d cores (parallel::detectCores()); every call single-threaded\n",
            getRversion(), parallel::detectCores()))
print(format(tab, digits = 3), row.names = FALSE, right = FALSE)
cat(sprintf("\nnocov against the faster reference: %.2fx faster (target >= 1, aim 1.5)\n",
            min(t_mvt, t_mvf) / t_nocov))
