# The E step in plain R, written for clarity rather than speed: the oracle
# that the compiled engine is tested against, and a stand-in where it is not
# built. Same arguments and result as engine_estep().

# Means of every row under every state: a T x d x m array.
state_means_r <- function(y, x, B) {
  z <- cbind(rep(1, nrow(y)), x)
  p <- dim(B)[1]
  m <- dim(B)[3]
  array(vapply(seq_len(m), function(j) z %*% matrix(B[, , j], p, ncol(y)),
               matrix(0, nrow(y), ncol(y))), c(nrow(y), ncol(y), m))
}

mvn_logdens_r <- function(y, x, family) {
  B <- family$B
  m <- dim(B)[3]
  d <- ncol(y)
  mu <- state_means_r(y, x, B)
  obs <- !is.na(y)
  out <- matrix(0, nrow(y), m)
  for (j in seq_len(m)) {
    S <- matrix(family$sigma[, , j], d, d)
    if (isTRUE(family$diagonal)) S <- diag(diag(S), d)
    # One factorisation per missingness pattern (complete rows included).
    key <- apply(obs, 1, function(o) paste(as.integer(o), collapse = ""))
    for (k in unique(key)) {
      rows <- which(key == k)
      o <- obs[rows[1], ]
      if (!any(o)) next
      L <- chol(S[o, o, drop = FALSE])
      r <- y[rows, o, drop = FALSE] - mu[rows, o, j]
      u <- backsolve(L, t(r), transpose = TRUE)
      out[rows, j] <- -0.5 * colSums(u^2) - sum(log(diag(L))) - 0.5 * sum(o) * log(2 * pi)
    }
  }
  out
}

# The chain as an M x M x G array of transition matrices, an initial
# distribution of length M and the emission state of every chain state.
expand_chain_r <- function(chain, m) {
  if (chain$type == "indexed") {
    M <- length(chain$delta)
    return(list(delta = chain$delta, P = array(chain$P, c(M, M, length(chain$P) / M^2)),
                block = seq_len(M), index = chain$index))
  }
  size <- chain$size
  block <- rep(seq_along(size), size)
  M <- sum(size)
  entry <- cumsum(c(1, size))[seq_along(size)]
  last <- cumsum(size)
  P <- matrix(0, M, M)
  for (r in seq_len(M)) {
    i <- block[r]
    h <- chain$hazard[r]
    P[r, if (r == last[i]) r else r + 1L] <- 1 - h
    for (k in seq_along(size)[-i]) P[r, entry[k]] <- P[r, entry[k]] + h * chain$omega[i, k]
  }
  delta <- numeric(M)
  delta[entry] <- chain$delta
  list(delta = delta, P = array(P, c(M, M, 1)), block = block, index = NULL)
}

