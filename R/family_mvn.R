# The multivariate normal emission family: state means that are fixed or
# linear in covariates, full covariances. Parameters in `par`: `mu` (list of
# intercept vectors), `sigma` (list of covariances), `coef` (list of
# d x q coefficient matrices, NULL without covariates).
#
# The engine sees the data through `data$y` and `data$x`, which em_data()
# may have shifted by column centres (cy, cx) when a column lies far from
# zero relative to its spread: its raw second moments would otherwise
# cancel away the digits of the state variances. The shift lives here, in
# native() and mstep(), and nowhere else.

family_mvn <- function(data, m) {
  d <- data$d
  q <- if (is.null(data$x)) 0L else ncol(data$x)
  p <- 1L + q
  cy <- data$cy
  cx <- data$cx
  # z' = z %*% A for the shifted covariates; the state mean z B of y is
  # z' B' + cy, so B = A B' + e1 cy' and B' = A^-1 (B - e1 cy').
  A <- diag(p)
  Ainv <- diag(p)
  if (q > 0) {
    A[1, -1] <- -cx
    Ainv[1, -1] <- cx
  }
  # A state variance below this (per column, relative to the column's
  # variance over all rows) counts as a collapse.
  floor_var <- 1e-8 * data$colvar

  to_native <- function(par) {
    B <- array(0, c(p, d, m))
    for (j in seq_len(m)) {
      Bj <- rbind(par$mu[[j]], if (q > 0) t(par$coef[[j]]))
      Bj[1, ] <- Bj[1, ] - cy
      B[, , j] <- Ainv %*% Bj
    }
    B
  }

  mstep <- function(stats, par) {
    mu <- vector("list", m)
    sigma <- vector("list", m)
    coef <- if (q > 0) vector("list", m)
    for (j in seq_len(m)) {
      sw <- stats$sw[j]
      if (!(sw >= d + 1)) return(sprintf(qv_text$em_little_weight, j))
      Szy <- matrix(stats$Szy[, , j], p, d)
      Bs <- tryCatch(solve(matrix(stats$Szz[, , j], p, p), Szy), error = function(e) NULL)
      if (is.null(Bs) || !all(is.finite(Bs))) return(sprintf(qv_text$em_singular, j))
      S <- (matrix(stats$Syy[, , j], d, d) - crossprod(Szy, Bs)) / sw
      S <- (S + t(S)) / 2
      if (cov_collapsed(S, floor_var)) return(sprintf(qv_text$em_collapsed, j))
      B <- A %*% Bs
      B[1, ] <- B[1, ] + cy
      mu[[j]] <- B[1, ]
      if (q > 0) coef[[j]] <- t(B[-1, , drop = FALSE])
      sigma[[j]] <- S
    }
    list(mu = mu, sigma = sigma, coef = coef)
  }

  # Emission parameters of a soft partition W of the rows `rows` (a small
  # subsample), by the same M step; NULL when the partition is degenerate.
  from_weights <- function(rows, W) {
    z <- cbind(rep(1, length(rows)), take_rows(data$x, rows))
    y <- data$y[rows, , drop = FALSE]
    stats <- list(sw = colSums(W),
                  Szz = array(vapply(seq_len(m), function(j) crossprod(z, W[, j] * z),
                                     matrix(0, p, p)), c(p, p, m)),
                  Szy = array(vapply(seq_len(m), function(j) crossprod(z, W[, j] * y),
                                     matrix(0, p, d)), c(p, d, m)),
                  Syy = array(vapply(seq_len(m), function(j) crossprod(y, W[, j] * y),
                                     matrix(0, d, d)), c(d, d, m)))
    out <- mstep(stats, NULL)
    if (is.character(out)) NULL else out
  }

  # A start from rows with missing components: the partition is found on the
  # rows with gaps filled by column means (for the distances only), the
  # states' parameters from the observed parts (see missing_start()).
  ref <- list(mean = colMeans(data$y, na.rm = TRUE), var = data$colvar)
  ref$var[!(ref$var > 0)] <- 1
  start_missing <- function(rows, kind) {
    y <- data$y[rows, , drop = FALSE]
    x <- take_rows(data$x, rows)
    W <- start_weights(standardise(fill_by_column(y, ref$mean)), m, kind)
    if (any(colSums(W) < d + 1)) {
      # A degenerate partition: pooled moments around random rows.
      pooled <- missing_start(y, 1L, x, weights = matrix(1, length(rows), 1), ref = ref)
      W <- NULL
      est <- list(mu = lapply(sample.int(length(rows), m), function(i)
                    fill_by_column(y[i, , drop = FALSE], ref$mean)[1, ]),
                  sigma = rep(pooled$sigma, m),
                  coef = if (q > 0) rep(list(matrix(0, d, q)), m))
    } else {
      est <- missing_start(y, m, x, weights = W, ref = ref)
    }
    out <- list(mu = vector("list", m), sigma = est$sigma, coef = if (q > 0) vector("list", m))
    for (j in seq_len(m)) {
      B <- A %*% rbind(est$mu[[j]], if (q > 0) t(est$coef[[j]]))
      B[1, ] <- B[1, ] + cy
      out$mu[[j]] <- B[1, ]
      if (q > 0) out$coef[[j]] <- t(B[-1, , drop = FALSE])
    }
    out
  }

  list(
    fields = c("mu", "sigma", "coef"),
    native = function(par) {
      list(B = to_native(par), sigma = array(unlist(par$sigma), c(d, d, m)),
           diagonal = FALSE, observed = data$observed)
    },
    rows = list(pattern = data$pattern),
    mstep = mstep,
    # A start: the emission of one soft partition of a subsample (see
    # start_weights()), with pooled moments if that partition is degenerate.
    start = function(kind) {
      rows <- start_rows(data, m)
      if (!is.null(data$pattern)) return(start_missing(rows, kind))
      W <- start_weights(standardise(data$y[rows, , drop = FALSE]), m, kind)
      out <- from_weights(rows, W)
      if (is.null(out)) {
        y <- data$y[rows, , drop = FALSE]
        out <- list(mu = lapply(sample.int(length(rows), m), function(i) y[i, ] + cy),
                    sigma = rep(list(stats::cov(y) + diag(1e-6 * pmax(data$colvar, 1), d)), m),
                    coef = if (q > 0) rep(list(matrix(0, d, q)), m))
      }
      out
    },
    df = function() m * d * p + m * d * (d + 1) / 2,
    # States in increasing order of the first component of their mean.
    order = function(par) order(vapply(par$mu, `[`, numeric(1), 1)),
    reorder = function(par, o) {
      par$mu <- par$mu[o]
      par$sigma <- par$sigma[o]
      if (q > 0) par$coef <- par$coef[o]
      par
    },
    label = function(fit, y, x) name_emission(fit, y, x),
    check_init = function(init) check_init_emission(init, m, d, data$x)
  )
}

# A covariance is collapsed when a variance falls below its floor, or when
# its correlation matrix is numerically singular. Judging the correlations,
# not the eigenvalues of S itself, keeps the check free of the columns'
# units: a column with sd 1e-6 beside one with sd 1 is fine.
cov_collapsed <- function(S, floor_var) {
  v <- diag(S)
  if (!all(is.finite(S)) || !all(v > floor_var) || !all(v > 0)) return(TRUE)
  R <- S / sqrt(outer(v, v))
  ev <- eigen(R, symmetric = TRUE, only.values = TRUE)$values
  !(min(ev) > 1e-10)
}
