# Viterbi on the log scale and state sampling, for the chains of the fitting
# engine: "indexed" slices (gaps, real elapsed times) and the structure of a
# semi-Markov chain.

viterbi_log <- function(chain, logdens, ntimes = nrow(logdens))
  .Call(quorval:::quorval_viterbi_log, chain, logdens, as.double(ntimes))

# Best path by enumerating every path of each series; step(t) is the
# transition matrix into row t. Returns the path and its log-probability.
brute_path <- function(delta, step, logdens, ntimes) {
  M <- length(delta)
  starts <- cumsum(c(0, ntimes))
  unlist(lapply(seq_along(ntimes), function(k) {
    rows <- starts[k] + seq_len(ntimes[k])
    paths <- as.matrix(expand.grid(rep(list(seq_len(M)), ntimes[k])))
    lp <- apply(paths, 1, function(s) {
      tr <- vapply(seq_along(s)[-1], function(u) log(step(rows[u])[s[u - 1], s[u]]), 0)
      log(delta[s[1]]) + sum(tr) + sum(logdens[cbind(rows, s)])
    })
    paths[which.max(lp), ]
  }), use.names = FALSE)
}

random_stochastic <- function(M, zeros = 0) {
  g <- matrix(runif(M * M), M)
  g[sample(M * M, zeros)] <- 0
  g[cbind(seq_len(M), seq_len(M))] <- g[cbind(seq_len(M), seq_len(M))] + 0.05
  g / rowSums(g)
}

# A semi-Markov chain with random dwell probabilities and switches, in both
# forms: by structure, and expanded (hsmm_to_hmm()).
random_hsmm <- function(size) {
  m <- length(size)
  omega <- random_stochastic(m)
  diag(omega) <- 0
  omega <- omega / rowSums(omega)
  dwell <- t(vapply(size, function(n) {
    p <- runif(max(size)) * (seq_len(max(size)) <= n)
    p / sum(p) * runif(1, 0.5, 1)
  }, numeric(max(size))))
  delta <- prop.table(runif(m))
  entry <- cumsum(c(1, size))[seq_len(m)]
  full <- numeric(sum(size))
  full[entry] <- delta
  list(chain = quorval:::hsmm_chain(delta, omega, dwell, size),
       delta = full, gamma = hsmm_to_hmm(omega, dwell, size), block = rep(seq_len(m), size))
}

test_that("the log-scale Viterbi finds the path that enumeration finds", {
  set.seed(21)
  Q <- matrix(c(-0.5, 0.3, 0.2, 0.1, -0.4, 0.3, 0.4, 0.4, -0.8), 3, byrow = TRUE)
  cases <- list(
    # One matrix for every step, stacked series with one of length 1.
    list(kind = "discrete", M = 3, ntimes = c(4, 1, 3)),
    # Slices chosen per row, with structural zeros.
    list(kind = "slices", M = 3, ntimes = c(6, 2)),
    # Real elapsed times, repeated and zero gaps among them.
    list(kind = "gaps", M = 3, ntimes = c(5, 3)),
    # Semi-Markov chains, densities per state or per expanded state.
    list(kind = "hsmm", size = c(2, 1, 2), ntimes = c(5, 2)),
    list(kind = "hsmm", size = c(1, 3), ntimes = 6, expanded = TRUE))
  for (cs in cases) for (rep in 1:3) {
    T <- sum(cs$ntimes)
    if (cs$kind == "hsmm") {
      h <- random_hsmm(cs$size)
      ld <- matrix(rnorm(T * length(h$block)), T)
      if (!isTRUE(cs$expanded)) ld <- ld[, seq_along(cs$size)]
      ldx <- if (isTRUE(cs$expanded)) ld else ld[, h$block]
      expect_identical(
        viterbi_log(h$chain, ld, cs$ntimes),
        h$block[brute_path(h$delta, function(t) h$gamma, ldx, cs$ntimes)])
      next
    }
    M <- cs$M
    delta <- prop.table(runif(M))
    ld <- matrix(rnorm(T * M, sd = 2), T)
    if (cs$kind == "discrete") {
      g <- random_stochastic(M)
      chain <- list(type = "indexed", delta = delta, P = array(g, c(M, M, 1)), index = NULL)
      step <- function(t) g
    } else if (cs$kind == "slices") {
      P <- array(unlist(lapply(1:3, function(k) random_stochastic(M, zeros = 2))), c(M, M, 3))
      index <- sample(3, T, replace = TRUE)
      chain <- list(type = "indexed", delta = delta, P = P, index = index)
      step <- function(t) P[, , index[t]]
    } else {
      times <- cumsum(sample(c(0, 0.3, 1.7, runif(2, 0, 4)), T, replace = TRUE))
      gaps <- quorval:::ct_gaps(times, cs$ntimes)
      chain <- quorval:::ct_chain(delta, Q, gaps)
      step <- function(t) matrix_exp(Q, times[t] - times[t - 1])
    }
    expect_identical(viterbi_log(chain, ld, cs$ntimes),
                     as.integer(brute_path(delta, step, ld, cs$ntimes)))
  }
})

