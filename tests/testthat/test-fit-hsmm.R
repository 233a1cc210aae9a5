# EM for the semi-Markov model on its expanded chain.

skip_no_hsmm_kernels <- function() {
  for (probe in list(
    quote(nodeprob_mvn(matrix(0, 1, 1), list(0), list(matrix(1)))),
    quote(forward_backward(1, matrix(1), matrix(1))),
    quote(hsmm_to_hmm(matrix(0, 1, 1), matrix(1), 1)))) {
    msg <- tryCatch({ eval(probe); NULL }, error = function(e) conditionMessage(e))
    if (!is.null(msg) && grepl("is not built yet", msg, fixed = TRUE)) testthat::skip(msg)
  }
}

# Relative loss of log-likelihood between iterations; EM loses none, so only
# rounding (about 1e-15 relative) may show.
worst_drop <- function(trace) max(0, -diff(trace) / abs(trace[-1]))

hs_truth <- list(
  dwellprob = rbind(c(0, 0.1, 0.4, 0.3, 0.15, 0.05),
                    c(0.05, 0.15, 0.5, 0.2, 0.1, 0),
                    c(0.3, 0.3, 0.2, 0.1, 0.05, 0.05)),
  omega = matrix(c(0, 0.7, 0.3,
                   0.4, 0, 0.6,
                   0.5, 0.5, 0), 3, byrow = TRUE),
  mu = list(c(-2, 0), c(0, 2), c(3, -1)),
  sigma = list(diag(2), matrix(c(1, 0.6, 0.6, 1), 2), matrix(c(0.5, -0.2, -0.2, 0.8), 2)))

# Straight from the semi-Markov model with R's generator: whole dwells drawn
# from dwellprob, switches from omega; independent of the expansion code.
simulate_hsmm <- function(n, seed) {
  set.seed(seed)
  s <- integer(0)
  i <- sample.int(3, 1)
  while (length(s) < n) {
    s <- c(s, rep(i, sample.int(6, 1, prob = hs_truth$dwellprob[i, ])))
    i <- sample.int(3, 1, prob = hs_truth$omega[i, ])
  }
  s <- s[seq_len(n)]
  z <- matrix(rnorm(2 * n), n)
  y <- t(vapply(seq_len(n), function(t)
    hs_truth$mu[[s[t]]] + as.vector(t(chol(hs_truth$sigma[[s[t]]])) %*% z[t, ]),
    numeric(2)))
  list(y = y, state = s)
}

test_that("semi-Markov EM never lowers the log-likelihood of the expanded chain", {
  skip_no_hsmm_kernels()
  dat <- simulate_hsmm(400, seed = 1)
  set.seed(2)
  x <- matrix(rnorm(400), ncol = 1)
  fits <- list(
    fit_mvnhsmm(dat$y, 3, aggsize = c(6, 6, 6), ntimes = c(250, 150), nstart = 2,
                tol = 1e-10),
    fit_mvnhsmm(dat$y, 3, aggsize = c(2, 5, 3), nstart = 2, tol = 1e-10),
    fit_mvnhsmm(dat$y, 2, aggsize = c(4, 1), x = x, nstart = 1, tol = 1e-10))
  for (fit in fits) {
    expect_gt(length(fit$trace), 3)
    expect_lt(worst_drop(fit$trace), 1e-12)
    expect_equal(fit$loglik, tail(fit$trace, 1))
    # The likelihood at the estimates, formed from the public pieces.
    N <- sum(fit$aggsize)
    block <- rep(seq_len(fit$m), fit$aggsize)
    delta <- numeric(N)
    delta[cumsum(c(1, fit$aggsize))[seq_len(fit$m)]] <- fit$delta
    np <- if (is.null(fit$x)) nodeprob_mvn(fit$y, fit$mu, fit$sigma) else
      nodeprob_mvn_cov(fit$y, fit$x, fit$mu, fit$coef, fit$sigma)
    gamma <- hsmm_to_hmm(fit$omega, fit$dwellprob, fit$aggsize)
    expect_equal(hmm_loglik(delta, gamma, np[, block], fit$ntimes), fit$loglik,
                 tolerance = 1e-12)
    expect_equal(rowSums(fit$posterior), rep(1, 400), tolerance = 1e-12)
    expect_equal(diag(fit$omega), numeric(fit$m))
    expect_true(all(fit$dwellprob[col(fit$dwellprob) > fit$aggsize[row(fit$dwellprob)]] == 0))
  }
})

