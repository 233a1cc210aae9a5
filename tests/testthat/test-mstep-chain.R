# Chain M steps with fixed entries: each is the maximiser of its part of the
# expected complete-data log-likelihood over the free entries (optim on an
# unconstrained parameterisation is the reference), fixed entries and zeros
# stay, and the iterated dwell step never falls.

# Maximum of sum(n * log p) over the free entries of p, which share `left`.
optim_prob <- function(n, left) {
  f <- function(th) { e <- exp(c(0, th)); sum(n * log(left * e / sum(e))) }
  o <- optim(numeric(length(n) - 1), f, method = "BFGS",
             control = list(fnscale = -1, reltol = 1e-14))
  o$value
}

test_that("rows with fixed entries share what is left in proportion to the counts", {
  prob_mstep <- quorval:::prob_mstep
  gamma_mstep <- quorval:::gamma_mstep
  counts <- c(5, 1, 3, 0.5)
  cases <- list(
    list(fixed = rep(NA_real_, 4), p = rep(0.25, 4)),
    list(fixed = c(NA, 0.2, NA, NA), p = c(0.3, 0.2, 0.3, 0.2)),
    list(fixed = c(0.5, NA, NA, 0.1), p = c(0.5, 0.2, 0.2, 0.1)))
  for (cs in cases) {
    out <- prob_mstep(cs$p, counts, cs$fixed)
    free <- if (is.null(cs$fixed)) rep(TRUE, 4) else is.na(cs$fixed)
    expect_equal(sum(out), 1)
    expect_identical(out[!free], cs$fixed[!free])
    left <- 1 - sum(out[!free])
    expect_equal(sum(counts[free] * log(out[free])), optim_prob(counts[free], left),
                 tolerance = 1e-9)
  }
  # Zeros stay zero, fixed or not; a row without counts keeps its shape.
  g <- rbind(c(0.7, 0.3, 0), c(0.2, 0.5, 0.3), c(0, 0, 1))
  fx <- rbind(c(NA, NA, 0), c(NA, 0.5, NA), NA)
  n <- rbind(c(4, 2, 0), c(1, 6, 3), c(0, 0, 0))
  out <- gamma_mstep(g, n, fx)
  expect_identical(out[g == 0], c(0, 0, 0))
  expect_equal(out[2, ], c(0.125, 0.5, 0.375))
  expect_identical(out[3, ], g[3, ])
  expect_identical(quorval:::prob_df(c(NA, 0.1, NA)), 1)
  expect_identical(quorval:::gamma_df(3, fx), 1 + 1 + 2)
})

test_that("fixed rates keep their values and free rates maximise the complete-data likelihood", {
  rate_mstep_fixed <- quorval:::rate_mstep_fixed
  Q <- rbind(c(-0.3, 0.2, 0.1), c(0.1, -0.1, 0), c(0.2, 0.2, -0.4))
  R <- c(10, 20, 5)
  N <- rbind(c(0, 3, 1), c(2, 0, 0), c(1, 4, 0))
  fx <- matrix(NA, 3, 3)
  fx[1, 3] <- 0.05
  fx[2, 3] <- 0
  fx[3, 3] <- -1
  out <- rate_mstep_fixed(Q, R, N, fx)
  expect_equal(rowSums(out), c(0, 0, 0))
  expect_identical(out[1, 3], 0.05)
  expect_identical(out[2, 3], 0)
  expect_identical(out[3, 3], -1)
  # Row 1: free rates N / R whatever is fixed.
  f1 <- function(lq) sum(N[1, 2] * lq - R[1] * exp(lq))
  expect_equal(out[1, 2], exp(optimize(f1, c(-10, 5), maximum = TRUE, tol = 1e-12)$maximum),
               tolerance = 1e-6)
  # Row 3, total rate fixed at 1: the free rates share it by their counts.
  expect_equal(out[3, 1:2], c(0.2, 0.8))
  expect_identical(quorval:::rate_df(3, fx), 6 - 2 - 1)
})

test_that("dwell probabilities with fixed entries: exact where the hazards separate, never falling otherwise", {
  dwell_mstep <- quorval:::dwell_mstep
  dwell_loglik <- quorval:::dwell_loglik
  stay <- c(20, 14, 11, 9, 12)
  best <- function(fixed, exit) {
    # optim over the free p through the free hazards, which are then in (0, 1).
    free <- is.na(fixed)
    f <- function(th) {
      p <- fixed
      surv <- 1
      k <- 0
      for (r in seq_along(p)) {
        if (free[r]) { k <- k + 1; p[r] <- plogis(th[k]) * surv }
        surv <- surv - p[r]
        if (surv < 0) return(-1e10)
      }
      dwell_loglik(p, exit, stay)
    }
    optim(numeric(sum(free)), f, method = "BFGS",
          control = list(fnscale = -1, reltol = 1e-14, maxit = 1000))$value
  }
  p0 <- rep(0.1, 5)
  cases <- list(list(fixed = rep(NA_real_, 5), exact = TRUE),
                list(fixed = c(0, NA, NA, NA, NA), exact = TRUE),
                list(fixed = c(0.1, 0.05, NA, 0, NA), exact = TRUE),
                list(fixed = c(NA, NA, 0.2, NA, NA), exact = FALSE))
  for (cs in cases) {
    # No dwell ends where the hazard is fixed at zero.
    exit <- c(4, 6, 3, 2, 5) * !(cs$fixed %in% 0)
    p <- p0
    p[!is.na(cs$fixed)] <- cs$fixed[!is.na(cs$fixed)]
    ll <- dwell_loglik(p, exit, stay)
    for (it in seq_len(if (cs$exact) 1 else 20)) {
      p <- dwell_mstep(p, exit, stay, cs$fixed)
      ll <- c(ll, dwell_loglik(p, exit, stay))
    }
    expect_true(all(diff(ll) >= -1e-12))
    expect_identical(p[!is.na(cs$fixed)], cs$fixed[!is.na(cs$fixed)])
    expect_lte(sum(p), 1)
    expect_equal(tail(ll, 1), best(cs$fixed, exit), tolerance = 1e-8)
  }
})

test_that("switching matrices keep fixed entries and a zero diagonal", {
  om <- matrix(1 / 3, 4, 4)
  diag(om) <- 0
  sw <- matrix(c(0, 2, 1, 1, 3, 0, 3, 0, 1, 1, 0, 2, 5, 0, 0, 0), 4, byrow = TRUE)
  fx <- matrix(NA, 4, 4)
  fx[1, 2] <- 0.5
  fx[4, 2:3] <- 0
  out <- quorval:::omega_mstep(om, sw, fx)
  expect_identical(diag(out), rep(0, 4))
  expect_equal(rowSums(out), rep(1, 4))
  expect_equal(out[1, ], c(0, 0.5, 0.25, 0.25))
  expect_equal(out[4, ], c(1, 0, 0, 0))
  expect_identical(quorval:::omega_df(4, fx), 4 * 2 - 1 - 2)
})