test_that("it gives viterbi_path()'s paths, and the expanded chain's for a semi-Markov chain", {
  set.seed(22)
  # Long series: ties never happen, underflow would.
  for (M in c(1, 2, 4)) {
    g <- random_stochastic(M)
    np <- matrix(rexp(3000 * M), ncol = M)
    d <- prop.table(runif(M))
    chain <- list(type = "indexed", delta = d, P = array(g, c(M, M, 1)), index = NULL)
    expect_identical(viterbi_log(chain, log(np), c(1500, 1, 1499)),
                     viterbi_path(d, g, np, c(1500, 1, 1499)))
  }
  h <- random_hsmm(c(3, 1, 5))
  ld <- matrix(rnorm(2000 * 3, sd = 3), ncol = 3)
  expect_identical(viterbi_log(h$chain, ld, c(1200, 800)),
                   h$block[viterbi_path(h$delta, h$gamma, exp(ld[, h$block]), c(1200, 800))])
})

test_that("impossible rows and structural zeros are handled on the log scale", {
  # Row 3 is impossible under state 1, and state 2 cannot follow state 1:
  # the path must switch before row 3 through state 3.
  g <- matrix(c(0.5, 0, 0.5, 0.5, 0.5, 0, 0, 0.5, 0.5), 3, byrow = TRUE)
  ld <- matrix(0, 4, 3)
  ld[3, 1] <- -Inf
  ld[, 2] <- -1e-3
  chain <- list(type = "indexed", delta = c(1, 0, 0), P = array(g, c(3, 3, 1)), index = NULL)
  expect_identical(viterbi_log(chain, ld), as.integer(brute_path(c(1, 0, 0), function(t) g, ld, 4)))
  # An outlier whose density underflows under every state is still a step.
  g2 <- matrix(c(0.9, 0.1, 0.1, 0.9), 2)
  ld <- rbind(c(0, -1), c(-1e5, -1e5 - 2), c(-1, 0))
  chain <- list(type = "indexed", delta = c(0.5, 0.5), P = array(g2, c(2, 2, 1)), index = NULL)
  expect_identical(viterbi_log(chain, ld), as.integer(brute_path(c(0.5, 0.5), function(t) g2, ld, 3)))
})

