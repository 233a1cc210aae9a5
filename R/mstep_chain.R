# M steps of the hidden chains with fixed entries (NA = free). Each is the
# exact maximiser of the chain's part of the expected complete-data
# log-likelihood over the free entries, except the dwell probabilities of a
# semi-Markov state with a fixed entry after a free one (see dwell_mstep()).

# A probability vector: the free entries share what the fixed ones leave, in
# proportion to their expected counts; with no counts they keep their
# proportions. The maximiser of sum_j n_j log p_j given the fixed entries.
prob_mstep <- function(p, counts, fixed = NULL) {
  free <- if (is.null(fixed)) rep(TRUE, length(p)) else is.na(fixed)
  if (!all(free)) p[!free] <- fixed[!free]
  if (!any(free)) return(p)
  left <- max(0, 1 - sum(p[!free]))
  n <- counts[free]
  s <- sum(n)
  if (s > 0) {
    p[free] <- left * n / s
  } else if (sum(p[free]) > 0) {
    p[free] <- left * p[free] / sum(p[free])
  } else {
    p[free] <- left / sum(free)
  }
  p
}

# A transition matrix row by row; zeros of `gamma` stay zero because their
# expected counts are zero.
gamma_mstep <- function(gamma, counts, fixed = NULL) {
  for (i in seq_len(nrow(gamma)))
    gamma[i, ] <- prob_mstep(gamma[i, ], counts[i, ], if (!is.null(fixed)) fixed[i, ])
  gamma
}

# A rate matrix from the expected time R[i] spent in each state and the
# expected jumps N[i, j]: the complete-data log-likelihood
# sum_ij N_ij log q_ij - R_i q_ij separates by entry, so a free rate is
# N_ij / R_i whatever is fixed. A fixed diagonal entry fixes the row's total
# rate: the free rates then share what the fixed ones leave, in proportion
# to N. A state in which no time is expected to pass keeps its rates.
rate_mstep_fixed <- function(Q, R, N, fixed = NULL) {
  m <- nrow(Q)
  if (is.null(fixed)) fixed <- matrix(NA_real_, m, m)
  for (i in seq_len(m)) {
    off <- seq_len(m)[-i]
    fr <- fixed[i, off]
    free <- is.na(fr)
    Q[i, off[!free]] <- fr[!free]
    if (!is.na(fixed[i, i])) {
      total <- -fixed[i, i]
      if (any(free)) {
        left <- max(0, total - sum(fr[!free]))
        n <- N[i, off[free]]
        Q[i, off[free]] <- if (sum(n) > 0) left * n / sum(n) else
          if (sum(Q[i, off[free]]) > 0) left * Q[i, off[free]] / sum(Q[i, off[free]]) else
          left / sum(free)
      }
    } else if (R[i] > 0) {
      Q[i, off[free]] <- N[i, off[free]] / R[i]
    }
    Q[i, i] <- -sum(Q[i, off])
  }
  Q
}

# The switching matrix of a semi-Markov chain (zero diagonal), row by row
# from the expected switches.
omega_mstep <- function(omega, switches, fixed = NULL) {
  m <- nrow(omega)
  for (i in seq_len(m)) {
    off <- seq_len(m)[-i]
    omega[i, off] <- prob_mstep(omega[i, off], switches[i, off],
                                if (!is.null(fixed)) fixed[i, off])
    omega[i, i] <- 0
  }
  omega
}

# Dwell-length probabilities p[1..n] of one semi-Markov state (geometric
# tail beyond n) from the expected dwell ends `exit[r]` and moves on
# `stay[r]` of its expanded states (for r = n: stays in the tail). In the
# hazards h_r = p_r / S_r, S_r = 1 - sum_{s<r} p_s, the complete-data
# log-likelihood sum_r exit_r log h_r + stay_r log(1 - h_r) separates, so the
# free hazards are exit / (exit + stay); this is exact when every fixed
# entry is zero (h_r = 0) or has only fixed entries before it (S_r known).
# Otherwise a fixed p_r couples the hazards before it, and a few Newton
# steps in the free p (gradient steps where the Hessian is not negative
# definite), each halved until the log-likelihood does not fall, raise it
# from the current values: a generalised EM step.
dwell_mstep <- function(p, exit, stay, fixed = NULL, steps = 10L) {
  n <- length(p)
  free <- if (is.null(fixed)) rep(TRUE, n) else is.na(fixed)
  if (!all(free)) p[!free] <- fixed[!free]
  if (!any(free)) return(p)
  decoupled <- !free & (p == 0 | cumsum(free) == 0)
  if (all(free | decoupled)) {
    h <- dwell_hazard(p)
    seen <- free & exit + stay > 0
    h[seen] <- exit[seen] / (exit[seen] + stay[seen])
    h[!free] <- ifelse(p[!free] == 0, 0, h[!free])
    # Fixed entries before any free one determine their hazards exactly.
    return(hazard_dwell(h, p, free))
  }
  dwell_newton(p, exit, stay, free, steps)
}

