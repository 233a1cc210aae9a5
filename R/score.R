# The score of the log-likelihood from one E step. By Fisher's identity the
# gradient of the observed log-likelihood at par is the gradient of the
# expected complete-data log-likelihood Q(par' | par) at par' = par, and Q
# is a function of the E step's statistics. Each piece gives the partial
# derivatives of its part of Q in its natural parameters (a list with the
# fields of `par`); the blocks of working_map() carry them over to the
# working parameters (the score_* helpers at the end).

# Counts over probabilities, 0 where nothing is counted (a held zero).
count_ratio <- function(n, p) {
  out <- n / p
  out[n == 0] <- 0
  out
}

# ---- the emission family -------------------------------------------------------

# Multivariate normal: per state Q_j = -n_j/2 log|S| - 1/2 tr(S^-1 E_j(B))
# with E_j(B) = Syy - Szy'B - B'Szy + B'Szz B in the coordinates the engine
# works in (B the native p x d x m array of family_mvn()), so that
# dQ/dB = (Szy - Szz B) S^-1 and dQ/dS = (S^-1 E S^-1 - n S^-1) / 2 (as a
# symmetric matrix: dQ = sum(G * dS)). The means and coefficients of `par`
# give B through B = Ainv (rbind(mu, t(coef)) - e1 cy'), so their gradient
# is Ainv' dQ/dB. The guard's prior adds Psi to E and df + d + 1 to n, once
# for a tied covariance (its log density reads the first state's).
score_mvn <- function(stats, par, B, Ainv, prior = NULL, covariance = "full") {
  m <- length(par$sigma)
  p <- dim(B)[1]
  d <- dim(B)[2]
  q <- p - 1L
  out <- list(mu = vector("list", m), sigma = vector("list", m),
              coef = if (q > 0) vector("list", m))
  for (j in seq_len(m)) {
    S <- par$sigma[[j]]
    Si <- chol2inv(chol(S))
    Bj <- matrix(B[, , j], p, d)
    Szz <- matrix(stats$Szz[, , j], p, p)
    Szy <- matrix(stats$Szy[, , j], p, d)
    ZB <- Szz %*% Bj
    gB <- crossprod(Ainv, (Szy - ZB) %*% Si)
    out$mu[[j]] <- gB[1, ]
    if (q > 0) out$coef[[j]] <- t(gB[-1L, , drop = FALSE])
    E <- matrix(stats$Syy[, , j], d, d) - crossprod(Szy, Bj) - crossprod(Bj, Szy) +
      crossprod(Bj, ZB)
    n <- stats$sw[j]
    if (!is.null(prior) && (covariance != "tied" || j == 1L)) {
      E <- E + prior$scale
      n <- n + prior$df + d + 1
    }
    G <- (Si %*% E %*% Si - n * Si) / 2
    out$sigma[[j]] <- (G + t(G)) / 2
  }
  out
}

# ---- the hidden chains -----------------------------------------------------------

# Discrete time: Q = sum init log delta + sum trans log gamma.
score_discrete <- function(par, init, trans) {
  m <- length(par$delta)
  list(delta = count_ratio(init, par$delta),
       gamma = count_ratio(matrix(trans[, , 1], m, m), par$gamma))
}

# Continuous time, with the whole path of the chain as the complete data:
# Q = sum init log delta + sum_{i != j} N_ij log Q_ij + sum_i R_i Q_ii, with
# the expected jumps N and times R given by ct_counts. The entries of Q count
# as separate arguments; the working blocks keep Q a rate matrix.
score_ct <- function(par, gaps, init, trans) {
  cnt <- .Call(quorval_ct_counts, par$Q, gaps$dt, trans)
  G <- count_ratio(cnt$jumps, par$Q)
  diag(G) <- cnt$time
  list(delta = count_ratio(init, par$delta), Q = G)
}

