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
