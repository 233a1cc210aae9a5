# The compiled E step against the specified kernels and plain R.

engine_fixture <- function(T = 600, d = 2, m = 2, q = 0, seed = 1) {
  set.seed(seed)
  gamma <- matrix(0.1 / (m - 1), m, m)
  diag(gamma) <- 0.9
  mu <- lapply(seq_len(m), function(j) seq(0, by = 0.7, length.out = d) + 1.5 * j)
  sigma <- lapply(seq_len(m), function(j) diag(d) * j / 2 + 0.2)
  y <- matrix(rnorm(T * d), T, d) + rep(c(0, 2)[(seq_len(T) %/% 50) %% 2 + 1], d)
  x <- if (q > 0) matrix(rnorm(T * q), T, q)
  B <- array(0, c(1 + q, d, m))
  coef <- lapply(seq_len(m), function(j) matrix(0.3 * j, d, q))
  for (j in seq_len(m)) B[, , j] <- rbind(mu[[j]], t(coef[[j]]))
  list(y = y, x = x, gamma = gamma, delta = rep(1 / m, m), mu = mu, sigma = sigma,
       coef = coef,
       family = list(B = B, sigma = array(unlist(sigma), c(d, d, m)), diagonal = FALSE,
                     pattern = NULL, observed = NULL),
       chain = list(type = "indexed", delta = rep(1 / m, m),
                    P = array(gamma, c(m, m, 1)), index = NULL))
}

# Largest elementwise relative difference, against a floor for entries near 0.
rel_diff <- function(a, b, floor = 1) max(abs(a - b) / pmax(abs(b), floor))

test_that("the pass matches the specified node probabilities and forward-backward", {
  for (case in list(list(q = 0, nt = 600), list(q = 0, nt = c(100, 450, 50)),
                    list(q = 2, nt = c(300, 300)), list(q = 0, nt = 600, d = 3, m = 3))) {
    f <- engine_fixture(d = if (is.null(case$d)) 2 else case$d,
                        m = if (is.null(case$m)) 2 else case$m, q = case$q)
    np <- if (case$q == 0) nodeprob_mvn(f$y, f$mu, f$sigma) else
      nodeprob_mvn_cov(f$y, f$x, f$mu, f$coef, f$sigma)
    fb <- forward_backward(f$delta, f$gamma, np, case$nt)
    r <- quorval:::engine_estep(f$y, f$x, case$nt, f$family, f$chain, posterior = TRUE)
    expect_lt(abs(r$loglik - fb$loglik) / abs(fb$loglik), 1e-13)
    expect_lt(max(abs(r$posterior - fb$Gamma)), 1e-12)
    expect_lt(rel_diff(r$trans[, , 1], fb$colsumxi), 1e-12)
    first <- cumsum(c(1, case$nt))[seq_along(case$nt)]
    expect_lt(rel_diff(r$init, colSums(fb$Gamma[first, , drop = FALSE])), 1e-12)
    Z <- cbind(rep(1, nrow(f$y)), f$x)
    for (j in seq_along(f$mu)) {
      w <- fb$Gamma[, j]
      expect_lt(rel_diff(r$stats$Szz[, , j], crossprod(Z, w * Z)), 1e-12)
      expect_lt(rel_diff(r$stats$Szy[, , j], crossprod(Z, w * f$y)), 1e-12)
      expect_lt(rel_diff(r$stats$Syy[, , j], crossprod(f$y, w * f$y)), 1e-12)
    }
    expect_equal(r$stats$sw, colSums(fb$Gamma), tolerance = 1e-12)
    expect_lt(max(abs(quorval:::mvn_logdens(f$y, f$x, f$family) - log(np))), 1e-12)
  }
})

test_that("results are identical for any number of threads", {
  f <- engine_fixture(T = 20000, d = 3, m = 3)
  # One long series (split into row blocks), several long ones, many short ones.
  for (nt in list(20000, c(9000, 6000, 5000), rep(c(50, 150), 100))) {
    one <- quorval:::engine_estep(f$y, NULL, nt, f$family, f$chain, posterior = TRUE)
    for (k in c(2L, 3L))
      expect_identical(
        quorval:::engine_estep(f$y, NULL, nt, f$family, f$chain, posterior = TRUE,
                               threads = k), one)
  }
})

