# The `fixed` argument of the fitters: parameters held at given values, in
# the shapes of the fitted components, NA marking a free entry (and a NULL
# state of mu, sigma or coef a state left free). Checked
# here once; the model pieces then read it as it is.

# `allowed`: the names this fitter takes. Returns the list with every
# element as double (vectors, matrices, lists of them), or NULL.
check_fixed <- function(fixed, allowed, m, d, q, aggsize = NULL) {
  if (is.null(fixed)) return(NULL)
  if (!is.list(fixed) || is.null(names(fixed)) || any(names(fixed) == "") ||
      !all(names(fixed) %in% allowed) || anyDuplicated(names(fixed)))
    stop_arg("fixed", sprintf("a named list with elements among %s",
                              paste(allowed, collapse = ", ")))
  fixed <- fixed[!vapply(fixed, is.null, logical(1))]
  entries <- function(v, arg, what, dims) {
    ok <- (is.numeric(v) || is.logical(v)) && !is.object(v) &&
      all(is.na(v) | is.finite(v)) &&
      (if (length(dims) == 1L) is.null(dim(v)) || length(dim(v)) == 1L else is.matrix(v)) &&
      identical(as.integer(if (length(dims) == 1L) length(v) else dim(v)), as.integer(dims))
    if (!ok) stop_arg(arg, paste(what, "(NA for a free entry)"))
    if (is.matrix(v)) array(as.double(v), dim(v)) else as.double(v)
  }
  probs <- function(v, arg, len) {
    # Fixed probabilities of one distribution: non-negative, adding up to at
    # most 1, and to 1 when every entry is fixed.
    f <- v[!is.na(v)]
    if (any(f < 0) || sum(f) > 1 + prob_tol || (length(f) == len && abs(sum(f) - 1) > prob_tol))
      stop_arg(arg, "probabilities that are non-negative and leave the free entries 1 - their sum")
  }
  out <- list()
  if (!is.null(fixed$delta)) {
    out$delta <- entries(fixed$delta, "fixed$delta", sprintf("a vector of length %d", m), m)
    probs(out$delta, "fixed$delta", m)
  }
  sq <- sprintf("a %d x %d matrix", m, m)
  if (!is.null(fixed$gamma)) {
    out$gamma <- entries(fixed$gamma, "fixed$gamma", sq, c(m, m))
    for (i in seq_len(m)) probs(out$gamma[i, ], sprintf("fixed$gamma[%d, ]", i), m)
  }
  if (!is.null(fixed$Q)) {
    Q <- entries(fixed$Q, "fixed$Q", sq, c(m, m))
    off <- Q[row(Q) != col(Q)]
    dg <- diag(Q)
    if (any(off[!is.na(off)] < 0) || any(dg[!is.na(dg)] > 0))
      stop_arg("fixed$Q", "rates that are non-negative off the diagonal and not positive on it")
    for (i in seq_len(m)) {
      if (!is.na(Q[i, i]) && sum(Q[i, -i], na.rm = TRUE) > -Q[i, i] * (1 + prob_tol) + 1e-12)
        stop_arg(sprintf("fixed$Q[%d, ]", i), "a row whose fixed rates do not exceed its total")
      if (!is.na(Q[i, i]) && all(!is.na(Q[i, -i])) &&
          abs(sum(Q[i, -i]) + Q[i, i]) > prob_tol * max(1, abs(Q[i, i])))
        stop_arg(sprintf("fixed$Q[%d, ]", i), "a row summing to 0 when every rate is fixed")
    }
    out$Q <- Q
  }
  if (!is.null(fixed$omega)) {
    om <- entries(fixed$omega, "fixed$omega", sq, c(m, m))
    diag(om) <- NA
    for (i in seq_len(m)) probs(om[i, -i], sprintf("fixed$omega[%d, ]", i), m - 1L)
    diag(om) <- 0
    out$omega <- om
  }
  if (!is.null(fixed$dwellprob)) {
    k <- max(aggsize)
    dw <- entries(fixed$dwellprob, "fixed$dwellprob", sprintf("a %d x %d matrix", m, k),
                  c(m, k))
    for (i in seq_len(m)) {
      f <- dw[i, seq_len(aggsize[i])]
      if (any(f[!is.na(f)] < 0) || sum(f, na.rm = TRUE) > 1 + prob_tol)
        stop_arg(sprintf("fixed$dwellprob[%d, ]", i),
                 "probabilities that are non-negative and add up to at most 1")
    }
    out$dwellprob <- dw
  }
  state_list <- function(v, arg, what, dims) {
    check_state_list(v, arg, m)
    # A NULL element leaves that state free.
    lapply(seq_len(m), function(j) {
      vj <- v[[j]]
      if (is.null(vj)) vj <- if (length(dims) == 1L) rep(NA_real_, dims) else array(NA_real_, dims)
      entries(vj, sprintf("%s[[%d]]", arg, j), what, dims)
    })
  }
  if (!is.null(fixed$mu))
    out$mu <- state_list(fixed$mu, "fixed$mu", sprintf("a vector of length %d", d), d)
  if (!is.null(fixed$coef)) {
    if (q == 0L) qv_stop("fixed_coef_no_x")
    out$coef <- state_list(fixed$coef, "fixed$coef", sprintf("a %d x %d matrix", d, q), c(d, q))
  }
  if (!is.null(fixed$sigma)) {
    out$sigma <- state_list(fixed$sigma, "fixed$sigma", sprintf("a %d x %d matrix", d, d),
                            c(d, d))
    for (j in seq_len(m)) {
      S <- out$sigma[[j]]
      if (!identical(is.na(S), t(is.na(S))) || !isTRUE(all.equal(S, t(S))) ||
          any(diag(S)[!is.na(diag(S))] <= 0))
        stop_arg(sprintf("fixed$sigma[[%d]]", j),
                 "symmetric in its fixed entries, with positive fixed variances")
    }
  }
  if (!length(out)) NULL else out
}

