# Transition covariates: the per-row matrices, and the M step as a weighted
# multinomial logistic regression (optim is the reference).

test_that("per-row matrices are the softmax of the linear predictors, fixed entries held", {
  xtrans_probs <- quorval:::xtrans_probs
  set.seed(3)
  X <- cbind(1, rnorm(6), runif(6))
  beta <- array(rnorm(3 * 3 * 3), c(3, 3, 3))
  for (i in 1:3) beta[i, i, ] <- 0
  P <- xtrans_probs(beta, X)
  for (t in 1:6) for (i in 1:3) {
    e <- exp(vapply(1:3, function(j) sum(beta[i, j, ] * X[t, ]), 0))
    expect_equal(P[i, , t], e / sum(e))
  }
  # Row 1: a fixed zero; row 2: a fixed 0.3 and the diagonal fixed, so the
  # first free move is the reference; row 3: all fixed.
  fx <- rbind(c(NA, NA, 0), c(NA, 0.3, NA), c(0.2, 0.3, 0.5))
  P <- xtrans_probs(beta, X, fx)
  for (t in 1:6) {
    e <- exp(vapply(1:2, function(j) sum(beta[1, j, ] * X[t, ]), 0))
    expect_equal(P[1, , t], c(e / sum(e), 0))
    e <- exp(c(0, sum((beta[2, 3, ] - beta[2, 1, ]) * X[t, ])))
    expect_equal(P[2, , t], c(0.7 * e[1] / sum(e), 0.3, 0.7 * e[2] / sum(e)))
    expect_identical(P[3, , t], fx[3, ])
  }
})

test_that("the M step maximises the weighted multinomial likelihood of each origin", {
  xtrans_mstep <- quorval:::xtrans_mstep
  xtrans_row_loglik <- quorval:::xtrans_row_loglik
  set.seed(4)
  T <- 300
  m <- 3
  X <- cbind(1, rnorm(T))
  trans <- array(rexp(m * m * T), c(m, m, T))
  trans[, , 1] <- 0
  trans[1, 3, ] <- 0
  fx <- rbind(c(NA, NA, 0), NA, c(NA, 0.1, NA))
  for (fixed in list(NULL, fx)) {
    beta <- array(0, c(m, m, 2))
    ll <- function(b) sum(vapply(1:m, function(i) {
      xtrans_row_loglik(b, X, fixed, i, t(matrix(trans[i, , ], m, T)))
    }, 0))
    trace <- ll(beta)
    for (it in 1:4) {
      beta <- xtrans_mstep(beta, X, trans, fixed)
      trace <- c(trace, ll(beta))
    }
    expect_true(all(diff(trace) >= 0))
    free <- array(slice.index(beta, 1) != slice.index(beta, 2), dim(beta))
    if (!is.null(fixed)) {
      free[1, 3, ] <- FALSE
      free[3, 2, ] <- FALSE
    }
    f <- function(th) { b <- beta; b[free] <- th; ll(b) }
    o <- optim(beta[free], f, method = "BFGS", control = list(fnscale = -1, reltol = 1e-14))
    expect_lt(o$value - f(beta[free]), 1e-8)
    expect_true(all(beta[!free] == 0))
  }
})