test_that("the semi-Markov chain by its structure equals the expanded chain", {
  f <- engine_fixture(T = 400)
  omega <- matrix(c(0, 1, 1, 0), 2)
  # Blocks of one state, shorter than the interleaved sums and with remainders.
  for (size in list(c(3L, 2L), c(1L, 7L), c(9L, 4L))) {
    dwell <- t(vapply(1:2, function(i) {
      p <- c(seq_len(size[i]) + i, numeric(max(size) - size[i]))
      0.9 * p / sum(p)
    }, numeric(max(size))))
    haz <- unlist(lapply(1:2, function(i) {
      p <- dwell[i, seq_len(size[i])]
      surv <- 1 - c(0, cumsum(p))[seq_along(p)]
      ifelse(abs(surv) > 1e-9, p / surv, 1)
    }))
    ch <- list(type = "hsmm", delta = c(0.4, 0.6), omega = omega, size = size, hazard = haz)
    r <- quorval:::engine_estep(f$y, NULL, c(150, 250), f$family, ch, posterior = TRUE)
    block <- rep(1:2, size)
    M <- sum(size)
    first <- c(1, size[1] + 1)
    last <- cumsum(size)
    d0 <- numeric(M)
    d0[first] <- c(0.4, 0.6)
    fb <- forward_backward(d0, hsmm_to_hmm(omega, dwell, size),
                           nodeprob_mvn(f$y, f$mu, f$sigma)[, block], c(150, 250))
    C <- fb$colsumxi
    nxt <- ifelse(seq_len(M) %in% last, seq_len(M), seq_len(M) + 1)
    other <- first[3 - block]
    expect_equal(r$loglik, fb$loglik, tolerance = 1e-13)
    expect_equal(r$posterior, fb$Gamma %*% outer(block, 1:2, `==`), tolerance = 1e-12)
    expect_equal(r$trans$stay, C[cbind(seq_len(M), nxt)], tolerance = 1e-12)
    expect_equal(r$trans$exit, C[cbind(seq_len(M), other)], tolerance = 1e-12)
    expect_equal(r$trans$switch[1, 2], sum(C[block == 1, first[2]]), tolerance = 1e-12)
  }
})

test_that("a workspace kept across E steps gives the results of fresh memory", {
  f <- engine_fixture(T = 12000, d = 2, m = 2)
  ch <- list(type = "hsmm", delta = c(0.4, 0.6), omega = matrix(c(0, 1, 1, 0), 2),
             size = c(5L, 3L), hazard = c(0.1, 0.2, 0.3, 0.4, 0.5, 0.2, 0.3, 0.4))
  ws <- quorval:::engine_workspace()
  # Long then short then long again, on more threads, another chain between.
  for (case in list(list(12000, ch, 1L), list(rep(60, 200), f$chain, 1L),
                    list(c(9000, 3000), ch, 3L), list(12000, f$chain, 2L))) {
    rows <- seq_len(sum(case[[1]]))
    fresh <- quorval:::engine_estep(f$y[rows, ], NULL, case[[1]], f$family, case[[2]],
                                    posterior = TRUE, threads = case[[3]])
    expect_identical(quorval:::engine_estep(f$y[rows, ], NULL, case[[1]], f$family, case[[2]],
                                            posterior = TRUE, threads = case[[3]],
                                            workspace = ws), fresh)
  }
  quorval:::engine_workspace_free(ws)
  expect_error(quorval:::engine_estep(f$y, NULL, 12000, f$family, ch, workspace = ws),
               "workspace")
})

test_that("missing components: observed-part densities and conditional moments", {
  f <- engine_fixture(T = 300, d = 3, m = 2)
  y <- f$y
  set.seed(5)
  y[sample(length(y), 0.25 * length(y))] <- NA
  y[7, ] <- NA
  mp <- quorval:::missing_patterns(y)
  fam <- f$family
  fam$pattern <- mp$pattern
  fam$observed <- mp$observed
  ref <- sapply(1:2, function(j) apply(y, 1, function(r) {
    o <- !is.na(r)
    if (!any(o)) return(0)
    mvtnorm::dmvnorm(r[o], f$mu[[j]][o], f$sigma[[j]][o, o, drop = FALSE], log = TRUE)
  }))
  ld <- quorval:::mvn_logdens(y, NULL, fam)
  expect_lt(max(abs(ld - ref) / abs(ref + (ref == 0))), 1e-12)
  expect_identical(ld[7, ], c(0, 0))
  r <- quorval:::engine_estep(y, NULL, nrow(y), fam, f$chain, posterior = TRUE)
  expect_equal(r$loglik, hmm_loglik(f$delta, f$gamma, exp(ref)), tolerance = 1e-12)
  for (j in 1:2) {
    S <- f$sigma[[j]]
    sy <- numeric(3)
    syy <- matrix(0, 3, 3)
    for (t in seq_len(nrow(y))) {
      o <- !is.na(y[t, ])
      yh <- y[t, ]
      C <- matrix(0, 3, 3)
      if (!any(o)) {
        yh <- f$mu[[j]]
        C <- S
      } else if (any(!o)) {
        K <- S[!o, o, drop = FALSE] %*% solve(S[o, o, drop = FALSE])
        yh[!o] <- f$mu[[j]][!o] + K %*% (y[t, o] - f$mu[[j]][o])
        C[!o, !o] <- S[!o, !o] - K %*% S[o, !o, drop = FALSE]
      }
      sy <- sy + r$posterior[t, j] * yh
      syy <- syy + r$posterior[t, j] * (tcrossprod(yh) + C)
    }
    expect_lt(rel_diff(r$stats$Szy[, , j], sy), 1e-12)
    expect_lt(rel_diff(r$stats$Syy[, , j], syy), 1e-12)
  }
})

