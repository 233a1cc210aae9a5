# R-level rebuilds of the package's random recipes from R's own stream.

# Standard normals by the polar method on runif(0, 32767) pairs, then one
# runif(0, 1) pair per attempt for an odd last value; filled column-major.
polar_normals <- function(n, d) {
  N <- n * d
  z <- numeric(N)
  c <- 3.051850947599719e-05
  i <- 1
  while (i + 1 <= N) {
    repeat {
      u1 <- runif(1, 0, 32767); t1 <- (u1 + u1) * c - 1
      u2 <- runif(1, 0, 32767); t2 <- (u2 + u2) * c - 1
      w <- t1 * t1 + t2 * t2
      if (w < 1) break
    }
    s <- sqrt((-2 * log(w)) / w)
    z[i] <- t1 * s; z[i + 1] <- t2 * s
    i <- i + 2
  }
  if (N %% 2 == 1) {
    repeat {
      t1 <- runif(1) * 2 - 1; t2 <- runif(1) * 2 - 1
      w <- t1 * t1 + t2 * t2
      if (w < 1) break
    }
    z[N] <- t1 * sqrt((-2 * log(w)) / w)
  }
  matrix(z, n, d)
}

ref_mvrnorm <- function(n, mean, sigma) {
  Z <- polar_normals(n, ncol(sigma))
  sweep(Z %*% chol(sigma), 2, mean, `+`)
}

# One uniform per label; the first category whose cumulative probability exceeds it.
ref_rmultinomial <- function(n, k, prob, labels) {
  cum <- cumsum(prob[seq_len(k)])
  vapply(runif(n), function(u) {
    j <- which(u < cum)[1]
    if (is.na(j)) NA_real_ else labels[j]
  }, 0)
}

ref_mvnhmm_gen <- function(n, delta, gamma, mu, sigma) {
  m <- length(mu)
  p <- ncol(sigma[[1]])
  series <- matrix(0, n, p); state <- numeric(n)
  for (t in seq_len(n)) {
    prob <- if (t == 1) delta else gamma[state[t - 1], ]
    state[t] <- ref_rmultinomial(1, m, prob, seq_len(m))
    s <- state[t]
    series[t, ] <- ref_mvrnorm(1, mu[[s]], sigma[[s]])
  }
  list(series = series, state = matrix(state))
}