# Whether the fixed entries of a covariance leave room for a positive
# definite matrix, in the two conditions that need no free entry: every
# fixed 2 x 2 principal block, and the block of the fixed variances when it
# is fixed throughout.
fixed_block_pd <- function(S) {
  k <- which(!is.na(diag(S)))
  if (!length(k)) return(TRUE)
  B <- S[k, k, drop = FALSE]
  cor_ok <- is.na(B) | abs(B) < sqrt(outer(diag(B), diag(B))) | row(B) == col(B)
  if (!all(cor_ok)) return(FALSE)
  anyNA(B) || !inherits(try(chol(B), silent = TRUE), "try-error")
}

# Fixed emission entries as the arrays of the M step: B (p x d x m, rows
# the intercept then the coefficients of each covariate) and sigma
# (d x d x m). NULL where nothing is fixed.
fixed_means_of <- function(fixed, m, d, q) {
  if (is.null(fixed$mu) && is.null(fixed$coef)) return(NULL)
  p <- 1L + q
  B <- array(NA_real_, c(p, d, m))
  for (j in seq_len(m)) {
    if (!is.null(fixed$mu)) B[1, , j] <- fixed$mu[[j]]
    if (!is.null(fixed$coef)) B[-1, , j] <- t(fixed$coef[[j]])
  }
  if (all(is.na(B))) NULL else B
}

fixed_covs_of <- function(fixed, m, d) {
  if (is.null(fixed$sigma)) return(NULL)
  S <- array(unlist(fixed$sigma), c(d, d, m))
  if (all(is.na(S))) NULL else S
}

# Fixed values put into a parameter (a vector, matrix or list of them).
put_fixed <- function(value, fx) {
  if (is.null(fx)) return(value)
  if (is.list(value)) return(Map(put_fixed, value, fx))
  keep <- !is.na(fx)
  value[keep] <- fx[keep]
  value
}

# Number of fixed entries, for print().
n_fixed <- function(fixed) {
  if (is.null(fixed)) return(0L)
  sum(vapply(fixed, function(v) sum(!is.na(unlist(v))), numeric(1))) -
    (if (!is.null(fixed$omega)) nrow(fixed$omega) else 0)
}
