# The multivariate normal emission family: state means that are fixed or
# linear in covariates; full, diagonal, spherical or tied covariances; fixed
# entries; an optional inverse-Wishart prior (the M step is mstep_mvn()).
# Parameters in `par`: `mu` (list of intercept vectors), `sigma` (list of
# covariances), `coef` (list of d x q coefficient matrices, NULL without
# covariates).
#
# The engine sees the data through `data$y` and `data$x`, which em_data()
# may have shifted by column centres (cy, cx) when a column lies far from
# zero relative to its spread: its raw second moments would otherwise
# cancel away the digits of the state variances. The shift lives here, in
# native() and mstep(), and nowhere else.

# `refine`, optional, of (rows, W, est, from_weights): a start's estimates
# from the partition W of the subsample `rows` (see family_mvt()).
family_mvn <- function(data, m, def = mvn(), fixed = NULL, refine = NULL) {
  covariance <- def$covariance
  prior <- guard_prior(def$prior, data)
  def$prior <- prior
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
  # squared robust scale, which an outlier does not inflate) counts as a
  # collapse.
  floor_var <- 1e-8 * data$scale^2
  collapsed <- function(S, j) cov_collapsed(S, floor_var)

  fB <- fixed_means_of(fixed, m, d, q)
  fS <- structure_fixed(fixed_covs_of(fixed, m, d), covariance, m, d)
  # In the shifted coordinates B' = A^-1 (B - e1 cy') a fixed coefficient
  # stays fixed, and a fixed intercept v becomes B'[1, k] = v - cy[k] +
  # sum(cx * B'[-1, k]): tied to the column's coefficients.
  fb_work <- if (!is.null(fB)) {
    fw <- fB
    fw[1, , ] <- fw[1, , ] - cy
    fw
  }
  tie <- if (q > 0 && any(cx != 0)) cx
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
    if (is.null(par)) {
      B0 <- array(0, c(p, d, m))
      S0 <- array(diag(d), c(d, d, m))
    } else {
      B0 <- to_native(par)
      S0 <- array(unlist(par$sigma), c(d, d, m))
    }
    res <- mstep_mvn(stats, B0, S0, covariance, fb_work, fS, prior, collapsed, tie = tie)
    if (is.character(res)) return(res)
    mu <- vector("list", m)
    sigma <- vector("list", m)
    coef <- if (q > 0) vector("list", m)
    for (j in seq_len(m)) {
      Bj <- matrix(res$B[, , j], p, d)
      B <- A %*% Bj
      B[1, ] <- B[1, ] + cy
      mu[[j]] <- B[1, ]
      if (q > 0) coef[[j]] <- t(B[-1, , drop = FALSE])
      sigma[[j]] <- matrix(res$sigma[, , j], d, d)
    }
    # Fixed entries are put back exactly (the shift may round them).
    if (!is.null(fixed)) {
      mu <- put_fixed(mu, fixed$mu)
      if (q > 0) coef <- put_fixed(coef, fixed$coef)
    }
    list(mu = mu, sigma = sigma, coef = coef, held = res$held)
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
    if (is.character(out)) NULL else out[c("mu", "sigma", "coef")]
  }

  # Parameters given by the user (init, or a degenerate start) within the
  # structure and with the fixed entries in place.
  conform <- function(par) {
    if (!is.null(fixed)) {
      par$mu <- put_fixed(par$mu, fixed$mu)
      if (q > 0) par$coef <- put_fixed(par$coef, fixed$coef)
    }
    S <- array(unlist(par$sigma), c(d, d, m))
    if (covariance == "diagonal") for (j in seq_len(m)) S[, , j] <- diag(diag(S[, , j]), d)
    if (covariance == "spherical") for (j in seq_len(m)) S[, , j] <- diag(mean(diag(S[, , j])), d)
    if (covariance == "tied") {
      avg <- apply(S, c(1, 2), mean)
      for (j in seq_len(m)) S[, , j] <- avg
    }
    if (!is.null(fS)) S[!is.na(fS)] <- fS[!is.na(fS)]
    par$sigma <- lapply(seq_len(m), function(j) matrix(S[, , j], d, d))
    par
  }

  # A start from rows with missing components: the partition is found on the
  # rows with gaps filled by column means (for the distances only), the
  # states' parameters from the observed parts (see missing_start()).
  ref <- list(mean = colMeans(data$y, na.rm = TRUE), var = data$colvar)
  ref$var[!(ref$var > 0)] <- 1
  start_missing <- function(rows, kind, state = NULL) {
    y <- data$y[rows, , drop = FALSE]
    x <- take_rows(data$x, rows)
    W <- start_weights(standardise(fill_by_column(y, ref$mean)), m, kind, state)
    if (any(colSums(W) < d + 1)) {
      # A degenerate partition: pooled moments around random rows.
      pooled <- missing_start(y, 1L, x, weights = matrix(1, length(rows), 1), ref = ref)
      W <- NULL
      est <- list(mu = lapply(sample.int(length(rows), m), function(i)
                    fill_by_column(y[i, , drop = FALSE], ref$mean)[1, ]),
                  sigma = rep(pooled$sigma, m),
                  coef = if (q > 0) rep(list(matrix(0, d, q)), m))
    } else {
      out <- missing_from_weights(rows, W)
      return(if (is.null(refine)) out else refine(rows, W, out, missing_from_weights))
    }
    user_scale(est)
  }
  # The states' parameters of weights W on the rows `rows` with gaps.
  missing_from_weights <- function(rows, W) {
    user_scale(missing_start(data$y[rows, , drop = FALSE], m, take_rows(data$x, rows),
                             weights = W, ref = ref))
  }
  # Estimates in the shifted coordinates back on the user's scale.
  user_scale <- function(est) {
    out <- list(mu = vector("list", m), sigma = est$sigma, coef = if (q > 0) vector("list", m))
    for (j in seq_len(m)) {
      B <- A %*% rbind(est$mu[[j]], if (q > 0) t(est$coef[[j]]))
      B[1, ] <- B[1, ] + cy
      out$mu[[j]] <- B[1, ]
      if (q > 0) out$coef[[j]] <- t(B[-1, , drop = FALSE])
    }
    out
  }

  native <- function(par) {
    list(B = to_native(par), sigma = array(unlist(par$sigma), c(d, d, m)),
         diagonal = covariance %in% c("diagonal", "spherical"), observed = data$observed)
  }

  list(
    fields = c("mu", "sigma", "coef"),
    native = native,
    rows = list(pattern = data$pattern),
    # The engine reads the covariates from its own x, not from these rows:
    # a block of this family has its columns of x added to them.
    rows_x = TRUE,
    mstep = mstep,
    score = function(stats, par) score_mvn(stats, par, to_native(par), Ainv, prior, covariance),
    # The guard's log prior density, added to the log-likelihood to give the
    # objective that EM raises.
    penalty = if (!is.null(prior)) function(par) {
      log_prior_mvn(array(unlist(par$sigma), c(d, d, m)), prior, covariance)
    },
    # A start: the emission of one soft partition of a subsample (see
    # start_weights()), with pooled moments if that partition is degenerate;
    # `hint` gives the subsample and the states of some of its rows.
    start = function(kind, hint = NULL) {
      rows <- if (is.null(hint)) start_rows(data, m) else hint$rows
      if (!is.null(data$pattern)) return(conform(start_missing(rows, kind, hint$state)))
      W <- start_weights(standardise(data$y[rows, , drop = FALSE]), m, kind, hint$state)
      out <- from_weights(rows, W)
      if (!is.null(out) && !is.null(refine)) out <- refine(rows, W, out, from_weights)
      if (is.null(out)) {
        y <- data$y[rows, , drop = FALSE]
        out <- conform(list(
          mu = lapply(sample.int(length(rows), m), function(i) y[i, ] + cy),
          sigma = rep(list(stats::cov(y) + diag(1e-6 * pmax(data$colvar, 1), d)), m),
          coef = if (q > 0) rep(list(matrix(0, d, q)), m)))
      }
      out
    },
    # A start from a partition shared with other blocks (see
    # R/family_blocks.R): the rows standardised, and the parameters of
    # weights W on the subsample `rows`.
    features = function(rows) standardise(fill_by_column(data$y[rows, , drop = FALSE], ref$mean)),
    start_from = function(rows, W) {
      if (any(colSums(W) < d + 1)) return("a state has too few rows")
      if (!is.null(data$pattern)) {
        out <- missing_from_weights(rows, W)
        if (!is.null(refine)) out <- refine(rows, W, out, missing_from_weights)
        return(conform(out))
      }
      out <- from_weights(rows, W)
      if (!is.null(out) && !is.null(refine)) out <- refine(rows, W, out, from_weights)
      if (is.null(out)) "a degenerate partition" else out
    },
    # A kick: every mean moved by about `amount` of its state's standard
    # deviations, every covariance scaled by about exp(amount).
    jitter = function(par, amount) {
      par$mu <- lapply(seq_len(m), function(j)
        par$mu[[j]] + stats::rnorm(d, sd = amount * sqrt(diag(as.matrix(par$sigma[[j]])))))
      par$sigma <- lapply(par$sigma, function(S) S * exp(stats::rnorm(1, sd = amount)))
      conform(par)
    },
    # Narrowing kicks: one parameter set per state, that state's covariance
    # scaled by `factor`. A short-lived wide state whose rows are shared
    # with its neighbours settles, from a narrower copy, on a better split.
    narrow = function(par, factor) {
      if (covariance == "tied") return(list())
      lapply(seq_len(m), function(j) {
        par$sigma[[j]] <- par$sigma[[j]] * factor
        conform(par)
      })
    },
    df = function(par = NULL) mvn_df(m, d, p, covariance, fB, fS),
    # States in increasing order of the first component of their mean.
    order = function(par) order(vapply(par$mu, `[`, numeric(1), 1)),
    reorder = function(par, o) {
      par$mu <- par$mu[o]
      par$sigma <- par$sigma[o]
      if (q > 0) par$coef <- par$coef[o]
      par
    },
    label = function(fit, y, x) name_emission(fit, y, x),
    check_init = function(init) conform(check_init_emission(init, m, d, data$x)),
    # ---- what the methods of a fit use
    def = def,
    # Components that fits of this family had before they kept their model.
    fit_fields = list(covariance = covariance, prior = prior),
    title = "multivariate normal",
    check_size = function(T, nstart, maxit) check_fit_size(T, m, d, nstart, maxit),
    describe = function(object) mvn_describe(covariance, prior, object$starts),
    # Log densities of every row under the states `states` (all by default).
    logdens = function(par, states = NULL, threads = 1L) {
      nat <- complete_native(native(par), list(pattern = data$pattern), NULL)
      if (!is.null(states)) {
        nat$B <- nat$B[, , states, drop = FALSE]
        nat$sigma <- nat$sigma[, , states, drop = FALSE]
      }
      mvn_logdens(data$y, data$x, nat, threads)
    },
    simulate = function(par, state, x) draw_mvn(par, state, x, d),
    # Each state's expected observation at the covariates x (n rows), and
    # its covariance.
    mean = function(par, x, n = nrow(x), y = NULL) lapply(seq_len(m), function(j) {
      M <- matrix(par$mu[[j]], n, d, byrow = TRUE)
      if (q > 0) M <- M + x %*% t(par$coef[[j]])
      M
    }),
    variance = function(par) par$sigma,
    residuals = function(par, y, x, pred) rosenblatt(y, x, par$mu, par$coef, par$sigma, pred),
    impute = function(par, y, x, post) impute_obs(y, x, post, par$mu, par$sigma, par$coef),
    format = function(par, digits, object) print_mvn(par, digits, object),
    params = function(par) params_mvn(par),
    working = function(acc, object, pc) working_mvn(acc, object, pc),
    # Each state's mean (intercept) and variance of every column, m x d.
    moments = function(par) {
      list(mean = do.call(rbind, par$mu),
           variance = do.call(rbind, lapply(par$sigma, diag)))
    },
    # Each state's 95% ellipse in the scatter plot, without covariates.
    ellipses = function(par) if (q == 0L) lapply(seq_len(m), function(j)
      list(centre = par$mu[[j]], cov = par$sigma[[j]]))
  )
}

