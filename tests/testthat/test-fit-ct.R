# EM for the continuous-time model.

skip_no_ct_kernels <- function() {
  for (probe in list(
    quote(nodeprob_mvn(matrix(0, 1, 1), list(0), list(matrix(1)))),
    quote(forward_backward_ct(1, matrix(0), matrix(1), times = 0)),
    quote(matrix_exp_integral(matrix(0), 1, 1, 1)))) {
    msg <- tryCatch({ eval(probe); NULL }, error = function(e) conditionMessage(e))
    if (!is.null(msg) && grepl("is not built yet", msg, fixed = TRUE)) testthat::skip(msg)
  }
}

# Relative loss of log-likelihood between iterations; EM loses none, so only
# rounding (about 1e-15 relative) may show.
worst_drop <- function(trace) max(0, -diff(trace) / abs(trace[-1]))

ct_truth <- list(
  delta = c(0.6, 0.4),
  Q = matrix(c(-0.15, 0.15, 0.3, -0.3), 2, byrow = TRUE),
  mu = list(c(0, 0), c(2.5, 1)),
  sigma = list(diag(2), matrix(c(1, 0.4, 0.4, 1), 2)))

# The chain at whole-number times from its transition matrices exp(Q d),
# drawn with R's generator.
simulate_ct <- function(n, seed, gaps = 1:3) {
  set.seed(seed)
  gap <- sample(gaps, n - 1, replace = TRUE)
  P <- lapply(seq_len(max(gaps)), function(d) matrix_exp(ct_truth$Q, d))
  s <- integer(n)
  s[1] <- sample.int(2, 1, prob = ct_truth$delta)
  for (t in 2:n) s[t] <- sample.int(2, 1, prob = P[[gap[t - 1]]][s[t - 1], ])
  z <- matrix(rnorm(2 * n), n)
  y <- t(vapply(seq_len(n), function(t)
    ct_truth$mu[[s[t]]] + as.vector(t(chol(ct_truth$sigma[[s[t]]])) %*% z[t, ]),
    numeric(2)))
  list(y = y, state = s, times = cumsum(c(0, gap)))
}

test_that("continuous-time EM never lowers the log-likelihood", {
  skip_no_ct_kernels()
  dat <- simulate_ct(400, seed = 1, gaps = 1:5)
  set.seed(2)
  x <- matrix(rnorm(400), ncol = 1)
  fits <- list(
    fit_mvnhmm_ct(dat$y, 2, times = dat$times, ntimes = c(250, 150), nstart = 2,
                  tol = 1e-10),
    fit_mvnhmm_ct(dat$y, 3, times = dat$times, nstart = 2, tol = 1e-10),
    fit_mvnhmm_ct(dat$y, 2, times = dat$times, x = x, nstart = 1, tol = 1e-10))
  for (fit in fits) {
    expect_gt(length(fit$trace), 3)
    expect_lt(worst_drop(fit$trace), 1e-12)
    np <- if (is.null(fit$x)) nodeprob_mvn(fit$y, fit$mu, fit$sigma) else
      nodeprob_mvn_cov(fit$y, fit$x, fit$mu, fit$coef, fit$sigma)
    expect_equal(hmm_loglik_ct(fit$delta, fit$Q, np, fit$times, fit$ntimes), fit$loglik,
                 tolerance = 1e-12)
    expect_equal(unname(rowSums(fit$Q)), numeric(fit$m), tolerance = 1e-12)
  }
})

# The earlier EM of fit_mvnhmm_ct(), on the forward-backward and integral
# kernels (which count gaps in whole units): the reference for whole-number
# times, from the same start.
ct_em_reference <- function(y, times, ntimes, par, tol = 1e-8) {
  T <- nrow(y)
  m <- length(par$delta)
  first <- cumsum(c(1, ntimes))[seq_along(ntimes)]
  inner <- setdiff(seq_len(T - 1L), cumsum(ntimes))
  gap <- times[inner + 1L] - times[inner]
  trace <- numeric(0)
  repeat {
    fb <- forward_backward_ct(par$delta, par$Q, nodeprob_mvn(y, par$mu, par$sigma), times,
                              ntimes)
    trace <- c(trace, fb$loglik)
    n <- length(trace)
    if (n > 1 && trace[n] - trace[n - 1] <= tol * abs(trace[n - 1])) break
    G <- fb$Gamma
    R <- numeric(m)
    N <- matrix(0, m, m)
    for (g in unique(gap)) {
      W <- matrix(colSums(fb$xi[inner[gap == g], , drop = FALSE]), m, m)
      C <- W / matrix_exp(par$Q, g)
      for (i in 1:m) for (j in 1:m) {
        I <- sum(C * matrix_exp_integral(par$Q, g, i, j))
        if (i == j) R[i] <- R[i] + I else N[i, j] <- N[i, j] + par$Q[i, j] * I
      }
    }
    par$Q <- N / R
    diag(par$Q) <- -rowSums(par$Q)
    par$delta <- colSums(G[first, , drop = FALSE]) / length(first)
    for (j in 1:m) {
      w <- G[, j]
      par$mu[[j]] <- colSums(w * y) / sum(w)
      r <- y - rep(par$mu[[j]], each = T)
      par$sigma[[j]] <- crossprod(r, w * r) / sum(w)
    }
  }
  c(par, list(loglik = trace[n], iterations = n))
}

