# Fits under covariance structures, fixed parameters, transition covariates
# and the guard. References: a plain-R forward pass over mvtnorm densities,
# small moves of every free entry, and optim.

# Log-likelihood by the scaled forward recursion, one transition matrix per
# row (G[t, , ] the step into row t).
plain_loglik <- function(y, delta, G, mu, sigma, ntimes = nrow(y)) {
  T <- nrow(y)
  m <- length(mu)
  if (length(dim(G)) == 2L) G <- aperm(array(G, c(m, m, T)), c(3, 1, 2))
  dens <- vapply(seq_len(m), function(j) mvtnorm::dmvnorm(y, mu[[j]], sigma[[j]]), numeric(T))
  dens <- matrix(dens, T, m)
  ll <- 0
  start <- 0
  for (n in ntimes) {
    a <- delta * dens[start + 1, ]
    ll <- ll + log(sum(a))
    a <- a / sum(a)
    for (t in start + seq_len(n)[-1]) {
      a <- as.vector(a %*% G[t, , ]) * dens[t, ]
      ll <- ll + log(sum(a))
      a <- a / sum(a)
    }
    start <- start + n
  }
  ll
}

# Largest rise of the log-likelihood over moves of +-h of each free entry.
best_move <- function(fit, ll_of, h = 1e-4) {
  base <- ll_of(fit)
  gain <- -Inf
  for (nm in c("mu", "sigma")) {
    for (j in seq_len(fit$m)) {
      v <- fit[[nm]][[j]]
      fx <- fit$fixed[[nm]][[j]]
      for (e in seq_along(v)) {
        if (!is.null(fx) && !is.na(fx[e])) next
        if (nm == "sigma") {
          r <- row(v)[e]
          cc <- col(v)[e]
          if (r < cc) next
          if (fit$covariance %in% c("diagonal", "spherical") && r != cc) next
        }
        for (s in c(-h, h)) {
          f2 <- fit
          if (nm == "sigma") {
            D <- matrix(0, nrow(v), ncol(v))
            D[r, cc] <- D[cc, r] <- s
            if (fit$covariance == "spherical") D <- diag(s, nrow(v))
            js <- if (fit$covariance == "tied") seq_len(fit$m) else j
            for (k in js) f2$sigma[[k]] <- f2$sigma[[k]] + D
          } else {
            f2$mu[[j]][e] <- f2$mu[[j]][e] + s
          }
          gain <- max(gain, ll_of(f2) - base)
        }
      }
    }
  }
  gain
}

test_that("each covariance structure gives a maximum within the structure", {
  set.seed(21)
  sim <- rmvnhmm(200, c(0.5, 0.5), matrix(c(0.9, 0.1, 0.2, 0.8), 2, byrow = TRUE),
                 list(c(0, 0), c(2.5, 1)), list(matrix(c(1, 0.4, 0.4, 0.8), 2), diag(2)))
  ll_of <- function(f) plain_loglik(sim$series, f$delta, f$gamma, f$mu, f$sigma)
  df_cov <- c(full = 6, diagonal = 4, spherical = 2, tied = 3)
  for (cv in names(df_cov)) {
    fit <- fit_mvnhmm(sim$series, 2, covariance = cv, nstart = 2, tol = 1e-12)
    expect_identical(fit$covariance, cv)
    expect_equal(fit$loglik, ll_of(fit), tolerance = 1e-10)
    expect_identical(fit$df, 1 + 2 + 4 + df_cov[[cv]])
    if (cv != "full") expect_true(all(fit$sigma[[1]][1, 2] == 0) || cv == "tied")
    if (cv == "tied") expect_identical(fit$sigma[[1]], fit$sigma[[2]])
    # A move of size h costs about h^2 times the curvature (> 1e-7 here).
    expect_lt(best_move(fit, ll_of), 1e-9, label = cv)
  }
})

test_that("fixed entries stay, free entries are a maximum, and states keep their order", {
  set.seed(22)
  sim <- rmvnhmm(250, c(1, 0), matrix(c(0.9, 0.1, 0.15, 0.85), 2, byrow = TRUE),
                 list(c(3, 0), c(0, 1)), list(diag(2), matrix(c(1, 0.5, 0.5, 1), 2)))
  fixed <- list(delta = c(1, 0), gamma = matrix(c(NA, NA, 0.15, NA), 2, byrow = TRUE),
                mu = list(c(3, NA), c(NA, NA)),
                sigma = list(matrix(c(NA, 0, 0, NA), 2), matrix(NA, 2, 2)))
  fit <- fit_mvnhmm(sim$series, 2, fixed = fixed, nstart = 3, tol = 1e-12)
  expect_identical(fit$delta, c(1, 0))
  expect_identical(fit$gamma[2, 1], 0.15)
  expect_identical(unname(fit$mu[[1]][1]), 3)
  expect_identical(unname(fit$sigma[[1]][1, 2]), 0)
  # State 1 is the one whose mean was fixed at 3, though its first mean is the larger.
  expect_gt(fit$mu[[1]][1], fit$mu[[2]][1])
  expect_identical(fit$df, 0 + 1 + 0 + (4 - 1) + (6 - 1))
  ll_of <- function(f) plain_loglik(sim$series, f$delta, f$gamma, f$mu, f$sigma)
  expect_equal(fit$loglik, ll_of(fit), tolerance = 1e-10)
  expect_lt(best_move(fit, ll_of), 1e-9)
  # The free transition probability too.
  g <- fit
  for (s in c(-1e-4, 1e-4)) {
    g$gamma[1, ] <- fit$gamma[1, ] + c(-s, s)
    expect_lt(ll_of(g) - fit$loglik, 1e-9)
  }
})