test_that("bad chains and log densities are refused with a message", {
  ld <- matrix(0, 4, 2)
  ok <- list(type = "indexed", delta = c(0.5, 0.5), P = array(diag(2), c(2, 2, 1)),
             index = NULL)
  hs <- list(type = "hsmm", delta = c(0.5, 0.5), omega = matrix(c(0, 1, 1, 0), 2),
             size = c(2L, 1L), hazard = c(0.5, 1, 0.2))
  cases <- list(
    list(list(type = "dense"), ld, 4, "'chain$type' must be \"indexed\" or \"hsmm\""),
    list(ok[-3], ld, 4, "'chain' has no element 'P'"),
    list(modifyList(ok, list(P = array(1, c(2, 3, 1)))), ld, 4,
         paste("'chain$P' must be an M x M x G array of finite, non-negative numbers,",
               "M = length(chain$delta), G >= 1")),
    list(modifyList(ok, list(index = c(1, 1, 2, 1))), ld, 4,
         "'chain$index' must be NULL or hold one slice number in 1..dim(chain$P)[3] per row"),
    list(modifyList(ok, list(delta = c(NA, 1))), ld, 4,
         "'chain$delta' must hold finite, non-negative numbers, one per state"),
    list(modifyList(hs, list(size = c(2, 0))), ld, 4,
         "'chain$size' must hold one whole number of at least 1 per entry of 'chain$delta'"),
    list(modifyList(hs, list(hazard = c(0.5, 1.5, 0))), ld, 4,
         "'chain$hazard' must hold sum(chain$size) probabilities"),
    list(ok, matrix(0, 4, 3), 4,
         "'logdens' must have one column per state of the chain (or per expanded state)"),
    list(ok, replace(ld, 2, NaN), 4, "'logdens' must hold log densities below +Inf, without NaN"),
    list(ok, ld, c(2, 1),
         "the lengths in 'ntimes' must add up to the number of rows of 'logdens'"),
    list(ok, replace(ld, c(3, 7), -Inf), c(2, 2),
         "every state path of a series has probability zero under the chain"))
  for (cs in cases) expect_plain_error(viterbi_log(cs[[1]], cs[[2]], cs[[3]]), cs[[4]])
})

test_that("state paths are drawn from R's stream, one uniform per step", {
  sample_chain <- function(chain, ntimes) .Call(quorval:::quorval_chain_sample, chain, ntimes)
  pick <- function(p) which(runif(1) * sum(p) < cumsum(p))[1]
  # The same draws in plain R.
  reference <- function(chain, ntimes) {
    if (chain$type == "ct")
      chain <- list(type = "indexed", delta = chain$delta, index = chain$index,
                    P = .Call(quorval:::quorval_ct_transitions, chain$Q, chain$dt))
    out <- integer(0)
    for (n in ntimes) {
      if (chain$type == "indexed") {
        s <- pick(chain$delta)
        path <- s
        for (u in seq_len(n)[-1]) {
          t <- length(out) + u
          s <- pick(chain$P[s, , if (is.null(chain$index)) 1 else chain$index[t]])
          path <- c(path, s)
        }
      } else {
        block <- rep(seq_along(chain$size), chain$size)
        first <- cumsum(c(1, chain$size))[seq_along(chain$size)]
        s <- first[pick(chain$delta)]
        path <- s
        for (u in seq_len(n)[-1]) {
          i <- block[s]
          if (runif(1) < chain$hazard[s]) {
            w <- chain$omega[i, ]
            w[i] <- 0
            s <- first[pick(w)]
          } else if (s < first[i] + chain$size[i] - 1) {
            s <- s + 1
          }
          path <- c(path, s)
        }
        path <- block[path]
      }
      out <- c(out, path)
    }
    as.integer(out)
  }
  set.seed(5)
  Q <- matrix(c(-0.5, 0.3, 0.2, 0.1, -0.4, 0.3, 0.4, 0.4, -0.8), 3, byrow = TRUE)
  times <- cumsum(runif(300, 0, 3))
  chains <- list(quorval:::ct_chain(c(0.2, 0.3, 0.5), Q, quorval:::ct_gaps(times, c(100, 200))),
                 random_hsmm(c(3, 1, 4))$chain)
  for (ch in chains) {
    set.seed(6)
    a <- sample_chain(ch, c(100, 200))
    set.seed(6)
    expect_identical(a, reference(ch, c(100, 200)))
  }
})
