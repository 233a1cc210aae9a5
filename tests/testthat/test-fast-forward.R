# The fast forward pass against the specified log-likelihood and against a
# plain forward pass in R on the log scale.

ff <- function(...) quorval:::fast_forward(...)

indexed <- function(delta, P, index = NULL) {
  if (length(dim(P)) == 2L) P <- array(P, c(dim(P), 1L))
  list(type = "indexed", delta = delta, P = P, index = index)
}

rstoch <- function(m, n = m) {
  g <- matrix(runif(m * n), m, n)
  g / rowSums(g)
}

# Log-likelihood, predictive probabilities and last filtered probabilities by
# a forward pass on the log scale; trans(t) is the matrix of the step into t.
log_forward <- function(delta, trans, ld, ntimes) {
  ends <- cumsum(ntimes)
  starts <- ends - ntimes + 1
  pred <- matrix(0, nrow(ld), ncol(ld))
  lse <- function(z) if (all(z == -Inf)) -Inf else max(z) + log(sum(exp(z - max(z))))
  ll <- 0
  last <- NULL
  for (k in seq_along(ntimes)) {
    for (t in starts[k]:ends[k]) {
      if (t == starts[k]) {
        lp <- log(delta)
      } else {
        G <- log(trans(t))
        lp <- vapply(seq_along(lf), function(j) lse(lf + G[, j]), 0) - lse(lf)
      }
      pred[t, ] <- exp(lp - lse(lp))
      lf <- lp + ld[t, ] + if (t == starts[k]) 0 else lse(lf)
    }
    ll <- ll + lse(lf)
    last <- cbind(last, exp(lf - lse(lf)))
  }
  list(loglik = ll, predictive = pred, last = last)
}

rel_diff <- function(a, b) abs(a - b) / max(abs(b), 1)

test_that("the log-likelihood equals hmmllk for every chain size, on any thread count", {
  set.seed(11)
  nt <- c(1, 2, 5, 40, 700)
  for (m in 1:9) {
    g <- rstoch(m)
    d <- drop(rstoch(1, m))
    ld <- matrix(rnorm(sum(nt) * m, sd = 3), ncol = m)
    ref <- qv("hmmllk", d, g, exp(ld), 0, nt, 0, 0L)
    one <- ff(ld, indexed(d, g), nt)
    expect_lte(rel_diff(one$loglik, ref), 1e-12)
    expect_equal(one$bad_row, 0)
    expect_equal(sum(one$series), one$loglik)
    expect_identical(ff(ld, indexed(d, g), nt, threads = 3)$loglik, one$loglik)
    # The general path (taken when the predictive probabilities are asked for).
    expect_lte(rel_diff(ff(ld, indexed(d, g), nt, predictive = TRUE)$loglik, ref), 1e-12)
  }
})

test_that("slices by index, predictive and last filtered probabilities match R", {
  set.seed(12)
  nt <- c(30, 1, 45)
  T <- sum(nt)
  for (m in c(2, 3, 6, 10)) {
    P <- array(unlist(lapply(1:4, function(g) rstoch(m))), c(m, m, 4))
    index <- sample.int(4, T, replace = TRUE)
    d <- drop(rstoch(1, m))
    ld <- matrix(rnorm(T * m, sd = 2), ncol = m)
    ref <- log_forward(d, function(t) P[, , index[t]], ld, nt)
    res <- ff(ld, indexed(d, P, index), nt, predictive = TRUE, last = TRUE)
    expect_lte(rel_diff(res$loglik, ref$loglik), 1e-12)
    expect_lte(max(abs(res$predictive - ref$predictive)), 1e-12)
    expect_lte(max(abs(res$last - ref$last)), 1e-12)
    expect_lte(rel_diff(ff(ld, indexed(d, P, index), nt, threads = 2)$loglik, ref$loglik),
               1e-12)
  }
})