# Log-likelihood and posterior of the continuous-time chain at the actual
# gaps, by the scaled forward-backward recursion in plain R.
ct_fb_r <- function(delta, Q, np, times, ntimes) {
  T <- nrow(np)
  alpha <- beta <- matrix(1, T, ncol(np))
  cs <- numeric(T)
  P <- function(t) matrix_exp(Q, times[t] - times[t - 1])
  starts <- cumsum(c(0, ntimes))
  for (k in seq_along(ntimes)) {
    rows <- starts[k] + seq_len(ntimes[k])
    for (t in rows) {
      a <- (if (t == rows[1]) delta else alpha[t - 1, ] %*% P(t)) * np[t, ]
      cs[t] <- sum(a)
      alpha[t, ] <- a / cs[t]
    }
    for (t in rev(rows)[-1]) beta[t, ] <- P(t + 1) %*% (np[t + 1, ] * beta[t + 1, ]) / cs[t + 1]
  }
  list(loglik = sum(log(cs)), posterior = alpha * beta)
}

test_that("on whole-number times the fit is the earlier one, from the same start", {
  dat <- simulate_ct(300, seed = 5)
  init <- list(delta = c(0.5, 0.5), Q = matrix(c(-0.3, 0.2, 0.3, -0.2), 2),
               mu = list(c(-0.5, 0), c(2, 1.5)), sigma = list(diag(2), diag(2)))
  ref <- ct_em_reference(dat$y, dat$times, c(120, 180), init)
  fit <- fit_mvnhmm_ct(dat$y, 2, times = dat$times, ntimes = c(120, 180), init = init)
  expect_identical(fit$iterations, ref$iterations)
  # EM reaches the same point from the same start; rounding differs only
  # in the last digits of every iteration.
  expect_lt(abs(fit$loglik - ref$loglik) / abs(ref$loglik), 1e-12)
  for (f in c("delta", "Q", "mu", "sigma"))
    expect_lt(max(abs(unlist(fit[[f]]) - unlist(ref[[f]])) / pmax(abs(unlist(ref[[f]])), 1e-3)),
              1e-8, label = f)
})

test_that("on real gaps the fit maximises the likelihood of the actual elapsed times", {
  set.seed(6)
  n <- 400
  times <- cumsum(c(0, runif(n - 1, 0.1, 6)))
  s <- integer(n)
  s[1] <- 1L
  for (t in 2:n)
    s[t] <- sample.int(2, 1, prob = matrix_exp(ct_truth$Q, times[t] - times[t - 1])[s[t - 1], ])
  y <- cbind(rnorm(n, c(0, 2.5)[s]), rnorm(n, c(0, 1)[s]))
  nt <- c(150, 250)
  fit <- fit_mvnhmm_ct(y, 2, times = times, ntimes = nt, nstart = 3, tol = 1e-10)
  expect_lt(worst_drop(fit$trace), 1e-12)
  np <- nodeprob_mvn(y, fit$mu, fit$sigma)
  ref <- ct_fb_r(fit$delta, fit$Q, np, times, nt)
  expect_lt(abs(fit$loglik - ref$loglik) / abs(ref$loglik), 1e-12)
  expect_lt(max(abs(fit$posterior - ref$posterior)), 1e-10)
  expect_lt(max(abs(predict(fit, newdata = y, times = times, ntimes = nt) - ref$posterior)),
            1e-10)
  # No small move of the rates raises the likelihood beyond the tolerance.
  nll <- function(lr) {
    Q <- matrix(c(-exp(lr[1]), exp(lr[1]), exp(lr[2]), -exp(lr[2])), 2, byrow = TRUE)
    -ct_fb_r(fit$delta, Q, np, times, nt)$loglik
  }
  opt <- optim(log(c(fit$Q[1, 2], fit$Q[2, 1])), nll, method = "BFGS")
  expect_lt(-opt$value - fit$loglik, 1e-6)
  # The specified kernels truncate the gaps: another likelihood.
  expect_gt(abs(hmm_loglik_ct(fit$delta, fit$Q, np, times, nt) - fit$loglik), 1)
})

