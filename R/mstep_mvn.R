# The emission M step of the multivariate normal family, from the engine's
# statistics (sw, Szz, Szy, Syy), under a covariance structure, with fixed
# entries of the means and covariances, and with an optional inverse-Wishart
# prior on the covariances (the guard against collapsing states).
#
# State j maximises, over its free entries,
#   Q_j(B, S) = -n_j/2 log|S| - 1/2 tr(S^-1 E_j(B)),
#   E_j(B) = Syy_j - Szy_j' B - B' Szy_j + B' Szz_j B (+ Psi),
# with n_j = sw_j (+ df + d + 1 under the prior), the expected complete-data
# log-likelihood (or log-posterior) up to a constant. What is exact and what
# is iterated:
# - No fixed entries: B = Szz^-1 Szy for every structure (all columns share
#   their regressors), then the structure's closed form for S. Exact.
# - Diagonal or spherical, fixed mean entries or fixed variances: the columns
#   separate, so each column is a regression with the fixed entries as an
#   offset, and the free variances are closed forms. Exact.
# - Full, fixed mean entries, free covariance: the density of y factors into
#   that of the columns C with a fixed entry and that of the others given
#   them; the second is a free regression on (z, residuals of C), the first a
#   regression with offsets, exact when the columns of C share their free
#   rows. Otherwise the marginal of C is raised by conditional maximisation
#   (B_C given S_CC by generalised least squares, S_CC given B_C).
# - Fixed covariance entries (full or tied), or tied with fixed mean entries:
#   conditional maximisation from the current values: B given S by
#   generalised least squares (exact), then S given B: closed form when it
#   is entirely free, a few Fisher-scoring steps with step halving on its
#   free entries otherwise. Every step is accepted only if Q does not fall,
#   so the EM is a generalised EM whose objective never falls.
#
# The prior: Sigma_j ~ inverse Wishart(df, Psi), adding Psi to E_j and
# df + d + 1 to n_j; under "tied" one prior on the shared matrix. It keeps
# every covariance at least Psi / (n_j) in the positive definite order.