test_that("outliers stay finite, steep drops are redone and impossible rows give -Inf", {
  set.seed(13)
  g <- matrix(0.1, 3, 3)
  diag(g) <- 0.8
  y <- rnorm(400)
  y[c(10, 200, 201)] <- c(60, -80, 90)  # densities underflow under every state
  ld <- outer(y, c(-1, 0, 1), dnorm, log = TRUE)
  ref <- log_forward(rep(1 / 3, 3), function(t) g, ld, 400)
  expect_lte(rel_diff(ff(ld, indexed(rep(1 / 3, 3), g), 400)$loglik, ref$loglik), 1e-12)

  # A state entered with probability 1e-250 carries the row alone: the sum
  # falls below any threshold in one step.
  g2 <- matrix(c(1 - 1e-250, 1e-250, 0.5, 0.5), 2, byrow = TRUE)
  ld2 <- cbind(rep(0, 50), rep(-5, 50))
  ld2[20, ] <- c(-2000, 0)
  ref2 <- log_forward(c(1, 0), function(t) g2, ld2, 50)
  for (m_path in list(FALSE, TRUE))
    expect_lte(rel_diff(ff(ld2, indexed(c(1, 0), g2), 50, predictive = m_path)$loglik,
                        ref2$loglik), 1e-12)

  ld3 <- ld
  ld3[50, ] <- -Inf
  res <- ff(ld3, indexed(rep(1 / 3, 3), g), 400)
  expect_identical(res$loglik, -Inf)
  expect_equal(res$bad_row, 50)
  # Possible densities the chain cannot reach.
  res <- ff(cbind(0, c(0, 0, -Inf)), indexed(c(1, 0), diag(2)), 3)
  expect_identical(res$loglik, 0)
  res <- ff(cbind(c(0, -Inf), 0), indexed(c(1, 0), diag(2)), 2)
  expect_identical(res$loglik, -Inf)
  expect_equal(res$bad_row, 2)
})

test_that("the semi-Markov chain by its structure equals its expansion", {
  set.seed(14)
  size <- c(2, 1, 4)
  om <- rstoch(3)
  diag(om) <- 0
  om <- om / rowSums(om)
  dw <- rstoch(3, 4) * 0.9
  G <- hsmm_to_hmm(om, dw, size)
  block <- rep(1:3, size)
  M <- sum(size)
  # Leaving probability of each expanded state, read off the expansion.
  hazard <- 1 - vapply(seq_len(M), function(r)
    if (r < M && block[r + 1] == block[r]) G[r, r + 1] else G[r, r], 0)
  nt <- c(200, 1, 300)
  ld <- matrix(rnorm(sum(nt) * 3, sd = 2), ncol = 3)
  d <- c(0.2, 0.5, 0.3)
  dex <- numeric(M)
  dex[cumsum(c(1, size))[1:3]] <- d
  chain <- list(type = "hsmm", delta = d, omega = om, size = as.integer(size),
                hazard = hazard)
  res <- ff(ld, chain, nt, predictive = TRUE, last = TRUE, threads = 2)
  ref <- log_forward(dex, function(t) G, ld[, block], nt)
  expect_lte(rel_diff(res$loglik, qv("hmmllk", dex, G, exp(ld[, block]), 0, nt, 0, 0L)),
             1e-12)
  agg <- outer(block, 1:3, `==`) + 0
  expect_lte(max(abs(res$predictive - ref$predictive %*% agg)), 1e-12)
  expect_lte(max(abs(res$last - ref$last)), 1e-12)
})

test_that("malformed arguments are refused at the door", {
  ld <- matrix(0, 4, 2)
  ch <- indexed(c(0.5, 0.5), diag(2))
  expect_error(ff(ld, indexed(c(0.5, 0.5), diag(3)), 4),
               "'chain$P' must be a double array M x M x G", fixed = TRUE)
  expect_error(ff(ld, ch, c(2, 1)), "'ntimes' must hold whole numbers", fixed = TRUE)
  expect_error(ff(ld, indexed(c(0.5, 0.5), array(diag(2), c(2, 2, 2)), c(1L, 1L, 3L, 1L)),
                  4), "'chain$index' must be NULL or an integer vector", fixed = TRUE)
  expect_error(ff(ld, list(type = "other"), 4), "'chain' must be a list of type",
               fixed = TRUE)
})