test_that("an outlier under every state leaves a finite log-likelihood", {
  f <- engine_fixture(T = 200)
  f$y[50, ] <- 1e5
  r <- quorval:::engine_estep(f$y, NULL, 200, f$family, f$chain, posterior = TRUE)
  expect_true(is.finite(r$loglik))
  expect_false(anyNA(r$posterior))
  expect_equal(r$bad_row, 0)
  # A row the chain cannot reach is reported.
  ch <- f$chain
  ch$P <- array(diag(2), c(2, 2, 1))
  ch$delta <- c(1, 0)
  fam <- f$family
  fam$B[1, , 1] <- c(-1e3, -1e3)
  r <- quorval:::engine_estep(f$y, NULL, 200, fam, ch)
  expect_identical(r$loglik, -Inf)
  expect_gt(r$bad_row, 0)
})

test_that("given log densities stand in for a family, on every chain and any threads", {
  f <- engine_fixture(T = 9000, d = 2, m = 2)
  L <- quorval:::mvn_logdens(f$y, NULL, f$family)
  given <- list(type = "logdens", logdens = L)
  haz <- c(0.5, 0.4, 1, 0.3, 1)
  chains <- list(f$chain,
                 list(type = "hsmm", delta = c(0.4, 0.6), omega = matrix(c(0, 1, 1, 0), 2),
                      size = c(3L, 2L), hazard = haz))
  for (ch in chains) for (nt in list(9000, rep(c(50, 250), 30))) {
    ref <- quorval:::engine_estep(f$y, NULL, nt, f$family, ch, posterior = TRUE)
    one <- quorval:::engine_estep(f$y, NULL, nt, given, ch, posterior = TRUE)
    expect_equal(one[c("loglik", "init", "trans", "posterior")],
                 ref[c("loglik", "init", "trans", "posterior")], tolerance = 1e-14)
    expect_null(one$stats)
    expect_identical(quorval:::engine_estep(f$y, NULL, nt, given, ch, posterior = TRUE,
                                            threads = 3L), one)
  }
  # -Inf is a density of 0; a row that is impossible under every state is a
  # breakdown, reported at its row.
  given$logdens[10, 1] <- -Inf
  r <- quorval:::engine_estep(f$y, NULL, 9000, given, f$chain, posterior = TRUE)
  expect_true(is.finite(r$loglik))
  expect_equal(r$posterior[10, ], c(0, 1))
  given$logdens[20, ] <- -Inf
  r <- quorval:::engine_estep(f$y, NULL, 9000, given, f$chain)
  expect_identical(c(r$loglik, r$bad_row), c(-Inf, 20))
  for (bad in list(list(type = "logdens", logdens = L[-1, ]),
                   list(type = "logdens", logdens = 1),
                   list(type = "nosuch", B = f$family$B)))
    expect_error(quorval:::engine_estep(f$y, NULL, 9000, bad, f$chain), "fitting engine")
})

