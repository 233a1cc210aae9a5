# Observations with missing components: densities of the observed parts,
# conditional means, imputation and starting values that never treat a
# missing component as a value.

# The engine's list of a multivariate normal family: one mean (or intercept
# and coefficients) and one covariance per state, and the missingness
# patterns of the data it is evaluated on.
missing_family <- function(mu, sigma, coef = NULL, patterns = NULL) {
  m <- length(mu)
  d <- length(mu[[1]])
  B <- array(0, c(1L + if (is.null(coef)) 0L else ncol(coef[[1]]), d, m))
  for (j in seq_len(m))
    B[, , j] <- if (is.null(coef)) mu[[j]] else rbind(mu[[j]], t(coef[[j]]))
  list(B = B, sigma = array(unlist(lapply(sigma, as.double)), c(d, d, m)),
       diagonal = FALSE, pattern = patterns$pattern, observed = patterns$observed)
}

# Node probabilities of y with missing components: the density of each row's
# observed part, 1 for a row with nothing observed.
nodeprob_missing <- function(y, x, mu, sigma, coef = NULL) {
  exp(mvn_logdens(y, x, missing_family(mu, sigma, coef, missing_patterns(y))))
}

# Means of state j at every row: T x d.
state_mean_rows <- function(T, mu, coef = NULL, x = NULL) {
  M <- matrix(mu, T, length(mu), byrow = TRUE)
  if (!is.null(coef)) M <- M + x %*% t(coef)
  M
}

# Rows of y completed under one normal state with row means M (T x d) and
# covariance S: each missing block replaced by its conditional mean
# M_m + S_mo S_oo^-1 (y_o - M_o), one solve per pattern. `pattern` and
# `observed` are those of missing_patterns() for these rows.
cond_means <- function(y, M, S, pattern, observed) {
  if (is.null(pattern)) return(y)
  out <- y
  rows <- split(seq_along(pattern), pattern)
  for (g in names(rows)) {
    if (g == "0") next
    r <- rows[[g]]
    o <- observed[as.integer(g), ]
    if (!any(o)) {
      out[r, ] <- M[r, , drop = FALSE]
      next
    }
    # t(S_mo S_oo^-1) = S_oo^-1 S_om.
    Kt <- solve(S[o, o, drop = FALSE], S[o, !o, drop = FALSE])
    out[r, !o] <- M[r, !o, drop = FALSE] +
      (y[r, o, drop = FALSE] - M[r, o, drop = FALSE]) %*% Kt
  }
  out
}

# Conditional covariances S_mm - S_mo S_oo^-1 S_om of the missing blocks,
# summed over the rows with weights w (d x d, zero outside missing blocks).
cond_cov_sum <- function(S, w, pattern, observed) {
  d <- nrow(S)
  out <- matrix(0, d, d)
  if (is.null(pattern)) return(out)
  sw <- tapply(w, pattern, sum)
  for (g in names(sw)) {
    if (g == "0") next
    o <- observed[as.integer(g), ]
    C <- S[!o, !o, drop = FALSE]
    if (any(o)) C <- C - S[!o, o, drop = FALSE] %*% solve(S[o, o, drop = FALSE], S[o, !o, drop = FALSE])
    out[!o, !o] <- out[!o, !o] + sw[[g]] * C
  }
  out
}

# y with each missing component filled in by its posterior conditional mean,
# sum_j post[t, j] E[y_m | y_o, state j]; observed components are kept.
impute_obs <- function(y, x, post, mu, sigma, coef = NULL) {
  miss <- is.na(y)
  if (!any(miss)) return(y)
  pats <- missing_patterns(y)
  T <- nrow(y)
  fill <- matrix(0, T, ncol(y))
  for (j in seq_along(mu)) {
    M <- state_mean_rows(T, mu[[j]], if (!is.null(coef)) coef[[j]], x)
    fill <- fill + post[, j] * cond_means(y, M, sigma[[j]], pats$pattern, pats$observed)
  }
  y[miss] <- fill[miss]
  y
}

# How much of y is missing, for print() and summary().
missing_counts <- function(y) {
  miss <- is.na(y)
  rs <- rowSums(miss)
  c(components = sum(miss), rows = sum(rs > 0), empty_rows = sum(rs == ncol(y)))
}