# Semi-Markov, on the expanded chain: the series start in the first state of
# a block; expanded state k of block i ends the dwell with hazard h_k =
# p_k / S_k, S_k = 1 - sum_{l < k} p_l (p the dwell probabilities), so that
# Q_i = sum_k exit_k (log p_k - log S_k) + stay_k (log S_{k+1} - log S_k),
# and the switches add sum switch log omega.
score_hsmm <- function(par, aggsize, init, trans) {
  m <- length(par$delta)
  if (!is.null(par$aggsize)) aggsize <- par$aggsize
  block <- rep(seq_len(m), aggsize)
  dw <- par$dwellprob
  g <- matrix(0, nrow(dw), ncol(dw))
  for (i in seq_len(m)) {
    r <- which(block == i)
    n <- aggsize[i]
    p <- dw[i, seq_len(n)]
    S <- 1 - c(0, cumsum(p))
    # Where no dwell is left (S = 0, as dwell_hazards() judges it) the
    # hazard is 1 whatever p is, and the terms with that S drop out.
    live <- abs(S) > 1e-9
    ex <- trans$exit[r]
    st <- trans$stay[r]
    now <- live[seq_len(n)]
    leave <- ifelse(now, count_ratio(ex + st, S[seq_len(n)]), 0)
    move <- ifelse(live[-1L], count_ratio(st, S[-1L]), 0)
    g[i, seq_len(n)] <- ifelse(now, count_ratio(ex, p), 0) +
      rev(cumsum(rev(c(leave[-1L], 0)))) - rev(cumsum(rev(move)))
  }
  omega <- count_ratio(trans$switch, par$omega)
  diag(omega) <- 0
  list(delta = count_ratio(as.vector(rowsum(init, block)), par$delta), omega = omega,
       dwellprob = g)
}

# Transition covariates: Q = sum_t sum_ij xi_t(i, j) log P_t(i, j), the free
# moves of row i sharing `left` (what the fixed ones leave) by a softmax of
# X beta; the gradient of the coefficients of a free move j is
# sum_t X_t (xi_t(i, j) - n_t(i) P_t(i, j) / left), n_t(i) the pairs of row
# t out of i into the free moves.
score_xtrans <- function(par, X, sc, fixed, init, trans) {
  # The E step gives the pair counts times each column of the standardised
  # design X and, per row, the pairs out of each state into its free
  # moves; the gradient is formed on that design, then carried to the
  # user's coefficients (eta = X a, a = xtrans_to_std(beta)).
  a <- xtrans_to_std(par$beta, sc)
  m <- dim(a)[1]
  k <- dim(a)[3]
  ga <- array(0, dim(a))
  for (i in seq_len(m)) {
    fr <- xtrans_free(fixed, i, m)
    u <- which(fr$u)
    if (length(u) < 2L) next
    left <- if (is.null(fixed)) 1 else max(0, 1 - sum(fixed[i, !fr$u]))
    if (!(left > 0)) next
    P <- xtrans_row(a, X, fixed, i)
    for (j in setdiff(u, xtrans_ref(fr)))
      ga[i, j, ] <- trans$counts[i, j, ] - crossprod(X, trans$origin[, i] * P[, j] / left)
  }
  g <- ga
  if (k > 1L)
    for (c in 2:k) g[, , c] <- ga[, , 1] * sc$centre[c - 1L] + ga[, , c] * sc$scale[c - 1L]
  list(delta = count_ratio(init, par$delta), beta = g)
}

# ---- the working blocks --------------------------------------------------------

# A probability vector val (the entries at `pos`, with the remainder
# 1 - sum when `remainder`, whose natural gradient is 0) whose free entries
# are mass * softmax(theta) against the reference: dval_k / dtheta_a =
# val_k (delta_ka - val_a / mass).
score_simplex <- function(g, val, free, others, mass, remainder) {
  if (remainder) {
    val <- c(val, 1 - sum(val))
    g <- c(g, 0)
  }
  val[others] * (g[others] - sum(g[free] * val[free]) / mass)
}

# A covariance S = L L' with L by its log diagonal and its entries below
# the diagonal at `low`: dQ/dL = 2 G L. G may be a list (states sharing S).
score_cholesky <- function(G, S, low) {
  if (is.list(G)) G <- Reduce(`+`, G)
  L <- t(chol(S))
  GL <- 2 * G %*% L
  c(diag(GL) * diag(L), GL[low])
}

# A covariance entry (k, l) set on both sides of the diagonal.
score_entry <- function(G, k, l) {
  if (is.list(G)) G <- Reduce(`+`, G)
  if (k == l) G[k, k] else G[k, l] + G[l, k]
}
