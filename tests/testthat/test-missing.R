# Missing components: the densities of the observed parts and the EM
# statistics with conditional means and covariances.

set.seed(13)
d <- 3L; m <- 2L; q <- 2L; T <- 160L
mu <- list(c(0, 1, -1), c(2, 0, 1))
sigma <- list(matrix(c(2, 0.6, 0.3, 0.6, 1, -0.4, 0.3, -0.4, 1.5), 3),
              matrix(c(1, -0.5, 0.2, -0.5, 2, 0.5, 0.2, 0.5, 1), 3))
coef <- list(matrix(c(0.5, 0, -0.3, 0.2, 0.1, 0), d), matrix(c(-0.2, 0.4, 0, 0, 0.3, 0.6), d))
x <- matrix(rnorm(T * q), T, q)
y <- with_holes(matrix(rnorm(T * d), T, d), 0.3, empty = c(4, 90))
y[7, 2] <- NaN
# Every one of the 2^d patterns occurs.
stopifnot(nrow(unique(is.na(y))) == 2^d)

cases <- expand.grid(covariates = c(FALSE, TRUE), diagonal = c(FALSE, TRUE))

test_that("log densities are those of the observed parts, for every pattern", {
  for (i in seq_len(nrow(cases))) {
    cf <- if (cases$covariates[i]) coef
    xx <- if (cases$covariates[i]) x
    sg <- if (cases$diagonal[i]) lapply(sigma, function(S) diag(diag(S))) else sigma
    fam <- mvn_family_list(y, mu, sg, cf, diagonal = cases$diagonal[i])
    ld <- quorval:::mvn_logdens(y, xx, fam)
    ref <- ref_logdens(y, mu, sg, cf, xx)
    expect_lt(max(abs(exp(ld) / exp(ref) - 1)), 1e-12, label = paste("case", i))
    expect_identical(exp(ld[c(4, 90), ]), matrix(1, 2, m))
  }
})

# The statistics of the E step, formed row by row in R from the engine's own
# posterior weights.
brute_stats <- function(y, x, mu, sigma, coef, W) {
  T <- nrow(y)
  Z <- cbind(1, x)
  p <- ncol(Z)
  out <- list(sw = colSums(W), Szz = array(0, c(p, p, m)), Szy = array(0, c(p, d, m)),
              Syy = array(0, c(d, d, m)))
  for (j in seq_len(m)) {
    M <- state_means(T, mu, coef, x, j)
    S <- sigma[[j]]
    for (t in seq_len(T)) {
      yt <- y[t, ]
      o <- !is.na(yt)
      C <- matrix(0, d, d)
      if (!any(o)) {
        yt <- M[t, ]
        C <- S
      } else if (!all(o)) {
        K <- S[!o, o, drop = FALSE] %*% solve(S[o, o, drop = FALSE])
        yt[!o] <- M[t, !o] + K %*% (yt[o] - M[t, o])
        C[!o, !o] <- S[!o, !o] - K %*% S[o, !o, drop = FALSE]
      }
      w <- W[t, j]
      out$Szz[, , j] <- out$Szz[, , j] + w * tcrossprod(Z[t, ])
      out$Szy[, , j] <- out$Szy[, , j] + w * tcrossprod(Z[t, ], yt)
      out$Syy[, , j] <- out$Syy[, , j] + w * (tcrossprod(yt) + C)
    }
  }
  out
}

test_that("E-step statistics use conditional means and covariances", {
  gamma <- matrix(c(0.9, 0.2, 0.1, 0.8), 2)
  chain <- list(type = "indexed", delta = c(0.3, 0.7), P = array(gamma, c(m, m, 1)),
                index = NULL)
  ntimes <- c(100, 60)
  for (i in seq_len(nrow(cases))) {
    cf <- if (cases$covariates[i]) coef
    xx <- if (cases$covariates[i]) x
    sg <- if (cases$diagonal[i]) lapply(sigma, function(S) diag(diag(S))) else sigma
    fam <- mvn_family_list(y, mu, sg, cf, diagonal = cases$diagonal[i])
    es <- quorval:::engine_estep(y, xx, ntimes, fam, chain, posterior = TRUE)
    ref <- brute_stats(y, if (is.null(xx)) matrix(0, T, 0) else xx, mu, sg, cf,
                       es$posterior)
    for (s in names(ref)) expect_equal(es$stats[[s]], ref[[s]], tolerance = 1e-12)
    dens <- exp(ref_logdens(y, mu, sg, cf, xx))
    expect_equal(es$loglik, ref_forward(c(0.3, 0.7), gamma, dens, ntimes), tolerance = 1e-12)
  }
})