engine_estep_r <- function(y, x, ntimes, family, chain, posterior = FALSE) {
  m <- dim(family$B)[3]
  ch <- expand_chain_r(chain, m)
  M <- length(ch$delta)
  G <- dim(ch$P)[3]
  T <- nrow(y)
  # Log densities of the chain states, shifted by each row's largest.
  ld <- mvn_logdens_r(y, x, family)[, ch$block, drop = FALSE]
  shift <- apply(ld, 1, max)
  shift[!is.finite(shift)] <- 0
  e <- exp(ld - shift)
  slice <- if (is.null(ch$index)) rep(1L, T) else as.integer(ch$index)
  alpha <- matrix(0, T, M)
  s <- numeric(T)
  W <- matrix(0, T, M)
  init <- numeric(M)
  trans <- array(0, c(M, M, G))
  loglik <- 0
  start <- 0L
  for (n in as.integer(ntimes)) {
    rows <- start + seq_len(n)
    for (u in seq_len(n)) {
      t <- rows[u]
      a <- if (u == 1L) ch$delta * e[t, ] else
        drop(alpha[t - 1L, ] %*% matrix(ch$P[, , slice[t]], M, M)) * e[t, ]
      s[t] <- sum(a)
      if (!(s[t] > 0))
        return(list(loglik = -Inf, bad_row = t, init = NULL, trans = NULL, stats = NULL,
                    posterior = NULL))
      alpha[t, ] <- a / s[t]
      loglik <- loglik + log(s[t]) + shift[t]
    }
    beta <- rep(1, M)
    W[rows[n], ] <- alpha[rows[n], ]
    for (u in rev(seq_len(n))[-n]) {
      t <- rows[u]
      eb <- e[t, ] * beta
      Pt <- matrix(ch$P[, , slice[t]], M, M)
      trans[, , slice[t]] <- trans[, , slice[t]] + outer(alpha[t - 1L, ], eb) * Pt / s[t]
      beta <- drop(Pt %*% eb) / s[t]
      W[t - 1L, ] <- alpha[t - 1L, ] * beta
    }
    init <- init + W[rows[1], ]
    start <- start + n
  }
  post <- W %*% outer(ch$block, seq_len(m), `==`)
  list(loglik = loglik, bad_row = 0L, init = init,
       trans = if (chain$type == "indexed") trans else hsmm_counts_r(trans[, , 1], chain),
       stats = mvn_stats_r(y, x, family, post),
       posterior = if (posterior) post)
}

# Expected moves along, out of and between the blocks of a semi-Markov chain.
hsmm_counts_r <- function(xi, chain) {
  size <- chain$size
  m <- length(size)
  block <- rep(seq_len(m), size)
  entry <- cumsum(c(1, size))[seq_len(m)]
  last <- cumsum(size)
  M <- sum(size)
  along <- ifelse(seq_len(M) %in% last, seq_len(M), seq_len(M) + 1L)
  sw <- matrix(0, m, m)
  exit <- numeric(M)
  for (r in seq_len(M)) {
    k <- seq_len(m)[-block[r]]
    exit[r] <- sum(xi[r, entry[k]])
    sw[block[r], k] <- sw[block[r], k] + xi[r, entry[k]]
  }
  list(stay = xi[cbind(seq_len(M), along)], exit = exit, switch = sw)
}

# Weighted moments of every state; a missing block is replaced by its
# conditional mean and adds its conditional covariance to Syy.
mvn_stats_r <- function(y, x, family, w) {
  B <- family$B
  p <- dim(B)[1]
  d <- ncol(y)
  m <- ncol(w)
  z <- cbind(rep(1, nrow(y)), x)
  mu <- state_means_r(y, x, B)
  obs <- !is.na(y)
  Szz <- array(0, c(p, p, m))
  Szy <- array(0, c(p, d, m))
  Syy <- array(0, c(d, d, m))
  for (j in seq_len(m)) {
    S <- matrix(family$sigma[, , j], d, d)
    if (isTRUE(family$diagonal)) S <- diag(diag(S), d)
    yh <- y
    extra <- matrix(0, d, d)
    for (t in which(rowSums(!obs) > 0)) {
      o <- obs[t, ]
      mi <- !o
      K <- if (any(o)) S[mi, o, drop = FALSE] %*% solve(S[o, o, drop = FALSE]) else
        matrix(0, sum(mi), 0)
      yh[t, mi] <- mu[t, mi, j] + K %*% (y[t, o] - mu[t, o, j])
      extra[mi, mi] <- extra[mi, mi] + w[t, j] *
        (S[mi, mi, drop = FALSE] - K %*% S[o, mi, drop = FALSE])
    }
    Szz[, , j] <- crossprod(z, w[, j] * z)
    Szy[, , j] <- crossprod(z, w[, j] * yh)
    Syy[, , j] <- crossprod(yh, w[, j] * yh) + extra
  }
  list(sw = colSums(w), Szz = Szz, Szy = Szy, Syy = Syy)
}