# The model's shape where it differs from the default: the covariance
# structure and the guard.
mvn_describe <- function(covariance, prior, starts) {
  c(if (covariance != "full") sprintf("%s covariances", covariance),
    if (!is.null(prior))
      sprintf("inverse-Wishart prior on the covariances (df %s)%s", format(prior$df),
              if (!is.null(starts$guarded) && any(starts$guarded))
                sprintf(", which held states in %d of %d runs", sum(starts$guarded),
                        nrow(starts)) else ""))
}

# Observations for a state path: each row from the normal distribution of
# its state, whose mean follows the covariates `x` (or NULL) in a model with
# them.
draw_mvn <- function(par, state, x, d) {
  N <- length(state)
  z <- matrix(stats::rnorm(N * d), N, d)
  y <- matrix(0, N, d)
  for (j in seq_along(par$mu)) {
    r <- which(state == j)
    if (!length(r)) next
    mean <- matrix(par$mu[[j]], length(r), d, byrow = TRUE)
    if (!is.null(x)) mean <- mean + x[r, , drop = FALSE] %*% t(par$coef[[j]])
    y[r, ] <- mean + z[r, , drop = FALSE] %*% chol(par$sigma[[j]])
  }
  y
}

# Means (or intercepts and coefficients) and covariances, named after the
# fit's variables.
print_mvn <- function(par, digits, object) {
  m <- length(par$mu)
  vn <- var_names(object$y)
  cat(if (is.null(par$coef)) "\nMeans (one column per state):\n" else
    "\nIntercepts (one column per state):\n")
  tab <- do.call(cbind, par$mu)
  dimnames(tab) <- list(vn, state_names(m))
  print(tab, digits = digits)
  if (!is.null(par$coef)) {
    xn <- if (!is.null(colnames(object$x))) colnames(object$x) else
      paste0("x", seq_len(ncol(object$x)))
    cat("\nCoefficients:\n")
    for (j in seq_len(m)) {
      cat(state_names(m)[j], "\n")
      print(`dimnames<-`(par$coef[[j]], list(vn, xn)), digits = digits)
    }
  }
  cat("\nCovariances:\n")
  for (j in seq_len(m)) {
    cat(state_names(m)[j], "\n")
    print(`dimnames<-`(par$sigma[[j]], list(vn, vn)), digits = digits)
  }
}

