# Fixtures for data with missing components.

# Punches holes into y: each component is missing with probability `frac`,
# and rows `empty` lose every component.
with_holes <- function(y, frac, empty = integer(0)) {
  y[matrix(stats::runif(length(y)) < frac, nrow(y))] <- NA
  y[empty, ] <- NA
  y
}

# The engine's model list of a multivariate normal family.
mvn_family_list <- function(y, mu, sigma, coef = NULL, diagonal = FALSE) {
  m <- length(mu)
  d <- length(mu[[1]])
  B <- simplify2array(lapply(seq_len(m), function(j)
    if (is.null(coef)) matrix(mu[[j]], 1) else rbind(mu[[j]], t(coef[[j]]))))
  mp <- quorval:::missing_patterns(y)
  list(B = B, sigma = simplify2array(sigma), diagonal = diagonal,
       pattern = mp$pattern, observed = mp$observed)
}

# State means at every row: a T x d matrix for state j.
state_means <- function(T, mu, coef, x, j) {
  M <- matrix(mu[[j]], T, length(mu[[j]]), byrow = TRUE)
  if (!is.null(coef)) M <- M + x %*% t(coef[[j]])
  M
}

# Log densities of the observed part of every row, one mvtnorm call per row
# and state; 0 for a row with nothing observed.
ref_logdens <- function(y, mu, sigma, coef = NULL, x = NULL) {
  T <- nrow(y)
  out <- matrix(0, T, length(mu))
  for (j in seq_along(mu)) {
    M <- state_means(T, mu, coef, x, j)
    for (t in seq_len(T)) {
      o <- !is.na(y[t, ])
      if (any(o))
        out[t, j] <- mvtnorm::dmvnorm(y[t, o], M[t, o], sigma[[j]][o, o, drop = FALSE],
                                      log = TRUE)
    }
  }
  out
}

# Log-likelihood by a plain scaled forward pass over stacked series; `gamma`
# is a transition matrix or a function of t giving the step into row t.
ref_forward <- function(delta, gamma, dens, ntimes = nrow(dens)) {
  step <- if (is.function(gamma)) gamma else function(t) gamma
  ll <- 0
  start <- 0
  for (n in ntimes) {
    a <- delta
    for (t in start + seq_len(n)) {
      a <- (if (t == start + 1) a else drop(a %*% step(t))) * dens[t, ]
      ll <- ll + log(sum(a))
      a <- a / sum(a)
    }
    start <- start + n
  }
  ll
}

# Conditional means from the precision matrix Q = S^-1:
# E[y_m | y_o] = mu_m - Q_mm^-1 Q_mo (y_o - mu_o).
ref_impute <- function(y, post, mu, sigma, coef = NULL, x = NULL) {
  out <- y
  for (t in seq_len(nrow(y))) {
    mis <- is.na(y[t, ])
    if (!any(mis)) next
    fill <- 0
    for (j in seq_along(mu)) {
      M <- state_means(nrow(y), mu, coef, x, j)[t, ]
      Q <- solve(sigma[[j]])
      e <- M[mis]
      if (!all(mis))
        e <- e - solve(Q[mis, mis, drop = FALSE],
                       Q[mis, !mis, drop = FALSE] %*% (y[t, !mis] - M[!mis]))
      fill <- fill + post[t, j] * e
    }
    out[t, mis] <- fill
  }
  out
}