# The earlier EM of fit_mvnhsmm(), on the forward-backward kernel over the
# expanded matrix: the reference for fits by the chain's structure, from the
# same start.
hsmm_em_reference <- function(y, ntimes, aggsize, par, tol = 1e-8) {
  m <- length(aggsize)
  T <- nrow(y)
  block <- rep(seq_len(m), aggsize)
  entry <- cumsum(c(1, aggsize))[seq_len(m)]
  first <- cumsum(c(1, ntimes))[seq_along(ntimes)]
  trace <- numeric(0)
  repeat {
    delta <- numeric(sum(aggsize))
    delta[entry] <- par$delta
    fb <- forward_backward(delta, hsmm_to_hmm(par$omega, par$dwellprob, aggsize),
                           nodeprob_mvn(y, par$mu, par$sigma)[, block], ntimes)
    trace <- c(trace, fb$loglik)
    n <- length(trace)
    if (n > 1 && trace[n] - trace[n - 1] <= tol * abs(trace[n - 1])) break
    G <- fb$Gamma %*% outer(block, seq_len(m), `==`)
    C <- fb$colsumxi
    haz <- quorval:::dwell_hazards(par$dwellprob, aggsize)
    for (i in seq_len(m)) {
      rows <- entry[i] + seq_len(aggsize[i]) - 1L
      exits <- C[rows, entry[-i], drop = FALSE]
      stay <- C[cbind(rows, c(rows[-1], rows[aggsize[i]]))]
      seen <- rowSums(exits) + stay > 0
      haz[[i]][seen] <- rowSums(exits)[seen] / (rowSums(exits)[seen] + stay[seen])
      par$omega[i, -i] <- colSums(exits) / sum(exits)
    }
    par$dwellprob <- quorval:::hazards_to_dwell(haz, ncol(par$dwellprob))
    par$delta <- colSums(G[first, , drop = FALSE]) / length(first)
    for (j in seq_len(m)) {
      w <- G[, j]
      par$mu[[j]] <- colSums(w * y) / sum(w)
      r <- y - rep(par$mu[[j]], each = T)
      par$sigma[[j]] <- crossprod(r, w * r) / sum(w)
    }
  }
  c(par, list(loglik = trace[n], iterations = n))
}

test_that("the fit by the chain's structure is the earlier fit on the expanded chain", {
  dat <- simulate_hsmm(300, seed = 7)
  init <- c(hs_truth[c("omega", "mu", "sigma")],
            list(delta = rep(1 / 3, 3), dwellprob = hs_truth$dwellprob[, 1:4]))
  ref <- hsmm_em_reference(dat$y, c(100, 200), c(3, 4, 2), init)
  fit <- fit_mvnhsmm(dat$y, 3, aggsize = c(3, 4, 2), ntimes = c(100, 200), init = init)
  expect_identical(fit$iterations, ref$iterations)
  expect_lt(abs(fit$loglik - ref$loglik) / abs(ref$loglik), 1e-12)
  for (f in c("delta", "omega", "dwellprob", "mu", "sigma"))
    expect_lt(max(abs(unlist(fit[[f]]) - unlist(ref[[f]])) / pmax(abs(unlist(ref[[f]])), 1e-3)),
              1e-8, label = f)
  # Posteriors and decoding by the structure, against the expanded chain.
  block <- rep(1:3, c(3, 4, 2))
  delta <- numeric(9)
  delta[c(1, 4, 8)] <- fit$delta
  gamma <- hsmm_to_hmm(fit$omega, fit$dwellprob, c(3, 4, 2))
  np <- nodeprob_mvn(dat$y, fit$mu, fit$sigma)[, block]
  fb <- forward_backward(delta, gamma, np, c(100, 200))
  expect_lt(max(abs(predict(fit, newdata = dat$y, ntimes = c(100, 200)) -
                      fb$Gamma %*% outer(block, 1:3, `==`))), 1e-10)
  expect_identical(predict(fit, type = "viterbi"),
                   block[viterbi_path(delta, gamma, np, c(100, 200))])
})