# Fixed covariance entries within a structure: off-diagonals of a diagonal
# or spherical covariance are zero anyway; a spherical one is fixed whole by
# a fixed variance; a tied one must be fixed alike in every state.
structure_fixed <- function(fS, covariance, m, d) {
  if (is.null(fS)) return(NULL)
  off <- slice.index(fS, 1) != slice.index(fS, 2)
  if (covariance %in% c("diagonal", "spherical")) {
    if (any(fS[off] != 0, na.rm = TRUE))
      stop_arg("fixed$sigma", sprintf("zero off the diagonal for covariance = \"%s\"", covariance))
    fS[off] <- NA
  }
  if (covariance == "spherical") {
    for (j in seq_len(m)) {
      v <- unique(diag(matrix(fS[, , j], d, d))[!is.na(diag(matrix(fS[, , j], d, d)))])
      if (length(v) > 1L)
        stop_arg(sprintf("fixed$sigma[[%d]]", j), "one variance for covariance = \"spherical\"")
      if (length(v)) fS[, , j] <- diag(v, d)
    }
  }
  if (covariance == "tied") {
    for (j in seq_len(m)[-1])
      if (!identical(is.na(fS[, , j]), is.na(fS[, , 1])) ||
          !isTRUE(all.equal(fS[, , j], fS[, , 1])))
        stop_arg("fixed$sigma", "alike for every state with covariance = \"tied\"")
  }
  # Judged within the structure: a diagonal one ignores fixed off-diagonals.
  for (j in seq_len(m))
    if (!fixed_block_pd(matrix(fS[, , j], d, d)))
      stop_arg(sprintf("fixed$sigma[[%d]]", j),
               "positive definite where its entries are fixed (a covariance matrix)")
  fS
}

# A covariance is collapsed when a variance falls below its floor, or when
# its correlation matrix is numerically singular. Judging the correlations,
# not the eigenvalues of S itself, keeps the check free of the columns'
# units: a column with sd 1e-6 beside one with sd 1 is fine.
cov_collapsed <- function(S, floor_var) {
  v <- diag(S)
  if (!all(is.finite(S)) || !all(v > floor_var) || !all(v > 0)) return(TRUE)
  # sqrt(v) first: outer(v, v) under- or overflows for columns in units
  # far from 1.
  R <- S / outer(sqrt(v), sqrt(v))
  ev <- eigen(R, symmetric = TRUE, only.values = TRUE)$values
  !(min(ev) > 1e-10)
}
