# The emission M step under covariance structures, fixed entries and the
# prior: its result maximises the expected complete-data log-likelihood
# (log-posterior under the prior) over the free entries, checked with optim
# from the estimate, and repeated steps never lower it.

mvn_stats <- function(seed = 1, T = 150, d = 3, q = 1, m = 2) {
  set.seed(seed)
  x <- matrix(rnorm(T * q), T)
  y <- matrix(rnorm(T * d), T) %*% chol(0.5 + 0.5 * diag(d)) + if (q) x[, 1] else 0
  W <- matrix(runif(T * m), T)
  W <- W / rowSums(W)
  z <- cbind(1, x)
  p <- q + 1
  list(sw = colSums(W),
       Szz = array(vapply(1:m, function(j) crossprod(z, W[, j] * z), matrix(0, p, p)), c(p, p, m)),
       Szy = array(vapply(1:m, function(j) crossprod(z, W[, j] * y), matrix(0, p, d)), c(p, d, m)),
       Syy = array(vapply(1:m, function(j) crossprod(y, W[, j] * y), matrix(0, d, d)), c(d, d, m)))
}

# Q(B, S) as a plain sum over states (one shared S for "tied").
q_fun <- function(stats, B, S, covariance, prior) {
  p <- dim(B)[1]
  d <- dim(B)[2]
  m <- dim(B)[3]
  add <- if (is.null(prior)) 0 else prior$df + d + 1
  Psi <- if (is.null(prior)) matrix(0, d, d) else prior$scale
  E <- lapply(1:m, function(j) {
    Bj <- matrix(B[, , j], p, d)
    Szy <- matrix(stats$Szy[, , j], p, d)
    stats$Syy[, , j] - t(Szy) %*% Bj - t(Bj) %*% Szy + t(Bj) %*% stats$Szz[, , j] %*% Bj
  })
  ld <- function(S, E, n) -n / 2 * determinant(S)$modulus - sum(diag(solve(S, E))) / 2
  if (covariance == "tied") return(ld(S[, , 1], Reduce(`+`, E) + Psi, sum(stats$sw) + add))
  sum(vapply(1:m, function(j) ld(S[, , j], E[[j]] + Psi, stats$sw[j] + add), numeric(1)))
}

# The free entries as one vector, and back, within the structure.
free_map <- function(B, S, covariance, fB, fS) {
  d <- dim(S)[1]
  m <- dim(S)[3]
  freeB <- if (is.null(fB)) array(TRUE, dim(B)) else is.na(fB)
  freeS <- if (is.null(fS)) array(TRUE, dim(S)) else is.na(fS)
  low <- array(lower.tri(diag(d), diag = TRUE), dim(S))
  dg <- array(diag(d) == 1, dim(S))
  selS <- switch(covariance, full = low & freeS, diagonal = dg & freeS,
                 spherical = array(FALSE, dim(S)), tied = low & freeS & (slice.index(S, 3) == 1))
  sph <- covariance == "spherical" & vapply(1:m, function(j) all(diag(freeS[, , j])), TRUE)
  get <- function(B, S) c(B[freeB], S[selS], vapply(which(sph), function(j) S[1, 1, j], 0))
  put <- function(th) {
    nb <- sum(freeB)
    ns <- sum(selS)
    B[freeB] <- th[seq_len(nb)]
    S[selS] <- th[nb + seq_len(ns)]
    for (k in seq_along(which(sph))) S[, , which(sph)[k]] <- diag(th[nb + ns + k], d)
    for (j in 1:m) {
      s <- if (covariance == "tied") S[, , 1] else S[, , j]
      s[upper.tri(s)] <- t(s)[upper.tri(s)]
      S[, , j] <- s
    }
    list(B = B, S = S)
  }
  list(get = get, put = put)
}

