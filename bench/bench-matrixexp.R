# Time and accuracy of matrixexp against expm::expm.
# Run from the package root after installing:  Rscript bench/bench-matrixexp.R
suppressMessages(library(quorval))
qv <- function(name, ...) .Call(paste0("quorval_", name), ..., PACKAGE = "quorval")
# The timing loop calls the routine through its address, so that the table
# shows the kernel and not the lookup of the symbol by name.
matrixexp_addr <- getNativeSymbolInfo("quorval_matrixexp", "quorval")$address

generator <- function(m, spread = 0) {
  Q <- matrix(rexp(m * m) * 10^runif(m * m, -spread, spread), m, m)
  diag(Q) <- 0
  diag(Q) <- -rowSums(Q)
  Q
}

# Microseconds per call, from enough repetitions to last about 0.2 s.
per_call <- function(f) {
  f()
  reps <- 10L
  repeat {
    el <- system.time(for (k in seq_len(reps)) f())[["elapsed"]]
    if (el > 0.2) return(1e6 * el / reps)
    reps <- reps * 4L
  }
}

set.seed(1)
timing <- NULL
for (m in c(2, 4, 8, 16, 17, 32)) {
  Q <- generator(m)
  for (nrm in c(1, 1e2, 1e5)) {
    t <- nrm / max(rowSums(abs(Q)))
    A <- Q * t
    timing <- rbind(timing, data.frame(
      m = m, norm = nrm,
      quorval_us = round(per_call(function() .Call(matrixexp_addr, Q, t)), 1),
      expm_us = round(per_call(function() expm::expm(A)), 1)))
  }
}
timing$speedup <- round(timing$expm_us / timing$quorval_us, 1)
cat("matrixexp vs expm::expm, microseconds per call\n")
print(timing, row.names = FALSE)

# Largest absolute difference from expm::expm per decade of ||Qt||_inf,
# over generators of order 2 to 10 whose rates spread over up to 6 decades.
set.seed(2)
acc <- NULL
for (dec in -3:5) {
  worst <- 0
  for (rep in 1:300) {
    m <- sample(2:10, 1)
    Q <- generator(m, sample(0:3, 1))
    nrm <- if (dec == 5) 1e5 else 10^(dec + runif(1))
    t <- nrm / max(rowSums(abs(Q)))
    worst <- max(worst, abs(qv("matrixexp", Q, t) - expm::expm(Q * t)))
  }
  acc <- rbind(acc, data.frame(norm_from = 10^dec, norm_to = 10^min(dec + 1, 5),
                               max_abs_diff = signif(worst, 3)))
}
cat("\nmax |matrixexp - expm::expm| per decade of ||Qt||_inf (300 generators each)\n")
print(acc, row.names = FALSE)

# Against the closed form of a two-state chain (rates a, b over 4 decades).
two_state_exp <- function(a, b, t) {
  s <- a + b
  e <- exp(-s * t)
  matrix(c(b + a * e, b - b * e, a - a * e, a + b * e) / s, 2, 2)
}
set.seed(3)
cf <- NULL
for (nrm in 10^(-3:5)) {
  wq <- we <- 0
  for (k in 1:200) {
    a <- 10^runif(1, -2, 2)
    b <- 10^runif(1, -2, 2)
    t <- nrm / (2 * max(a, b))
    Q <- matrix(c(-a, b, a, -b), 2, 2)
    ref <- two_state_exp(a, b, t)
    wq <- max(wq, abs(qv("matrixexp", Q, t) - ref))
    we <- max(we, abs(expm::expm(Q * t) - ref))
  }
  cf <- rbind(cf, data.frame(norm = nrm, quorval = signif(wq, 3), expm = signif(we, 3)))
}
cat("\nmax abs error against the two-state closed form (200 chains each)\n")
print(cf, row.names = FALSE)