test_that("results with missing components do not depend on the thread count", {
  yy <- with_holes(matrix(rnorm(9000 * d), ncol = d), 0.1)
  fam <- mvn_family_list(yy, mu, sigma)
  chain <- list(type = "indexed", delta = c(0.5, 0.5),
                P = array(c(0.9, 0.1, 0.1, 0.9), c(2, 2, 1)), index = NULL)
  one <- quorval:::engine_estep(yy, NULL, 9000, fam, chain, threads = 1L)
  two <- quorval:::engine_estep(yy, NULL, 9000, fam, chain, threads = 2L)
  expect_identical(two, one)
  expect_identical(quorval:::mvn_logdens(yy, NULL, fam, 2L),
                   quorval:::mvn_logdens(yy, NULL, fam, 1L))
})

test_that("node probabilities accept missing components", {
  np <- nodeprob_mvn(y, mu, sigma)
  expect_lt(max(abs(np / exp(ref_logdens(y, mu, sigma)) - 1)), 1e-12)
  expect_identical(np[c(4, 90), ], matrix(1, 2, m))
  npc <- nodeprob_mvn_cov(y, x, mu, coef, sigma)
  expect_lt(max(abs(npc / exp(ref_logdens(y, mu, sigma, coef, x)) - 1)), 1e-12)
  # Complete rows agree with the complete-data kernel.
  full <- !rowSums(is.na(y))
  yc <- y[full, ]
  expect_lt(max(abs(np[full, ] / nodeprob_mvn(yc, mu, sigma) - 1)), 1e-13)
  expect_lt(max(abs(npc[full, ] / nodeprob_mvn_cov(yc, x[full, ], mu, coef, sigma) - 1)), 1e-13)
})

test_that("infinite observations and incomplete covariates or times are errors that say where", {
  yi <- y
  yi[10, 3] <- Inf
  expect_plain_error(nodeprob_mvn(yi, mu, sigma),
    "'y' must have finite or missing (NA) entries: row 10, column 3 is infinite")
  colnames(yi) <- c("a", "b", "c")
  expect_plain_error(nodeprob_mvn(yi, mu, sigma),
    "'y' must have finite or missing (NA) entries: row 10, column 3 ('c') is infinite")
  xx <- x
  xx[c(12, 30), 2] <- c(NA, Inf)
  expect_plain_error(nodeprob_mvn_cov(y, xx, mu, coef, sigma),
    "'x' must be complete and finite: row 12 has a missing value")
  xx[12, 2] <- 0
  expect_plain_error(nodeprob_mvn_cov(y, xx, mu, coef, sigma),
    "'x' must be complete and finite: row 30 has an infinite value")
  np <- nodeprob_mvn(y[1:4, ], mu, sigma)
  expect_plain_error(hmm_loglik(c(0.5, 0.5), diag(2), np, times = c(1, 2, NaN, 4)),
    "'times' must be complete and finite: row 3 is missing")
  expect_plain_error(hmm_loglik_ct(c(0.5, 0.5), diag(0, 2), np, times = c(1, Inf, 3, 4)),
    "'times' must be complete and finite: row 2 is infinite")
})