test_that("the M step maximises within every structure, with fixed entries and the prior", {
  mstep_mvn <- quorval:::mstep_mvn
  stats <- mvn_stats()
  p <- 2; d <- 3; m <- 2
  prior <- list(df = d + 2, scale = diag(0.1, d))
  fB1 <- array(NA, c(p, d, m)); fB1[1, 1, ] <- 0.3; fB1[2, 1, 1] <- 0.9
  fB2 <- array(NA, c(p, d, m)); fB2[1, 1, ] <- 0.3; fB2[2, 2, ] <- 1
  fS0 <- array(NA, c(d, d, m)); fS0[1, 3, ] <- fS0[3, 1, ] <- 0
  fSd <- array(NA, c(d, d, m)); fSd[2, 2, ] <- 2
  fSs <- array(NA, c(d, d, m)); fSs[, , 1] <- diag(1.5, d)
  fSt <- array(NA, c(d, d, m)); fSt[1, 2, ] <- fSt[2, 1, ] <- 0.1
  # steps: M steps made; one for the exact closed forms.
  cases <- list(
    list("full"), list("diagonal"), list("spherical"), list("tied"),
    list("full", prior = prior), list("diagonal", prior = prior),
    list("spherical", prior = prior), list("tied", prior = prior),
    list("full", fB = fB1), list("diagonal", fB = fB2), list("spherical", fB = fB2),
    list("full", fB = fB1, prior = prior),
    list("diagonal", fB = fB1, fS = fSd), list("spherical", fB = fB1, fS = fSs),
    list("full", fB = fB2, steps = 30), list("tied", fB = fB1, steps = 30),
    list("full", fS = fS0, steps = 5), list("tied", fS = fSt, steps = 20),
    list("full", fB = fB2, fS = fS0, prior = prior, steps = 30))
  for (cs in cases) {
    cov <- cs[[1]]
    label <- paste(cov, if (!is.null(cs$fB)) "fixed B", if (!is.null(cs$fS)) "fixed sigma",
                   if (!is.null(cs$prior)) "prior")
    B <- array(0, c(p, d, m))
    S <- array(diag(d), c(d, d, m))
    if (!is.null(cs$fB)) B[!is.na(cs$fB)] <- cs$fB[!is.na(cs$fB)]
    if (!is.null(cs$fS)) S[!is.na(cs$fS)] <- cs$fS[!is.na(cs$fS)]
    q <- q_fun(stats, B, S, cov, cs$prior)
    for (it in seq_len(if (is.null(cs$steps)) 1 else cs$steps)) {
      r <- mstep_mvn(stats, B, S, cov, cs$fB, cs$fS, cs$prior)
      expect_false(is.character(r), label = label)
      B <- r$B
      S <- r$sigma
      q <- c(q, q_fun(stats, B, S, cov, cs$prior))
    }
    expect_true(all(diff(q) > -1e-9 * abs(q[-1])), label = paste(label, "never falls"))
    if (!is.null(cs$fB)) expect_identical(B[!is.na(cs$fB)], cs$fB[!is.na(cs$fB)])
    if (!is.null(cs$fS)) expect_identical(S[!is.na(cs$fS)], cs$fS[!is.na(cs$fS)])
    if (cov == "diagonal") expect_true(all(S[slice.index(S, 1) != slice.index(S, 2)] == 0))
    mp <- free_map(B, S, cov, cs$fB, cs$fS)
    f <- function(th) { v <- mp$put(th); q_fun(stats, v$B, v$S, cov, cs$prior) }
    th <- mp$get(B, S)
    o <- optim(th, f, method = "BFGS", control = list(fnscale = -1, reltol = 1e-14))
    # The objective is O(100): 1e-8 is far below what a wrong estimate gives.
    expect_lt(o$value - f(th), 1e-8, label = paste(label, ": gain of optim"))
  }
})

test_that("a collapsing state stops the step, or the prior holds it", {
  mstep_mvn <- quorval:::mstep_mvn
  stats <- mvn_stats(q = 0)
  d <- 3
  # State 2 keeps the weight of one observation: its covariance has rank 1.
  y1 <- c(1, 2, 3)
  stats$sw[2] <- 1
  stats$Szz[, , 2] <- 1
  stats$Szy[, , 2] <- y1
  stats$Syy[, , 2] <- tcrossprod(y1)
  B <- array(0, c(1, d, 2))
  S <- array(diag(d), c(d, d, 2))
  expect_identical(mstep_mvn(stats, B, S), "state 2 was left with too little weight")
  stats$sw[2] <- stats$Szz[, , 2] <- 5
  stats$Szy[, , 2] <- 5 * y1
  stats$Syy[, , 2] <- 5 * tcrossprod(y1)
  expect_identical(mstep_mvn(stats, B, S), "the covariance of state 2 collapsed")
  prior <- list(df = d + 2, scale = diag(0.01, d))
  for (cov in c("full", "diagonal", "spherical")) {
    r <- mstep_mvn(stats, B, S, cov, prior = prior)
    expect_identical(r$held, c(FALSE, TRUE), label = cov)
    expect_gt(min(eigen(r$sigma[, , 2])$values), 0)
  }
  # A state with no weight at all keeps its mean under the prior.
  stats$sw[2] <- stats$Szz[, , 2] <- 0
  stats$Szy[, , 2] <- 0
  stats$Syy[, , 2] <- 0
  B[, , 2] <- 7
  r <- mstep_mvn(stats, B, S, prior = prior)
  expect_equal(r$B[, , 2], rep(7, d))
  expect_equal(r$sigma[, , 2], prior$scale / (2 * d + 3))
})

test_that("df counts the free parameters of each structure", {
  mvn_df <- quorval:::mvn_df
  m <- 3; d <- 4; p <- 2
  expect_identical(vapply(c("full", "diagonal", "spherical", "tied"),
                          function(cv) mvn_df(m, d, p, cv), 0),
                   c(full = m * d * p + m * d * (d + 1) / 2, diagonal = m * d * p + m * d,
                     spherical = m * d * p + m, tied = m * d * p + d * (d + 1) / 2))
  fB <- array(NA, c(p, d, m)); fB[1, , 1] <- 0
  fS <- array(NA, c(d, d, m)); fS[1, 2, ] <- fS[2, 1, ] <- 0; fS[3, 3, 2] <- 1
  expect_identical(mvn_df(m, d, p, "full", fB, fS), m * d * p - d + m * 10 - 3 - 1)
  expect_identical(mvn_df(m, d, p, "diagonal", NULL, fS), m * d * p + m * d - 1)
  expect_identical(mvn_df(m, d, p, "spherical", NULL, fS), m * d * p + m - 1)
})