dwell_hazard <- function(p) {
  surv <- 1 - c(0, cumsum(p))[seq_along(p)]
  ifelse(surv > 1e-12, pmin(1, p / surv), 1)
}

# p from hazards, keeping fixed entries (which lie before every free one, or
# are zero) exactly.
hazard_dwell <- function(h, p, free) {
  surv <- 1
  for (r in seq_along(h)) {
    if (free[r]) p[r] <- h[r] * surv
    surv <- max(0, surv - p[r])
  }
  p
}

dwell_loglik <- function(p, exit, stay) {
  h <- dwell_hazard(p)
  term <- function(a, x) ifelse(a > 0, a * log(x), 0)
  sum(term(exit, h)) + sum(term(stay, 1 - h))
}

dwell_newton <- function(p, exit, stay, free, steps) {
  n <- length(p)
  f0 <- dwell_loglik(p, exit, stay)
  u <- which(free)
  # L(p) = sum_r a_r log p_r + sum_{r=2}^{n+1} b_r log S_r.
  a <- exit
  b <- c(0, stay[-n] - exit[-1] - stay[-1], stay[n])
  for (it in seq_len(steps)) {
    S <- 1 - c(0, cumsum(p))
    gr <- numeric(n)
    H <- matrix(0, n, n)
    for (s in u) {
      later <- seq_len(n + 1) > s
      gr[s] <- (if (a[s] > 0) a[s] / p[s] else 0) - sum(b[later] / S[later])
    }
    for (s in u) for (t in u) {
      later <- seq_len(n + 1) > max(s, t)
      H[s, t] <- -sum(b[later] / S[later]^2) - (if (s == t && a[s] > 0) a[s] / p[s]^2 else 0)
    }
    g <- gr[u]
    Hu <- H[u, u, drop = FALSE]
    ev <- eigen(Hu, symmetric = TRUE, only.values = TRUE)$values
    dir <- if (all(ev < 0)) -solve(Hu, g) else g / max(1, max(abs(ev)))
    alpha <- 1
    moved <- FALSE
    while (alpha > 1e-10) {
      q <- p
      q[u] <- p[u] + alpha * dir
      if (all(q >= 0) && sum(q) <= 1) {
        f1 <- dwell_loglik(q, exit, stay)
        if (is.finite(f1) && f1 >= f0) {
          moved <- f1 - f0 > 1e-13 * abs(f0)
          p <- q
          f0 <- f1
          break
        }
      }
      alpha <- alpha / 2
    }
    if (!moved) break
  }
  p
}

# Free chain parameters: a probability vector with k free entries has k - 1
# (none when all are fixed).
prob_df <- function(fixed_row, len = length(fixed_row)) {
  k <- if (is.null(fixed_row)) len else sum(is.na(fixed_row))
  max(0, k - 1)
}

gamma_df <- function(m, fixed = NULL) {
  sum(vapply(seq_len(m), function(i) prob_df(if (!is.null(fixed)) fixed[i, ], m), numeric(1)))
}

rate_df <- function(m, fixed = NULL) {
  if (is.null(fixed)) return(m * (m - 1))
  sum(vapply(seq_len(m), function(i) {
    k <- sum(is.na(fixed[i, -i]))
    if (is.na(fixed[i, i])) k else max(0, k - 1)
  }, numeric(1)))
}

omega_df <- function(m, fixed = NULL) {
  sum(vapply(seq_len(m), function(i) {
    prob_df(if (!is.null(fixed)) fixed[i, -i], m - 1)
  }, numeric(1)))
}

dwell_df <- function(aggsize, fixed = NULL) {
  if (is.null(fixed)) return(sum(aggsize))
  sum(vapply(seq_along(aggsize), function(i) sum(is.na(fixed[i, seq_len(aggsize[i])])),
             numeric(1)))
}