# stats: the engine's statistics. B (p x d x m) and sigma (d x d x m): the
# current values, which also hold the values of fixed entries. fixed_b,
# fixed_sigma: NULL or arrays shaped like B and sigma, NA marking a free
# entry. tie: NULL or the coefficients t (length p - 1) of fixed intercepts
# that are linear in the other entries of their column: a fixed intercept v
# then means B[1, k] = v + sum(t * B[-1, k]) (the shift of the covariates
# turns a fixed intercept into this). prior: NULL or list(df =, scale = Psi).
# collapsed(S, j): TRUE when a covariance counts as collapsed. Returns list(B, sigma, held), `held`
# flagging the states that only the prior kept from collapsing, or (without
# a prior) a text saying which state collapsed.
mstep_mvn <- function(stats, B, sigma, covariance = "full", fixed_b = NULL,
                      fixed_sigma = NULL, prior = NULL, collapsed = cov_not_pd,
                      steps = 10L, tie = NULL) {
  m <- length(stats$sw)
  p <- dim(stats$Szz)[1]
  d <- dim(stats$Syy)[1]
  B <- array(B, c(p, d, m))
  sigma <- array(sigma, c(d, d, m))
  if (!is.null(tie) && all(tie == 0)) tie <- NULL
  fb <- lapply(seq_len(m), function(j) {
    val <- if (is.null(fixed_b)) matrix(NA_real_, p, d) else matrix(fixed_b[, , j], p, d)
    list(free = is.na(val), val = val, tie = tie)
  })
  for (j in seq_len(m)) B[, , j] <- with_fixed(matrix(B[, , j], p, d), fb[[j]])
  freeS <- if (is.null(fixed_sigma)) array(TRUE, c(d, d, m)) else is.na(fixed_sigma)
  if (!all(freeS)) sigma[!freeS] <- fixed_sigma[!freeS]
  add_n <- if (is.null(prior)) 0 else prior$df + d + 1
  Psi <- if (is.null(prior)) matrix(0, d, d) else prior$scale
  st <- lapply(seq_len(m), function(j) {
    list(sw = stats$sw[j], Szz = matrix(stats$Szz[, , j], p, p),
         Szy = matrix(stats$Szy[, , j], p, d), Syy = matrix(stats$Syy[, , j], d, d))
  })
  Bj <- function(A, j) matrix(A[, , j], p, d)
  Sj <- function(A, j) matrix(A[, , j], d, d)
  held <- logical(m)
  # A state is weak when its unguarded step breaks down; without a prior
  # that ends the run, with one the prior carries it.
  weak <- function(j, what) {
    if (is.null(prior)) return(sprintf(qv_text[[what]], j))
    held[j] <<- TRUE
    NULL
  }
  min_w <- switch(covariance, full = d + 1, diagonal = 2, spherical = 2, tied = 0)
  for (j in seq_len(m)) {
    if (cov_free(Sj(freeS, j), covariance) && (!(st[[j]]$sw >= min_w) || !(st[[j]]$sw > 0))) {
      out <- weak(j, "em_little_weight")
      if (!is.null(out)) return(out)
    }
  }

  if (covariance == "tied") {
    res <- mstep_tied(st, B, Sj(sigma, 1), fb, Sj(freeS, 1), add_n, Psi, steps)
    if (is.character(res)) {
      out <- weak(as.integer(res), "em_singular")
      if (!is.null(out)) return(out)
      res <- mstep_tied(st, B, Sj(sigma, 1), fb, Sj(freeS, 1), add_n, Psi, steps,
                        careful = TRUE)
    }
    for (j in seq_len(m)) sigma[, , j] <- res$S
    if (any(freeS) && collapsed(res$e_raw / sum(stats$sw), 1L)) {
      if (is.null(prior)) return(qv_text$em_tied_collapsed)
      held[] <- TRUE
    }
    if (collapsed(res$S, 1L)) return(qv_text$em_tied_collapsed)
    return(list(B = res$B, sigma = sigma, held = held))
  }

  for (j in seq_len(m)) {
    s <- st[[j]]
    careful <- FALSE
    if (!design_ok(s$Szz, fb[[j]])) {
      out <- weak(j, "em_singular")
      if (!is.null(out)) return(out)
      careful <- TRUE
    }
    n <- s$sw + add_n
    res <- mstep_state(s, Bj(B, j), Sj(sigma, j), fb[[j]], Sj(freeS, j), covariance,
                       n, Psi, steps, careful)
    B[, , j] <- res$B
    sigma[, , j] <- res$S
    if (cov_free(Sj(freeS, j), covariance) && s$sw > 0) {
      raw <- structure_cov(resid_cp(s, res$B) / s$sw, covariance)
      if (collapsed(raw, j) || !all(is.finite(raw))) {
        out <- weak(j, "em_collapsed")
        if (!is.null(out)) return(out)
      }
    }
    if (collapsed(res$S, j)) return(sprintf(qv_text$em_collapsed, j))
  }
  list(B = B, sigma = sigma, held = held)
}

# Whether a state's covariance has anything to estimate.
cov_free <- function(freeS, covariance) {
  switch(covariance, diagonal = any(diag(freeS)), spherical = all(diag(freeS)), any(freeS))
}

# One state's step, for the structures other than "tied".
mstep_state <- function(s, B, S, fb, freeS, covariance, n, Psi, steps, careful) {
  d <- ncol(B)
  resid_of <- function(B) resid_cp(s, B) + Psi
  if (covariance %in% c("diagonal", "spherical")) {
    B <- columns_ols(s, B, fb, careful)
    E <- resid_of(B)
    if (covariance == "diagonal") {
      v <- diag(E) / n
      keep <- !diag(freeS)
      v[keep] <- diag(S)[keep]
      S <- diag(v, d)
    } else if (all(freeS)) {
      S <- diag(sum(diag(E)) / (d * n), d)
    }
    return(list(B = B, S = S))
  }
  # Full covariance.
  if (all(freeS)) {
    if (all(fb$free)) {
      B <- solve_normal(s$Szz, s$Szy, B, careful)
      return(list(B = B, S = sym(resid_of(B) / n)))
    }
    return(conditional_full(s, B, S, fb, n, Psi, steps, careful))
  }
  # Fixed covariance entries: B given S, then S given B, in turn.
  q_of <- function(B, S) q_value(S, resid_of(B), n)
  for (r in seq_len(if (all(fb$free)) 1L else steps)) {
    q0 <- q_of(B, S)
    B <- gls_means(s, B, S, fb, careful)
    S <- score_sigma(S, resid_of(B), n, freeS, steps)
    if (all(fb$free) || abs(q_of(B, S) - q0) <= 1e-12 * abs(q0)) break
  }
  list(B = B, S = S)
}