test_that("predict() decodes and imputes new data with gaps, for every fit class", {
  set.seed(3)
  g <- matrix(c(0.95, 0.1, 0.05, 0.9), 2)
  sim <- rmvnhmm(300, c(0.5, 0.5), g, mu, sigma)
  xs <- matrix(rnorm(300), ncol = 1)
  ys <- sim$series + xs %*% c(1, -1, 0.5)
  new <- with_holes(ys[1:80, ], 0.3, empty = 5)
  colnames(new) <- colnames(ys) <- c("a", "b", "c")
  times <- cumsum(sample(1:2, 300, replace = TRUE))
  # Short runs: any parameters will do.
  fits <- suppressWarnings(list(
    hmm = fit_mvnhmm(sim$series, 2, nstart = 1, maxit = 20),
    cov = fit_mvnhmm(ys, 2, x = xs, nstart = 1, maxit = 20),
    ct = fit_mvnhmm_ct(sim$series, 2, times = times, nstart = 1, maxit = 20),
    hsmm = fit_mvnhsmm(sim$series, 2, aggsize = c(3, 3), nstart = 1, maxit = 20)))
  for (k in names(fits)) {
    fit <- fits[[k]]
    xk <- if (k == "cov") xs[1:80, , drop = FALSE]
    tk <- if (k == "ct") times[1:80]
    args <- c(list(fit, newdata = new), if (!is.null(xk)) list(x = xk),
              if (!is.null(tk)) list(times = tk))
    post <- do.call(predict, args)
    path <- do.call(predict, c(args, type = "viterbi"))
    imp <- do.call(predict, c(args, type = "impute"))
    expect_equal(dim(post), c(80L, 2L), label = k)
    expect_true(all(path %in% 1:2), label = k)
    expect_equal(imp, ref_impute(new, post, fit$mu, fit$sigma, fit$coef, xk),
                 tolerance = 1e-12, label = k)
    expect_identical(imp[!is.na(new)], new[!is.na(new)])
    expect_identical(colnames(imp), c("a", "b", "c"))
  }
  # The posterior and path of the plain model against mvtnorm densities.
  fit <- fits$hmm
  dens <- exp(ref_logdens(new, fit$mu, fit$sigma))
  expect_equal(unname(predict(fit, newdata = new)),
               forward_backward(fit$delta, fit$gamma, dens)$Gamma, tolerance = 1e-10)
  expect_identical(predict(fit, newdata = new, type = "viterbi"),
                   viterbi_path(fit$delta, fit$gamma, dens))
})

test_that("starting values use only the observed parts of the rows", {
  set.seed(8)
  n <- 1500
  state <- rep(1:2, each = n)
  centre <- list(c(50, 0, 10), c(56, 3, 13))
  Y <- rbind(mvn_sample(n, centre[[1]], sigma[[1]]), mvn_sample(n, centre[[2]], sigma[[2]]))
  Yh <- with_holes(Y, 0.3, empty = c(1, 2000))
  st <- quorval:::missing_start(Yh, 2, partition = state, iter = 300)
  # Each state's estimate maximises the log-likelihood of its rows' observed parts.
  for (j in 1:2) {
    yj <- Yh[state == j, ]
    ll <- function(mu, S) sum(log(nodeprob_mvn(yj, list(mu), list(S))))
    best <- ll(st$mu[[j]], st$sigma[[j]])
    for (k in 1:3) for (h in c(-1, 1) * 1e-3) {
      v <- st$mu[[j]]
      v[k] <- v[k] + h
      expect_lt(ll(v, st$sigma[[j]]), best)
      for (l in 1:k) {
        S <- st$sigma[[j]]
        S[k, l] <- S[l, k] <- S[k, l] + h
        expect_lt(ll(st$mu[[j]], S), best)
      }
    }
    expect_lt(max(abs(st$mu[[j]] - centre[[j]])), 0.15)
    expect_lt(max(abs(st$sigma[[j]] - sigma[[j]])), 0.25)
  }
  # Without a partition the rows are clustered; with covariates, the state
  # regressions are recovered.
  km <- quorval:::missing_start(Yh, 2)
  expect_lt(max(abs(sort(vapply(km$mu, `[`, 0, 1)) - c(50, 56))), 0.3)
  xs <- matrix(rnorm(2 * n), ncol = 1)
  Yx <- Yh + xs %*% c(2, 0, -1)
  sx <- quorval:::missing_start(Yx, 2, x = xs, partition = state)
  for (j in 1:2) {
    expect_lt(max(abs(sx$coef[[j]] - c(2, 0, -1))), 0.15)
    expect_lt(max(abs(sx$mu[[j]] - centre[[j]])), 0.15)
  }
})

test_that("missingness patterns describe every row, by number or by text", {
  for (dd in c(3L, 22L)) {
    yy <- with_holes(matrix(rnorm(200 * dd), ncol = dd), 0.05, empty = 7)
    yy[1:3, ] <- 0
    p <- quorval:::missing_patterns(yy)
    part <- p$pattern > 0
    expect_identical(part, rowSums(is.na(yy)) > 0)
    expect_identical(p$observed[p$pattern[part], , drop = FALSE], !is.na(yy[part, ]))
    expect_false(anyDuplicated(p$observed) > 0)
    expect_true(all(seq_len(nrow(p$observed)) %in% p$pattern))
  }
  expect_identical(quorval:::missing_patterns(matrix(1, 2, 2)), list(pattern = NULL, observed = NULL))
})