test_that("a simulated two-state rate matrix is recovered within sampling error", {
  skip_no_ct_kernels()
  dat <- simulate_ct(3000, seed = 4)
  fit <- fit_mvnhmm_ct(dat$y, 2, times = dat$times, nstart = 2, tol = 1e-12)
  expect_true(fit$converged)
  # Over 30 replicates of this design the estimates of the rates 0.15 and
  # 0.3 had standard deviations 0.012 and 0.028; the bounds are four of them.
  expect_lt(abs(fit$Q[1, 2] - 0.15), 0.05)
  expect_lt(abs(fit$Q[2, 1] - 0.3), 0.12)
  for (j in 1:2) expect_lt(max(abs(fit$mu[[j]] - ct_truth$mu[[j]])), 0.12)
  expect_gt(mean(predict(fit, type = "viterbi") == dat$state), 0.85)
  # The rates are a maximum of the likelihood: a general-purpose optimiser
  # started there gains nothing beyond the convergence tolerance.
  np <- nodeprob_mvn(dat$y, fit$mu, fit$sigma)
  nll <- function(lr) {
    Q <- matrix(c(-exp(lr[1]), exp(lr[1]), exp(lr[2]), -exp(lr[2])), 2, byrow = TRUE)
    -hmm_loglik_ct(fit$delta, Q, np, dat$times)
  }
  opt <- optim(log(c(fit$Q[1, 2], fit$Q[2, 1])), nll, method = "BFGS")
  expect_lt(-opt$value - fit$loglik, 1e-6)

  # Methods.
  expect_output(print(summary(fit)), "mean sojourn time")
  post <- predict(fit, newdata = dat$y[1:300, ], times = dat$times[1:300])
  expect_equal(rowSums(post), rep(1, 300), tolerance = 1e-12)
  s <- simulate(fit, nsim = 2, times = 0:49, seed = 5)
  expect_identical(dim(s$series), c(100L, 2L))
  expect_identical(s$times, rep(0:49, 2) + 0)
})

test_that("fit_mvnhmm_ct() checks its arguments", {
  y <- matrix(rnorm(40), 20)
  expect_plain_error(fit_mvnhmm_ct(y, 2, times = 1:19),
                     "'times' must be a numeric vector of 20 finite observation times")
  expect_plain_error(fit_mvnhmm_ct(y, 2, times = c(1:10, 5:14)),
                     "'times' must be non-decreasing within each series")
  # A new series may start at any time.
  init <- list(delta = c(0.5, 0.5), Q = matrix(c(-0.1, 0.2, 0.1, -0.1), 2),
               mu = list(c(0, 0), c(1, 1)), sigma = list(diag(2), diag(2)))
  expect_plain_error(fit_mvnhmm_ct(y, 2, times = c(1:10, 5:14), ntimes = c(10, 10),
                                   init = init),
                     paste("'init$Q' must be a 2 x 2 rate matrix",
                           "(non-negative off the diagonal, rows summing to 0)"))
})

test_that("simulate() steps over the actual gaps and follows the covariates", {
  # A fit as fit_mvnhmm_ct() returns it, with one covariate.
  Q <- matrix(c(-0.4, 0.4, 0.6, -0.6), 2, byrow = TRUE)
  fit <- structure(list(delta = c(1, 0), Q = Q, mu = list(0, 5), sigma = list(matrix(1), matrix(4)),
                        coef = list(matrix(2), matrix(-1)), m = 2L, y = matrix(0, 3, 1),
                        x = matrix(0, 3, 1), times = c(0, 1, 2), ntimes = 3),
                   class = c("mvnhmm_ct", "mvnhmm"))
  set.seed(41)
  n <- 20000
  times <- cumsum(c(0, rep(c(0.25, 3), length.out = n - 1)))
  x <- matrix(rnorm(n), ncol = 1)
  sim <- simulate(fit, times = times, x = x, seed = 42)
  expect_identical(simulate(fit, times = times, x = x, seed = 42), sim)
  # Transition frequencies over each gap against exp(Q dt); truncating 0.25
  # to 0 would allow no move at all. Bounds of four binomial standard errors.
  s <- sim$state
  for (dt in c(0.25, 3)) {
    at <- which(abs(diff(times) - dt) < 1e-9)
    P <- matrix_exp(Q, dt)
    for (i in 1:2) {
      k <- at[s[at] == i]
      p <- P[i, 3 - i]
      expect_lt(abs(mean(s[k + 1] != i) - p), 4 * sqrt(p * (1 - p) / length(k)))
    }
  }
  # Per state, the regression of the series on x recovers intercept, slope
  # and sd (the sd of an estimate here is at most 0.03).
  for (j in 1:2) {
    r <- s == j
    lf <- lm(sim$series[r, 1] ~ x[r, 1])
    expect_lt(max(abs(coef(lf) - c(fit$mu[[j]], fit$coef[[j]]))), 0.12)
    expect_lt(abs(sigma(lf) - sqrt(fit$sigma[[j]][1])), 0.12)
  }
  expect_plain_error(simulate(fit, times = 1:5),
                     "the model has covariates: give 'x' with 5 rows, one per entry of 'times'")
  expect_plain_error(simulate(fit, times = c(0, 2, 1), x = x[1:3, , drop = FALSE]),
                     "'times' must be non-decreasing within each series")
})