# "tied": one covariance for all states. Returns the state number as a text
# when a regression is singular (and `careful` is off).
mstep_tied <- function(st, B, S, fb, freeS, add_n, Psi, steps, careful = FALSE) {
  m <- length(st)
  p <- dim(B)[1]
  d <- dim(B)[2]
  n <- sum(vapply(st, `[[`, numeric(1), "sw")) + add_n
  resid_of <- function(B) {
    E <- Psi
    for (j in seq_len(m)) E <- E + resid_cp(st[[j]], matrix(B[, , j], p, d))
    E
  }
  if (!careful)
    for (j in seq_len(m)) if (!design_ok(st[[j]]$Szz, fb[[j]])) return(as.character(j))
  q_of <- function(B, S) q_value(S, resid_of(B), n)
  all_free <- all(vapply(fb, function(f) all(f$free), logical(1)))
  rounds <- if (all_free) 1L else steps
  for (r in seq_len(rounds)) {
    q0 <- if (r > 1L) q_of(B, S)
    for (j in seq_len(m)) {
      Bj <- matrix(B[, , j], p, d)
      B[, , j] <- gls_means(st[[j]], Bj, S, fb[[j]], careful)
    }
    E <- resid_of(B)
    S <- if (all(freeS)) sym(E / n) else score_sigma(S, E, n, freeS, steps)
    if (r > 1L && abs(q_of(B, S) - q0) <= 1e-12 * abs(q0)) break
  }
  e_raw <- E - Psi
  list(B = B, S = S, e_raw = e_raw)
}

# Full covariance, fixed mean entries: the marginal of the columns C that
# hold a fixed entry, then the free regression of the others on z and the
# residuals of C.
conditional_full <- function(s, B, S, fb, n, Psi, steps, careful) {
  p <- nrow(B)
  d <- ncol(B)
  C <- which(colSums(!fb$free) > 0)
  U <- setdiff(seq_len(d), C)
  Syy <- s$Syy + Psi
  sub <- list(sw = s$sw, Szz = s$Szz, Szy = s$Szy[, C, drop = FALSE],
              Syy = s$Syy[C, C, drop = FALSE])
  BC <- B[, C, drop = FALSE]
  SCC <- S[C, C, drop = FALSE]
  fC <- list(free = fb$free[, C, drop = FALSE], val = fb$val[, C, drop = FALSE], tie = fb$tie)
  resid_c <- function(BC) resid_cp(sub, BC) + Psi[C, C, drop = FALSE]
  # Columns that share their free rows (and ties) are one regression with
  # offsets.
  M1 <- col_map(fC, 1L)$M
  shared <- all(vapply(seq_along(C), function(k) identical(col_map(fC, k)$M, M1), logical(1)))
  BC <- columns_ols(sub, BC, fC, careful)
  SCC <- sym(resid_c(BC) / n)
  if (!shared) {
    # Columns with different free rows: generalised least squares given
    # S_CC and S_CC given B_C, in turn, from the current values.
    BC <- B[, C, drop = FALSE]
    SCC <- S[C, C, drop = FALSE]
    for (r in seq_len(steps)) {
      q0 <- q_value(SCC, resid_c(BC), n)
      BC <- gls_means(sub, BC, SCC, fC, careful)
      SCC <- sym(resid_c(BC) / n)
      if (abs(q_value(SCC, resid_c(BC), n) - q0) <= 1e-12 * abs(q0)) break
    }
  }
  B[, C] <- BC
  s_old <- S
  S <- matrix(0, d, d)
  S[C, C] <- SCC
  if (length(U)) {
    Szr <- s$Szy[, C, drop = FALSE] - s$Szz %*% BC
    Sww <- rbind(cbind(s$Szz, Szr), cbind(t(Szr), resid_c(BC)))
    Swy <- rbind(s$Szy[, U, drop = FALSE],
                 Syy[C, U, drop = FALSE] - t(BC) %*% s$Szy[, U, drop = FALSE])
    old <- rbind(B[, U, drop = FALSE],
                 t(s_old[U, C, drop = FALSE] %*% solve(s_old[C, C, drop = FALSE])))
    cf <- solve_normal(Sww, Swy, old, careful)
    B[, U] <- cf[seq_len(p), , drop = FALSE]
    K <- t(cf[p + seq_along(C), , drop = FALSE])
    SU <- sym((Syy[U, U, drop = FALSE] - t(Swy) %*% cf) / n)
    S[U, C] <- K %*% SCC
    S[C, U] <- t(S[U, C])
    S[U, U] <- SU + K %*% SCC %*% t(K)
  }
  list(B = B, S = sym(S))
}

