# Covariates on the transition probabilities. The step into row t uses
#   P(S_t = j | S_{t-1} = i) = exp(eta_ij(t)) / sum_k exp(eta_ik(t)),
#   eta_ij(t) = beta[i, j, ] . (1, xtrans[t, ]),  eta_ii = 0.
# `beta` is an m x m x (1 + ncol(xtrans)) array with zero slices beta[i, i, ].
# Fixed entries of gamma (NA = free) hold at every t: a fixed zero drops the
# move, a fixed probability c keeps it, and the free moves share 1 - sum(c)
# through the softmax, the reference (eta = 0) being the diagonal when it is
# free and the first free move otherwise.
#
# To the engine the chain is "indexed" with one slice per row (G = T), and
# the pair statistics come back per row: the M step needs them per row.

# The origin whose eta is 0 in row i.
xtrans_ref <- function(free) {
  i <- free$i
  if (free$u[i]) i else which(free$u)[1]
}

xtrans_free <- function(fixed, i, m) {
  u <- if (is.null(fixed)) rep(TRUE, m) else is.na(fixed[i, ])
  list(i = i, u = u)
}

# The m x m x T array of the steps into every row (slice t: from row t - 1
# into row t). X = cbind(1, xtrans).
xtrans_probs <- function(beta, X, fixed = NULL) {
  m <- dim(beta)[1]
  T <- nrow(X)
  P <- array(0, c(m, m, T))
  for (i in seq_len(m)) P[i, , ] <- t(xtrans_row(beta, X, fixed, i))
  P
}

# T x m probabilities of the moves out of state i.
xtrans_row <- function(beta, X, fixed, i) {
  m <- dim(beta)[1]
  fr <- xtrans_free(fixed, i, m)
  u <- which(fr$u)
  out <- matrix(0, nrow(X), m)
  if (!is.null(fixed) && any(!fr$u)) {
    fx <- fixed[i, !fr$u]
    out[, !fr$u] <- rep(fx, each = nrow(X))
    left <- max(0, 1 - sum(fx))
  } else {
    left <- 1
  }
  if (!length(u)) return(out)
  eta <- X %*% t(matrix(beta[i, u, ], length(u), dim(beta)[3]))
  eta <- eta - eta[, match(xtrans_ref(fr), u)]
  mx <- eta[, 1]
  for (c in seq_len(ncol(eta))[-1]) mx <- pmax(mx, eta[, c])
  e <- exp(eta - mx)
  out[, u] <- left * e / rowSums(e)
  out
}

# Log-likelihood of the moves out of state i given the expected counts
# N (T x m, row t: the pairs of the step into t) over the free moves.
xtrans_row_loglik <- function(beta, X, fixed, i, N) {
  fr <- xtrans_free(fixed, i, dim(beta)[1])
  P <- xtrans_row(beta, X, fixed, i)[, fr$u, drop = FALSE]
  Nu <- N[, fr$u, drop = FALSE]
  pos <- Nu > 0
  sum(Nu[pos] * log(P[pos]))
}

# M step: for every origin i a weighted multinomial logistic regression of
# the expected counts trans[i, , t] on (1, xtrans[t, ]), by Newton steps
# halved until the log-likelihood does not fall, so the EM is a generalised
# EM whose log-likelihood never falls. Steps stop once the Newton decrement
# says that less than 1e-10 (relative) is left to gain. trans: the engine's
# m x m x T array.
xtrans_mstep <- function(beta, X, trans, fixed = NULL, steps = 5L) {
  m <- dim(beta)[1]
  k <- ncol(X)
  T <- nrow(X)
  for (i in seq_len(m)) {
    fr <- xtrans_free(fixed, i, m)
    ref <- xtrans_ref(fr)
    if (is.na(ref)) next
    others <- setdiff(which(fr$u), ref)
    nk <- length(others)
    if (!nk) next
    N <- t(matrix(trans[i, c(ref, others), ], nk + 1L, T))
    tot <- rowSums(N)
    if (!(sum(tot) > 0)) next
    N <- N[, -1L, drop = FALSE]
    NX <- crossprod(X, N)
    # Within-move probabilities of the non-reference moves and the
    # log-likelihood (less a constant) at coefficients b (nk x k).
    eval_at <- function(b) {
      eta <- X %*% t(b)
      mx <- pmax(0, if (nk == 1L) eta[, 1] else do.call(pmax, as.data.frame(eta)))
      e <- exp(eta - mx)
      rs <- exp(-mx) + rowSums(e)
      list(P = e / rs, f = sum(NX * t(b)) - sum(tot * (mx + log(rs))))
    }
    b <- matrix(beta[i, others, ], nk, k)
    cur <- eval_at(b)
    for (it in seq_len(steps)) {
      g <- as.vector(NX - crossprod(X, tot * cur$P))
      H <- matrix(0, nk * k, nk * k)
      for (a in seq_len(nk)) for (c in a:nk) {
        w <- tot * cur$P[, a] * ((a == c) - cur$P[, c])
        blk <- crossprod(X, w * X)
        ia <- (a - 1L) * k + seq_len(k)
        ic <- (c - 1L) * k + seq_len(k)
        H[ia, ic] <- blk
        H[ic, ia] <- t(blk)
      }
      H <- H + diag(1e-10 * max(1, max(diag(H))), nk * k)
      step <- tryCatch(solve(H, g), error = function(e) NULL)
      if (is.null(step)) break
      gain <- sum(g * step) / 2
      if (!(gain > 1e-10 * abs(cur$f))) break
      D <- matrix(step, nk, k, byrow = TRUE)
      alpha <- 1
      while (alpha > 1e-8) {
        trial <- eval_at(b + alpha * D)
        if (is.finite(trial$f) && trial$f >= cur$f) break
        alpha <- alpha / 2
      }
      if (alpha <= 1e-8) break
      b <- b + alpha * D
      cur <- trial
    }
    beta[i, others, ] <- b
  }
  beta
}

# beta of a constant transition matrix: intercepts log(gamma_ij / gamma_ii),
# slopes zero (moves with probability zero get a large negative intercept).
xtrans_beta <- function(gamma, k, fixed = NULL) {
  m <- nrow(gamma)
  beta <- array(0, c(m, m, k))
  for (i in seq_len(m)) {
    fr <- xtrans_free(fixed, i, m)
    ref <- xtrans_ref(fr)
    if (is.na(ref)) next
    for (j in setdiff(which(fr$u), ref))
      beta[i, j, 1] <- log(max(gamma[i, j], 1e-12) / max(gamma[i, ref], 1e-12))
  }
  beta
}

# Free parameters: k per free move that is not the reference.
xtrans_df <- function(m, k, fixed = NULL) {
  k * sum(vapply(seq_len(m), function(i) {
    max(0, sum(xtrans_free(fixed, i, m)$u) - 1)
  }, numeric(1)))
}