test_that("a chain of one matrix, stepped inline, gives the chain's own steps exactly", {
  # Up to six states the pass runs the steps of a one-matrix chain itself;
  # a second, unused slice sends the same chain through its own steps.
  set.seed(4)
  nt <- c(1, 40, 300, 2, 5000)
  for (m in 2:7) {
    L <- matrix(rnorm(sum(nt) * m, sd = 2), ncol = m)
    L[100, ] <- L[100, ] - 800
    g <- matrix(runif(m * m), m)
    g <- g / rowSums(g)
    one <- list(type = "indexed", delta = rep(1 / m, m), P = array(g, c(m, m, 1)), index = NULL)
    two <- list(type = "indexed", delta = rep(1 / m, m), P = array(g, c(m, m, 2)),
                index = rep(1L, sum(nt)))
    fam <- list(type = "logdens", logdens = L)
    y <- matrix(0, sum(nt), 1)
    a <- quorval:::engine_estep(y, NULL, nt, fam, one, posterior = TRUE)
    b <- quorval:::engine_estep(y, NULL, nt, fam, two, posterior = TRUE)
    expect_identical(a[c("loglik", "init", "posterior")], b[c("loglik", "init", "posterior")])
    expect_identical(a$trans[, , 1], b$trans[, , 1])
    expect_true(all(b$trans[, , 2] == 0))
  }
})

test_that("the engine, the fast forward pass, Viterbi and the sampler read a chain alike", {
  f <- engine_fixture(T = 300)
  L <- quorval:::mvn_logdens(f$y, NULL, f$family)
  P <- array(c(f$gamma, 0.5, 0.5, 0.5, 0.5), c(2, 2, 2))
  nt <- c(100, 200)
  idx <- rep(c(1L, 2L), 150)
  # The slice of a row that starts a series is never read: NA there, and
  # whole numbers stored as doubles, read as the same chain.
  ch <- list(type = "indexed", delta = c(0.3, 0.7), P = P, index = idx)
  alt <- modifyList(ch, list(index = replace(as.double(idx), c(1, 101), NA)))
  ref <- quorval:::engine_estep(f$y, NULL, nt, f$family, ch)$loglik
  expect_equal(quorval:::engine_estep(f$y, NULL, nt, f$family, alt)$loglik, ref)
  expect_equal(quorval:::fast_forward(L, alt, nt)$loglik, ref, tolerance = 1e-12)
  expect_identical(.Call(quorval:::quorval_viterbi_log, alt, L, nt),
                   .Call(quorval:::quorval_viterbi_log, ch, L, nt))
  set.seed(3)
  s1 <- .Call(quorval:::quorval_chain_sample, alt, nt)
  set.seed(3)
  expect_identical(.Call(quorval:::quorval_chain_sample, ch, nt), s1)
  # A slice out of range at any other row is refused by each, in its words.
  bad <- modifyList(ch, list(index = replace(idx, 50, 3L)))
  expect_error(quorval:::engine_estep(f$y, NULL, nt, f$family, bad), "fitting engine: 'index'")
  expect_error(quorval:::fast_forward(L, bad, nt), "'chain$index' must be NULL", fixed = TRUE)
  expect_error(.Call(quorval:::quorval_viterbi_log, bad, L, nt), "'chain$index' must be NULL",
               fixed = TRUE)
})

test_that("a continuous-time chain forms its steps and returns the counts of its M step", {
  f <- engine_fixture(T = 2000, d = 2, m = 3)
  set.seed(8)
  times <- cumsum(sample(c(0.5, 1, 2.5), 2000, replace = TRUE))
  nt <- c(700, 1300)
  gaps <- quorval:::ct_gaps(times, nt)
  Q <- matrix(c(-0.3, 0.1, 0.2, 0.05, -0.1, 0.05, 0.2, 0.2, -0.4), 3, byrow = TRUE)
  ct <- quorval:::ct_chain(f$delta, Q, gaps)
  ind <- list(type = "indexed", delta = f$delta, index = gaps$index,
              P = .Call(quorval:::quorval_ct_transitions, Q, gaps$dt))
  a <- quorval:::engine_estep(f$y, NULL, nt, f$family, ct, posterior = TRUE)
  b <- quorval:::engine_estep(f$y, NULL, nt, f$family, ind, posterior = TRUE)
  expect_identical(a[c("loglik", "init", "stats", "posterior")],
                   b[c("loglik", "init", "stats", "posterior")])
  expect_identical(a$trans$pairs, b$trans)
  cnt <- .Call(quorval:::quorval_ct_counts, Q, gaps$dt, b$trans)
  expect_identical(quorval:::ct_expected(a$trans), cnt)
  expect_identical(quorval:::engine_estep(f$y, NULL, nt, f$family, ct, threads = 3L)$trans,
                   a$trans)
  # The counts of two shards add up to those of the whole.
  part <- function(r, n) {
    quorval:::engine_estep(f$y[r, ], NULL, n, f$family, modifyList(ct, list(index = gaps$index[r])))
  }
  s <- quorval:::sum_results(list(part(1:700, 700), part(701:2000, 1300)), c(0, 700))
  expect_equal(s$trans, a$trans, tolerance = 1e-12)
})