# E(B) = sum_t w_t (y_t - B' z_t)(y_t - B' z_t)' from the statistics.
resid_cp <- function(s, B) {
  SB <- crossprod(s$Szy, B)
  sym(s$Syy - SB - t(SB) + crossprod(B, s$Szz %*% B))
}

q_value <- function(S, E, n) {
  R <- tryCatch(chol(S), error = function(e) NULL)
  if (is.null(R)) return(-Inf)
  -n * sum(log(diag(R))) - 0.5 * sum(chol2inv(R) * E)
}

structure_cov <- function(S, covariance) {
  switch(covariance,
         diagonal = diag(diag(S), nrow(S)),
         spherical = diag(mean(diag(S)), nrow(S)),
         S)
}

sym <- function(S) (S + t(S)) / 2

# Judged on the matrix scaled to a unit diagonal, so that the units of the
# covariates do not matter.
full_rank <- function(A) {
  s <- sqrt(diag(A))
  if (!all(s > 0) || !all(is.finite(s))) return(FALSE)
  ev <- eigen(A / outer(s, s), symmetric = TRUE, only.values = TRUE)$values
  length(ev) > 0 && ev[length(ev)] > 1e-12 * max(ev[1], .Machine$double.xmin)
}

# Solution of the normal equations A X = R. When A is singular (a state
# with too little weight under the prior) every solution maximises, and the
# one nearest `old` is taken.
# The system is solved scaled to a unit diagonal (A / outer(s, s) for the
# unknowns X * s): covariates in any units give the same answer.
solve_normal <- function(A, R, old, careful = FALSE) {
  s <- sqrt(diag(A))
  s[!(s > 0) | !is.finite(s)] <- 1
  A <- A / outer(s, s)
  R <- R / s
  if (!careful) return(solve(A, R) / s)
  old <- old * s
  e <- eigen(sym(A), symmetric = TRUE)
  keep <- e$values > 1e-12 * max(e$values[1], 0)
  if (!any(keep)) return(old / s)
  V <- e$vectors[, keep, drop = FALSE]
  (old + V %*% ((crossprod(V, R - A %*% old)) / e$values[keep])) / s
}

# Column k of B as b0 + M theta, theta its free entries: M picks the free
# rows, and a fixed intercept tied to the coefficients adds their ties.
col_map <- function(fb, k) {
  u <- fb$free[, k]
  p <- length(u)
  M <- diag(p)[, u, drop = FALSE]
  b0 <- ifelse(u, 0, fb$val[, k])
  if (!u[1] && !is.null(fb$tie)) {
    M[1, ] <- c(0, fb$tie)[u]
    fx <- !u[-1]
    b0[1] <- fb$val[1, k] + sum(fb$tie[fx] * fb$val[-1, k][fx])
  }
  list(M = M, b0 = b0, u = u)
}