test_that("a transition-covariate fit: forward pass, optim and recovery", {
  set.seed(23)
  n <- 160
  z <- rnorm(n)
  s <- integer(n)
  s[1] <- 1
  for (t in 2:n) {
    leave <- plogis(if (s[t - 1] == 1) -1.5 + 1.5 * z[t] else -1.5 - 1.5 * z[t])
    s[t] <- if (runif(1) < leave) 3 - s[t - 1] else s[t - 1]
  }
  y <- rnorm(n, 2 * s)
  fit <- fit_mvnhmm(y, 2, xtrans = cbind(z = z), fixed = list(delta = c(0.5, 0.5)),
                    nstart = 3, tol = 1e-12)
  expect_s3_class(fit, "mvnhmm_xtrans")
  G <- predict(fit, type = "gamma")
  expect_identical(dim(G), c(n, 2L, 2L))
  expect_equal(fit$loglik, plain_loglik(matrix(y), fit$delta, G, fit$mu, fit$sigma),
               tolerance = 1e-10)
  # optim over all free parameters from the estimate gains nothing.
  X <- cbind(1, z)
  ll <- function(th) {
    beta <- array(0, c(2, 2, 2))
    beta[1, 2, ] <- th[1:2]
    beta[2, 1, ] <- th[3:4]
    P <- aperm(quorval:::xtrans_P(beta, X), c(3, 1, 2))
    plain_loglik(matrix(y), c(0.5, 0.5), P, list(th[5], th[6]),
                 list(matrix(exp(th[7])), matrix(exp(th[8]))))
  }
  th <- c(fit$beta[1, 2, ], fit$beta[2, 1, ], unlist(fit$mu), log(unlist(fit$sigma)))
  o <- optim(th, ll, method = "BFGS", control = list(fnscale = -1, reltol = 1e-15))
  expect_lt(abs(o$value - fit$loglik), 1e-6)
  expect_equal(fit$df, 1 * 0 + 4 + 2 + 2)

  # Recovery on a longer series: the slopes are about 1.5 and -1.5.
  set.seed(24)
  n <- 4000
  z <- rnorm(n)
  s[1] <- 1
  for (t in 2:n) {
    leave <- plogis(if (s[t - 1] == 1) -1.5 + 1.5 * z[t] else -1.5 - 1.5 * z[t])
    s[t] <- if (runif(1) < leave) 3 - s[t - 1] else s[t - 1]
  }
  y <- cbind(rnorm(n, 2 * s), rnorm(n, -s))
  fit <- fit_mvnhmm(y, 2, xtrans = cbind(z = z), nstart = 2)
  expect_equal(unname(fit$beta[1, 2, ]), c(-1.5, 1.5), tolerance = 0.15)
  expect_equal(unname(fit$beta[2, 1, ]), c(-1.5, -1.5), tolerance = 0.15)
  expect_identical(predict(fit, type = "viterbi"), predict(fit, y, xtrans = cbind(z = z),
                                                          type = "viterbi"))
  expect_gt(mean(predict(fit, type = "viterbi") == s), 0.9)
})

test_that("the guard makes collapsing fits converge and says which runs it held", {
  set.seed(25)
  sim <- rmvnhmm(120, c(0.5, 0.5), matrix(c(0.9, 0.1, 0.1, 0.9), 2),
                 list(c(0, 0), c(3, 3)), list(diag(2), diag(2)))
  y <- sim$series
  # A constant column: every state's variance of it is zero.
  yc <- cbind(y, 5)
  # One outlier, with a start that gives it a state of its own.
  yo <- y
  yo[60, ] <- c(50, -50)
  start_o <- list(delta = rep(1 / 3, 3), gamma = matrix(c(0.8, 0.1, 0.1), 3, 3),
                  mu = list(c(0, 0), c(3, 3), c(50, -50)), sigma = rep(list(diag(2)), 3))
  start_o$gamma <- t(start_o$gamma)
  # As many states as the data can just hold.
  ys <- y[1:12, ]
  cases <- list(list(y = yc, m = 2, args = list(nstart = 2)),
                list(y = yo, m = 3, args = list(init = start_o, nstart = 0)),
                list(y = ys, m = 4, args = list(nstart = 2)))
  for (cs in cases) {
    expect_error(suppressWarnings(do.call(fit_mvnhmm, c(list(cs$y, cs$m), cs$args))),
                 "every EM run broke down")
    fit <- suppressWarnings(do.call(fit_mvnhmm, c(list(cs$y, cs$m, prior = TRUE), cs$args)))
    expect_true(fit$converged)
    expect_true(any(fit$starts$guarded))
    expect_true(all(vapply(fit$sigma, function(S) min(eigen(S)$values) > 0, TRUE)))
  }
})