# Starting values of the states from data with missing components, for the
# random starts of the fitters.
#
# Each state's mean (or intercept and coefficients, with covariates x) and
# covariance are the weighted estimates of one normal distribution from the
# observed parts of the rows, row t weighing weights[t, j]: pairwise-complete
# weighted moments, then `iter` EM steps with conditional means and
# covariances, so that a missing component is never used as a value. By
# default the EM steps are made when the rows have at most 64 patterns (each
# step costs a solve per pattern). Without weights, `partition` (one state
# number per row) gives hard weights; without either, a k-means partition of
# the rows in which missing components are replaced by their column means,
# for the clustering distance only. `ref`: list(mean, var) of the columns of
# all the data (by default of y), for a column a state never observes.
#
# Returns list(mu, sigma, coef, weights): m means, m positive definite
# covariances, with x m d x q coefficient matrices (else NULL), and the
# T x m weights used.
missing_start <- function(y, m, x = NULL, weights = NULL, partition = NULL, iter = NULL,
                          ref = NULL) {
  T <- nrow(y)
  if (is.null(ref)) {
    ref <- list(mean = colMeans(y, na.rm = TRUE), var = apply(y, 2, stats::var, na.rm = TRUE))
    ref$mean[!is.finite(ref$mean)] <- 0
    ref$var[!(ref$var > 0)] <- 1
  }
  if (is.null(weights)) {
    if (is.null(partition)) partition <- cluster_rows(y, m, ref$mean)
    weights <- matrix(0, T, m)
    weights[cbind(seq_len(T), partition)] <- 1
  }
  pats <- missing_patterns(y)
  if (is.null(iter)) iter <- if (is.null(pats$observed) || nrow(pats$observed) <= 64L) 3L else 0L
  est <- lapply(seq_len(m), function(j) {
    r <- which(weights[, j] > 0)
    # A state without weight anywhere gets the moments of all the data.
    if (!length(r)) return(missing_moments(y, x, rep(1, T), pats$pattern, pats$observed,
                                           iter, ref))
    missing_moments(y[r, , drop = FALSE], if (!is.null(x)) x[r, , drop = FALSE],
                    weights[r, j], pats$pattern[r], pats$observed, iter, ref)
  })
  list(mu = lapply(est, `[[`, "mu"), sigma = lapply(est, `[[`, "sigma"),
       coef = if (!is.null(x)) lapply(est, `[[`, "coef"), weights = weights)
}

# y with each missing component replaced by its column's entry of `fill`.
fill_by_column <- function(y, fill) {
  miss <- is.na(y)
  if (any(miss)) y[miss] <- fill[col(y)[miss]]
  y
}

# k-means of the rows, missing components at their column means; random
# centres when k-means fails (for example on many repeated rows).
cluster_rows <- function(y, m, fill) {
  y <- fill_by_column(y, fill)
  cl <- tryCatch(suppressWarnings(stats::kmeans(y, centers = m, iter.max = 20L)$cluster),
                 error = function(e) NULL)
  if (is.null(cl)) {
    centres <- y[sample.int(nrow(y), m), , drop = FALSE]
    cl <- apply(y, 1, function(r) which.min(colSums((t(centres) - r)^2)))
  }
  cl
}

# Weighted normal (regression) estimates from rows with missing components.
# `pattern` indexes `observed` as in missing_patterns(); `ref` holds the
# column means and variances of all the data, for a column this state never
# observes and for the scale of the eigenvalue floor.
missing_moments <- function(y, x, w, pattern, observed, iter, ref) {
  d <- ncol(y)
  T <- nrow(y)
  Z <- cbind(rep(1, T), x)
  p <- ncol(Z)
  obs <- !is.na(y)
  eps <- 1e-6 * max(ref$var)
  # Pairwise-complete start: each column's regression on its observed rows,
  # each covariance from the rows where both components are observed.
  B <- matrix(0, p, d)
  R <- matrix(NA_real_, T, d)
  for (k in seq_len(d)) {
    ok <- obs[, k] & w > 0
    sk <- sum(w[ok])
    b <- NULL
    if (p > 1L && sum(ok) > p) {
      sq <- sqrt(w[ok])
      b <- qr.coef(qr(sq * Z[ok, , drop = FALSE]), sq * y[ok, k])
    }
    if (is.null(b) || anyNA(b))
      b <- c(if (sk > 0) sum(w[ok] * y[ok, k]) / sk else ref$mean[k], numeric(p - 1L))
    B[, k] <- b
    R[, k] <- y[, k] - drop(Z %*% b)
  }
  S <- diag(ref$var, d)
  for (k in seq_len(d)) for (l in seq_len(k)) {
    ok <- obs[, k] & obs[, l] & w > 0
    if (sum(w[ok]) > 0) S[k, l] <- S[l, k] <- sum(w[ok] * R[ok, k] * R[ok, l]) / sum(w[ok])
  }
  S <- floor_cov(S, eps)
  sw <- sum(w)
  for (it in seq_len(iter)) {
    Yh <- cond_means(y, Z %*% B, S, pattern, observed)
    WZ <- w * Z
    Bn <- tryCatch(solve(crossprod(WZ, Z), crossprod(WZ, Yh)), error = function(e) NULL)
    if (is.null(Bn)) break
    B <- Bn
    R <- Yh - Z %*% B
    S <- floor_cov((crossprod(R, w * R) + cond_cov_sum(S, w, pattern, observed)) / sw, eps)
  }
  list(mu = as.vector(B[1, ]), sigma = unname(S),
       coef = if (p > 1L) t(B[-1, , drop = FALSE]))
}

# A symmetric matrix made positive definite: eigenvalues below `eps` are
# raised to it.
floor_cov <- function(S, eps) {
  S <- (S + t(S)) / 2
  e <- eigen(S, symmetric = TRUE)
  if (min(e$values) >= eps) return(S)
  S <- e$vectors %*% (pmax(e$values, eps) * t(e$vectors))
  (S + t(S)) / 2
}