# B with its fixed entries (and tied intercepts) in place.
with_fixed <- function(B, fb) {
  if (all(fb$free)) return(B)
  for (k in seq_len(ncol(B))) {
    if (all(fb$free[, k])) next
    cm <- col_map(fb, k)
    B[, k] <- cm$b0 + cm$M %*% B[cm$u, k]
  }
  B
}

# Whether the free entries of every column are identified.
design_ok <- function(Szz, fb) {
  if (all(fb$free)) return(full_rank(Szz))
  all(vapply(seq_len(ncol(fb$free)), function(k) {
    cm <- col_map(fb, k)
    !ncol(cm$M) || full_rank(crossprod(cm$M, Szz %*% cm$M))
  }, logical(1)))
}

# Every column its own regression on its free entries, the fixed ones an
# offset: exact whenever the columns separate (diagonal or spherical
# covariance, or columns that share their free rows).
columns_ols <- function(s, B, fb, careful) {
  if (all(fb$free)) return(solve_normal(s$Szz, s$Szy, B, careful))
  for (k in seq_len(ncol(B))) {
    cm <- col_map(fb, k)
    if (!ncol(cm$M)) {
      B[, k] <- cm$b0
      next
    }
    A <- crossprod(cm$M, s$Szz %*% cm$M)
    rhs <- crossprod(cm$M, s$Szy[, k] - s$Szz %*% cm$b0)
    th <- solve_normal(A, rhs, B[cm$u, k, drop = FALSE], careful)
    B[, k] <- cm$b0 + cm$M %*% th
  }
  B
}

# Generalised least squares for the free entries of B given S: minimises
# tr(S^-1 E(B)) = const - 2 b'g + b'Hb over b = vec(B) = b0 + M theta,
# H = S^-1 (x) Szz, g = vec(Szy S^-1).
gls_means <- function(s, B, S, fb, careful) {
  if (all(fb$free)) return(solve_normal(s$Szz, s$Szy, B, careful))
  p <- nrow(B)
  d <- ncol(B)
  maps <- lapply(seq_len(d), function(k) col_map(fb, k))
  r <- vapply(maps, function(cm) ncol(cm$M), numeric(1))
  if (!sum(r)) return(with_fixed(B, fb))
  M <- matrix(0, p * d, sum(r))
  b0 <- numeric(p * d)
  th <- numeric(0)
  at <- 0
  for (k in seq_len(d)) {
    rows <- (k - 1) * p + seq_len(p)
    b0[rows] <- maps[[k]]$b0
    if (r[k]) M[rows, at + seq_len(r[k])] <- maps[[k]]$M
    th <- c(th, B[maps[[k]]$u, k])
    at <- at + r[k]
  }
  V <- chol2inv(chol(S))
  H <- kronecker(V, s$Szz)
  g <- as.vector(s$Szy %*% V)
  HM <- H %*% M
  th <- solve_normal(crossprod(M, HM), crossprod(M, g - H %*% b0), matrix(th), careful)
  matrix(b0 + M %*% th, p, d)
}

# Raises f(S) = -n/2 log|S| - 1/2 tr(S^-1 E) over the free entries of S by
# Fisher scoring, halving a step until S stays positive definite and f does
# not fall.
score_sigma <- function(S, E, n, freeS, steps) {
  if (!any(freeS)) return(S)
  d <- nrow(S)
  ij <- which(lower.tri(S, diag = TRUE) & freeS, arr.ind = TRUE)
  a <- ij[, 1]
  b <- ij[, 2]
  off <- a != b
  cw <- ifelse(off, sqrt(2), sqrt(0.5))
  f0 <- q_value(S, E, n)
  for (it in seq_len(steps)) {
    V <- chol2inv(chol(S))
    G <- 0.5 * V %*% (E - n * S) %*% V
    g <- ifelse(off, 2, 1) * G[ij]
    # tr(V D_k V D_l) for the unit symmetric matrices D of the free entries.
    I <- 0.5 * n * (V[a, a] * V[b, b] + V[a, b] * V[b, a]) * outer(cw, cw)
    step <- tryCatch(solve(I, g), error = function(e) NULL)
    if (is.null(step)) break
    alpha <- 1
    moved <- FALSE
    while (alpha > 1e-8) {
      D <- matrix(0, d, d)
      D[ij] <- alpha * step
      D[cbind(b, a)] <- D[ij]
      f1 <- q_value(S + D, E, n)
      if (is.finite(f1) && f1 >= f0) {
        S <- sym(S + D)
        moved <- f1 - f0 > 1e-14 * abs(f0)
        f0 <- f1
        break
      }
      alpha <- alpha / 2
    }
    if (!moved) break
  }
  S
}

