# References for the inference kernels: sums over every state path of a tiny
# series, the layout the kernels give to stacked series, and a plain forward
# pass over mvtnorm densities.

# One series with node probabilities P (n x m); trans[[t]] is the transition
# matrix from row t to row t + 1. Returns the log-likelihood, the smoothed
# state probabilities and the pair probabilities (pair (a, b) in column
# a + m (b - 1)).
brute_force <- function(delta, trans, P) {
  n <- nrow(P)
  m <- ncol(P)
  paths <- as.matrix(expand.grid(rep(list(seq_len(m)), n)))
  w <- apply(paths, 1, function(z) {
    v <- delta[z[1]] * P[1, z[1]]
    for (t in seq_len(n - 1)) v <- v * trans[[t]][z[t], z[t + 1]] * P[t + 1, z[t + 1]]
    v
  })
  L <- sum(w)
  Gamma <- matrix(0, n, m)
  for (t in seq_len(n)) for (j in seq_len(m)) Gamma[t, j] <- sum(w[paths[, t] == j]) / L
  xi <- matrix(0, n - 1, m * m)
  for (t in seq_len(n - 1)) for (a in seq_len(m)) for (b in seq_len(m))
    xi[t, a + m * (b - 1)] <- sum(w[paths[, t] == a & paths[, t + 1] == b]) / L
  list(loglik = log(L), Gamma = Gamma, xi = xi)
}

# Brute force over stacked series: series k has rows rows[[k]] of P and the
# step matrices trans[[k]]. The pair row at the end of every series but the
# last is zero.
brute_force_stacked <- function(delta, trans, P, ntimes) {
  ends <- cumsum(ntimes)
  parts <- lapply(seq_along(ntimes), function(k) {
    rows <- (ends[k] - ntimes[k] + 1):ends[k]
    brute_force(delta, trans[[k]], P[rows, , drop = FALSE])
  })
  m <- ncol(P)
  xi <- do.call(rbind, lapply(seq_along(parts), function(k)
    if (k < length(parts)) rbind(parts[[k]]$xi, 0) else parts[[k]]$xi))
  Gamma <- do.call(rbind, lapply(parts, `[[`, "Gamma"))
  list(colsumgamma = matrix(colSums(Gamma), m), colsumxi = matrix(colSums(xi), m, m),
       Gamma = Gamma, xi = xi, loglik = sum(sapply(parts, `[[`, "loglik")))
}

# gamma^k by k - 1 successive products, gamma itself for k <= 1.
power_by_products <- function(gamma, k) {
  r <- gamma
  if (k >= 2) for (i in 2:k) r <- r %*% gamma
  r
}

# Largest elementwise relative difference. Every quantity compared is a sum
# of a few dozen positive products, formed in another order on each side, so
# both agree to a few ulps per term.
rel_tol <- 1e-12
expect_rel <- function(actual, expected, tol = rel_tol) {
  testthat::expect_identical(dim(actual), dim(expected))
  diff <- abs(actual - expected)
  scale <- pmax(abs(expected), .Machine$double.xmin)
  testthat::expect_lte(max(c(0, diff / scale)), tol)
}

# The forward-backward result against a reference list of the same layout.
expect_fb <- function(res, ref, tol = rel_tol) {
  testthat::expect_named(res, c("colsumgamma", "colsumxi", "Gamma", "xi", "loglik"))
  for (nm in c("colsumgamma", "colsumxi", "Gamma", "xi")) expect_rel(res[[nm]], ref[[nm]], tol)
  testthat::expect_lte(abs(res$loglik - ref$loglik), tol * max(1, abs(ref$loglik)))
}

# The scaled forward recursion over mvtnorm densities, one transition matrix
# per row (G[t, , ] the step into row t; a matrix: the same every step):
# log-likelihood, one-step predictive and filtered state probabilities.
plain_forward <- function(y, delta, G, mu, sigma, ntimes = nrow(y)) {
  T <- nrow(y)
  m <- length(mu)
  if (length(dim(G)) == 2L) G <- aperm(array(G, c(m, m, T)), c(3, 1, 2))
  dens <- vapply(seq_len(m), function(j) mvtnorm::dmvnorm(y, mu[[j]], sigma[[j]]), numeric(T))
  dens <- matrix(dens, T, m)
  pred <- filt <- matrix(0, T, m)
  ll <- 0
  start <- 0
  for (n in ntimes) {
    for (t in start + seq_len(n)) {
      p <- if (t == start + 1) delta else as.vector(a %*% G[t, , ])
      pred[t, ] <- p
      a <- p * dens[t, ]
      ll <- ll + log(sum(a))
      a <- a / sum(a)
      filt[t, ] <- a
    }
    start <- start + n
  }
  list(loglik = ll, pred = pred, filt = filt)
}

plain_loglik <- function(y, delta, G, mu, sigma, ntimes = nrow(y)) {
  plain_forward(y, delta, G, mu, sigma, ntimes)$loglik
}
