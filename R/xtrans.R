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
# says that less than 1e-10 (relative) is left to gain. The compiled kernel
# takes the E step's statistics of the "xtrans" chain: `counts` (m x m x k,
# the pairs times each column of X) and `origin` (T x m, the pairs out of
# each origin over its free moves).
xtrans_mstep_native <- function(beta, X, stats, fixed = NULL, steps = 5L, threads = 1L) {
  .Call(quorval_xtrans_mstep, beta, X, stats$origin, stats$counts,
        if (is.null(fixed)) NULL else fixed + 0,
        list(steps = as.integer(steps), threads = as.integer(threads)))
}

# One Newton step per origin from the E step's terms at `beta` (stats$info),
# unchecked: the driver keeps it only if the log-likelihood does not fall.
xtrans_newton_native <- function(beta, stats, fixed = NULL) {
  .Call(quorval_xtrans_newton, beta, stats$counts, stats$info,
        if (is.null(fixed)) NULL else fixed + 0)
}

# The same from the m x m x T array of per-row pair probabilities.
xtrans_mstep <- function(beta, X, trans, fixed = NULL, steps = 5L) {
  m <- dim(beta)[1]
  free <- if (is.null(fixed)) matrix(TRUE, m, m) else is.na(fixed)
  origin <- vapply(seq_len(m), function(i) {
    colSums(matrix(trans[i, free[i, ], , drop = FALSE], sum(free[i, ])))
  }, numeric(nrow(X)))
  counts <- array(0, c(m, m, ncol(X)))
  for (i in seq_len(m)) counts[i, , ] <- matrix(trans[i, , ], m) %*% X
  xtrans_mstep_native(beta, X, list(origin = matrix(origin, nrow(X)), counts = counts),
                      fixed, steps)
}

# The same in R, the reference of the compiled kernel.
xtrans_mstep_r <- function(beta, X, trans, fixed = NULL, steps = 5L) {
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

# ---- the units of xtrans ------------------------------------------------------

# Centre and scale of every column of xtrans, formed without overflow at any
# magnitude; the chain works on the standardised design cbind(1, (xtrans -
# centre) / scale), where a Newton step does not depend on the units, and
# the coefficients are mapped back to the user's scale exactly. Columns that
# are constant, or linear combinations of the other columns and the
# intercept, are refused by name, as their coefficients are not identified.
xtrans_scaling <- function(xtrans) {
  sc <- .Call(quorval_xtrans_scaling, xtrans)
  centre <- sc[[1]]
  scale <- sc[[2]]
  names(centre) <- names(scale) <- colnames(xtrans)
  list(centre = centre, scale = scale)
}

# The same in R, the reference of the compiled one.
xtrans_scaling_r <- function(xtrans) {
  q <- ncol(xtrans)
  centre <- scale <- numeric(q)
  for (c in seq_len(q)) {
    v <- xtrans[, c]
    a <- max(abs(v))
    mu <- if (a > 0) mean(v / a) * a else 0
    r <- v - mu
    b <- max(abs(r))
    centre[c] <- mu
    scale[c] <- if (b > 0) sqrt(mean((r / b)^2)) * b else 0
  }
  names(centre) <- names(scale) <- colnames(xtrans)
  list(centre = centre, scale = scale)
}

xtrans_design <- function(xtrans, sc) {
  .Call(quorval_xtrans_design, xtrans, as.double(sc$centre), as.double(sc$scale))
}

xtrans_design_r <- function(xtrans, sc) {
  Z <- xtrans
  for (c in seq_len(ncol(Z))) Z[, c] <- (Z[, c] - sc$centre[c]) / sc$scale[c]
  X <- cbind(1, Z)
  dimnames(X) <- NULL
  X
}

xtrans_check_aliased <- function(xtrans, sc) {
  cn <- colnames(xtrans)
  if (is.null(cn)) cn <- paste0("xtrans", seq_len(ncol(xtrans)))
  bad <- which(sc$scale == 0)
  ok <- setdiff(seq_len(ncol(xtrans)), bad)
  if (length(ok) > 1L) {
    qr_z <- qr(xtrans_design(xtrans[, ok, drop = FALSE],
                             list(centre = sc$centre[ok], scale = sc$scale[ok])), tol = 1e-7)
    if (qr_z$rank < length(ok) + 1L)
      bad <- c(bad, ok[qr_z$pivot[(qr_z$rank + 1L):(length(ok) + 1L)] - 1L])
  }
  if (length(bad)) qv_stop("xtrans_aliased", paste0("'", cn[sort(bad)], "'", collapse = ", "))
  invisible()
}

# beta on the user's scale to the standardised design's, and back.
xtrans_to_std <- function(beta, sc) {
  k <- dim(beta)[3]
  if (k < 2L) return(beta)
  a <- beta
  for (c in 2:k) {
    a[, , c] <- beta[, , c] * sc$scale[c - 1L]
    a[, , 1] <- a[, , 1] + beta[, , c] * sc$centre[c - 1L]
  }
  a
}

xtrans_from_std <- function(a, sc) {
  k <- dim(a)[3]
  if (k < 2L) return(a)
  beta <- a
  for (c in 2:k) {
    beta[, , c] <- a[, , c] / sc$scale[c - 1L]
    beta[, , 1] <- beta[, , 1] - beta[, , c] * sc$centre[c - 1L]
  }
  beta
}