# The default test of a collapsed covariance: not numerically positive
# definite.
cov_not_pd <- function(S, j) {
  if (!all(is.finite(S))) return(TRUE)
  ev <- eigen(S, symmetric = TRUE, only.values = TRUE)$values
  !(ev[length(ev)] > 1e-10 * max(ev[1], .Machine$double.xmin))
}

# Free emission parameters: mean entries, then covariance entries as the
# structure counts them, less the fixed ones.
mvn_df <- function(m, d, p, covariance = "full", fixed_b = NULL, fixed_sigma = NULL) {
  nB <- m * d * p - if (is.null(fixed_b)) 0 else sum(!is.na(fixed_b))
  lower <- lower.tri(diag(d), diag = TRUE)
  free_lower <- function(j) {
    if (is.null(fixed_sigma)) lower else lower & is.na(matrix(fixed_sigma[, , j], d, d))
  }
  nS <- switch(covariance,
    full = sum(vapply(seq_len(m), function(j) sum(free_lower(j)), numeric(1))),
    diagonal = sum(vapply(seq_len(m), function(j) sum(diag(free_lower(j))), numeric(1))),
    spherical = sum(vapply(seq_len(m), function(j) all(diag(free_lower(j))), logical(1))),
    tied = sum(free_lower(1L)))
  nB + nS
}

# The `prior` argument of the fitters: NULL or FALSE (no guard), TRUE (the
# default prior) or list(df =, scale =). The default has df = d + 2, so that
# its mean, `scale`, exists, and `scale` a hundredth of the columns'
# variances (of a millionth of their squared size for a constant column, or
# 1 for a column of zeros).
guard_prior <- function(prior, data) {
  if (is.null(prior) || isFALSE(prior)) return(NULL)
  d <- data$d
  what <- sprintf(paste("NULL, TRUE or FALSE, or a list with df (a number above %d) and",
                        "scale (a symmetric positive definite %d x %d matrix)"), d - 1L, d, d)
  if (isTRUE(prior)) {
    v <- data$colvar
    big <- abs(data$cy) + apply(abs(data$y), 2, max, na.rm = TRUE)
    flat <- !(v > 0)
    v[flat] <- big[flat]^2 * 1e-6
    v[!(v > 0)] <- 1
    return(list(df = d + 2, scale = diag(1e-2 * v, d)))
  }
  if (!is.list(prior) || !setequal(names(prior), c("df", "scale"))) stop_arg("prior", what)
  df <- prior$df
  S <- prior$scale
  if (!is_num(df) || length(df) != 1L || !is.finite(df) || df <= d - 1) stop_arg("prior", what)
  if (!is.matrix(S) || !is_num(S) || !identical(dim(S), c(d, d)) || !all(is.finite(S)) ||
      !isSymmetric(unname(S + 0)) || inherits(try(chol(S), silent = TRUE), "try-error"))
    stop_arg("prior", what)
  list(df = as.double(df), scale = unname(S) + 0)
}

# Log density (up to a constant) of the inverse-Wishart prior at the
# covariances, added to the log-likelihood to give the objective that the EM
# raises under the guard.
log_prior_mvn <- function(sigma, prior, covariance = "full") {
  if (is.null(prior)) return(0)
  d <- dim(sigma)[1]
  js <- if (covariance == "tied") 1L else seq_len(dim(sigma)[3])
  sum(vapply(js, function(j) {
    q_value(matrix(sigma[, , j], d, d), prior$scale, prior$df + d + 1)
  }, numeric(1)))
}