test_that("with one expanded state per state the fit is the two-state Markov fit", {
  skip_no_hsmm_kernels()
  # Two states, aggsize 1: exit probabilities are the off-diagonal of gamma
  # and omega is fixed, so both EMs make the same iterations.
  dat <- simulate_hsmm(300, seed = 3)
  init <- list(delta = c(0.5, 0.5), gamma = matrix(c(0.8, 0.3, 0.2, 0.7), 2),
               mu = list(c(-1, 0), c(1, 1)), sigma = list(diag(2), diag(2)))
  hmm <- fit_mvnhmm(dat$y, 2, init = init, tol = 1e-12)
  hsmm <- fit_mvnhsmm(dat$y, 2, aggsize = c(1, 1), tol = 1e-12,
                      init = c(init[-2], list(omega = matrix(c(0, 1, 1, 0), 2),
                                              dwellprob = matrix(c(0.2, 0.3), 2))))
  expect_equal(hsmm$trace, hmm$trace, tolerance = 1e-10)
  expect_equal(hsmm$dwellprob[, 1], 1 - diag(hmm$gamma), tolerance = 1e-8)
  expect_equal(hsmm$mu, hmm$mu, tolerance = 1e-8)
  expect_equal(hsmm$posterior, hmm$posterior, tolerance = 1e-8)
})

test_that("non-geometric dwell times and switches are recovered within sampling error", {
  skip_no_hsmm_kernels()
  dat <- simulate_hsmm(3000, seed = 4)
  fit <- fit_mvnhsmm(dat$y, 3, aggsize = c(6, 6, 6), nstart = 2)
  expect_true(fit$converged)
  # About 280 dwells per state: dwell probabilities and switching
  # probabilities have standard errors near 0.03; the bound is four of them.
  expect_lt(max(abs(fit$dwellprob - hs_truth$dwellprob)), 0.12)
  expect_lt(max(abs(fit$omega - hs_truth$omega)), 0.12)
  for (j in 1:3) expect_lt(max(abs(fit$mu[[j]] - hs_truth$mu[[j]])), 0.15)
  expect_gt(mean(predict(fit, type = "viterbi") == dat$state), 0.9)
  # The Markov model cannot mimic dwells of 3 to 5 steps: it fits worse
  # even after its smaller number of parameters is paid for.
  expect_lt(BIC(fit), BIC(fit_mvnhmm(dat$y, 3, nstart = 2)))

  # Methods on the fit.
  post <- predict(fit, newdata = dat$y[1:500, ], type = "posterior")
  expect_equal(rowSums(post), rep(1, 500), tolerance = 1e-12)
  expect_equal(predict(fit, type = "local"), max.col(fit$posterior, ties.method = "first"))
  expect_output(print(summary(fit)), "mean dwell time")
  s <- simulate(fit, nsim = 2, n = 100, seed = 5)
  expect_identical(dim(s$series), c(200L, 2L))
  expect_true(all(s$state %in% 1:3))
})

test_that("fit_mvnhsmm() checks its arguments", {
  y <- matrix(rnorm(40), 20)
  expect_plain_error(fit_mvnhsmm(y, 1, aggsize = 2), "'m' must be a whole number of at least 2")
  expect_plain_error(fit_mvnhsmm(y, 2, aggsize = c(2, 0)),
                     "'aggsize' must be 2 whole numbers of at least 1, one per state")
  expect_plain_error(fit_mvnhsmm(y, 2, aggsize = 3),
                     "'aggsize' must be 2 whole numbers of at least 1, one per state")
  init <- list(delta = c(0.5, 0.5), omega = matrix(c(0, 1, 1, 0), 2),
               dwellprob = rbind(c(0.5, 0.5), c(0.6, 0.4)),
               mu = list(c(0, 0), c(1, 1)), sigma = list(diag(2), diag(2)))
  expect_plain_error(fit_mvnhsmm(y, 2, aggsize = c(3, 2), init = init),
                     paste("'init$dwellprob' must be a matrix of probabilities with 2 rows",
                           "and at least 3 columns, rows summing to at most 1"))
  init$omega[1, 2] <- 0.5
  expect_plain_error(fit_mvnhsmm(y, 2, aggsize = c(2, 2), init = init),
                     paste("'init$omega' must be a 2 x 2 switching matrix",
                           "(non-negative, rows summing to 1 off the diagonal)"))
})
