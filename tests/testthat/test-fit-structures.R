# Fits under covariance structures, fixed parameters, transition covariates
# and the guard. References: a plain-R forward pass over mvtnorm densities,
# small moves of every free entry, and optim.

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

test_that("a fixed intercept beside a free coefficient of a covariate far from zero", {
  # The fitter shifts such a covariate, which ties the fixed intercept to the
  # coefficients; the estimate must still be a maximum over the free entries.
  set.seed(29)
  n <- 300
  x <- 1000 + rnorm(n)
  s <- rep(rep(1:2, each = 25), length.out = n)
  y <- cbind(3 * s + 0.8 * (x - 1000) + rnorm(n), rnorm(n) - 2 * s)
  fx <- list(mu = list(c(-797, NA), NULL), coef = list(matrix(c(NA, 0), 2, 1), NULL))
  fit <- fit_mvnhmm(y, 2, x = cbind(x = x), fixed = fx, nstart = 3, tol = 1e-12)
  expect_identical(unname(fit$mu[[1]][1]), -797)
  expect_identical(unname(fit$coef[[1]][2, 1]), 0)
  ll_of <- function(f) {
    dens <- vapply(1:2, function(j) vapply(seq_len(n), function(t) {
      mvtnorm::dmvnorm(y[t, ], f$mu[[j]] + f$coef[[j]] %*% x[t], f$sigma[[j]])
    }, 0), numeric(n))
    a <- f$delta * dens[1, ]
    ll <- log(sum(a))
    a <- a / sum(a)
    for (t in 2:n) {
      a <- as.vector(a %*% f$gamma) * dens[t, ]
      ll <- ll + log(sum(a))
      a <- a / sum(a)
    }
    ll
  }
  expect_equal(fit$loglik, ll_of(fit), tolerance = 1e-10)
  free <- list(list("mu", 1, 2), list("mu", 2, 1), list("mu", 2, 2), list("coef", 1, 1),
               list("coef", 2, 1), list("coef", 2, 2))
  for (e in free) for (h in c(-1e-5, 1e-5)) {
    f2 <- fit
    f2[[e[[1]]]][[e[[2]]]][e[[3]]] <- f2[[e[[1]]]][[e[[2]]]][e[[3]]] + h
    expect_lt(ll_of(f2) - fit$loglik, 1e-9)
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
  expect_identical(dim(G), c(160L, 2L, 2L))
  expect_equal(fit$loglik, plain_loglik(matrix(y), fit$delta, G, fit$mu, fit$sigma),
               tolerance = 1e-10)
  # optim over all free parameters from the estimate gains nothing.
  X <- cbind(1, z)
  ll <- function(th) {
    beta <- array(0, c(2, 2, 2))
    beta[1, 2, ] <- th[1:2]
    beta[2, 1, ] <- th[3:4]
    P <- aperm(quorval:::xtrans_probs(beta, X), c(3, 1, 2))
    plain_loglik(matrix(y), c(0.5, 0.5), P, list(th[5], th[6]),
                 list(matrix(exp(th[7])), matrix(exp(th[8]))))
  }
  th <- c(fit$beta[1, 2, ], fit$beta[2, 1, ], unlist(fit$mu), log(unlist(fit$sigma)))
  o <- optim(th, ll, method = "BFGS", control = list(fnscale = -1, reltol = 1e-15))
  expect_lt(abs(o$value - fit$loglik), 1e-6)
  expect_equal(fit$df, 1 * 0 + 4 + 2 + 2)

  # Recovery on a longer series: the slopes are 1.5 and -1.5.
  set.seed(24)
  n <- 4000
  z <- rnorm(n)
  s[1] <- 1
  for (t in 2:n) {
    leave <- plogis(if (s[t - 1] == 1) -1.5 + 1.5 * z[t] else -1.5 - 1.5 * z[t])
    s[t] <- if (runif(1) < leave) 3 - s[t - 1] else s[t - 1]
  }
  y <- cbind(rnorm(n, 3 * s), rnorm(n, -2 * s))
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
    # EM raises the log-posterior.
    expect_true(all(diff(fit$trace) >= -1e-9 * abs(fit$trace[-1])))
    expect_true(any(fit$starts$guarded))
    expect_true(all(vapply(fit$sigma, function(S) min(eigen(S)$values) > 0, TRUE)))
  }
})

test_that("transition covariates with stacked series and mean covariates", {
  set.seed(26)
  n <- 300
  z <- rnorm(n)
  x <- rnorm(n)
  s <- rep(1:2, each = 15, length.out = n)
  y <- cbind(3 * s + 0.5 * x + rnorm(n), rnorm(n))
  nt <- c(120, 180)
  fit <- fit_mvnhmm(y, 2, ntimes = nt, x = cbind(x = x), xtrans = cbind(z = z),
                    covariance = "diagonal", nstart = 2)
  G <- predict(fit, type = "gamma")
  mu_t <- function(j) t(fit$mu[[j]] + fit$coef[[j]] %*% t(cbind(x)))
  dens <- vapply(1:2, function(j) {
    vapply(seq_len(n), function(t) mvtnorm::dmvnorm(y[t, ], mu_t(j)[t, ], fit$sigma[[j]]), 0)
  }, numeric(n))
  ll <- 0
  for (k in 1:2) {
    rows <- if (k == 1) 1:120 else 121:300
    a <- fit$delta * dens[rows[1], ]
    ll <- ll + log(sum(a))
    a <- a / sum(a)
    for (t in rows[-1]) {
      a <- as.vector(a %*% G[t, , ]) * dens[t, ]
      ll <- ll + log(sum(a))
      a <- a / sum(a)
    }
  }
  expect_equal(fit$loglik, ll, tolerance = 1e-10)
  expect_equal(predict(fit, y, ntimes = nt, x = cbind(x = x), xtrans = cbind(z = z)),
               predict(fit), tolerance = 1e-10)
  expect_output(print(fit), "transition covariates: z")
  sim <- simulate(fit, nsim = 2, seed = 1, xtrans = z[1:50], x = cbind(x[1:50]))
  expect_identical(sim, simulate(fit, nsim = 2, seed = 1, xtrans = z[1:50], x = cbind(x[1:50])))
  expect_identical(dim(sim$series), c(100L, 2L))
  expect_identical(sim$ntimes, c(50, 50))
  pdf(NULL)
  on.exit(dev.off())
  expect_invisible(plot(fit, type = "transition", covariate = "z"))
  expect_error(plot(fit, type = "transition", covariate = "w"),
               "'covariate' must be a column of xtrans (one of z)", fixed = TRUE)
})

test_that("continuous-time and semi-Markov fits keep fixed entries and their structure", {
  set.seed(27)
  Q <- rbind(c(-0.2, 0.2, 0), c(0.1, -0.2, 0.1), c(0, 0.3, -0.3))
  times <- cumsum(c(0, sample(1:2, 399, replace = TRUE)))
  sc <- integer(400)
  sc[1] <- 1
  for (t in 2:400)
    sc[t] <- sample(3, 1, prob = pmax(matrix_exp(Q, times[t] - times[t - 1])[sc[t - 1], ], 0))
  y <- cbind(rnorm(400, 3 * sc), rnorm(400))
  fQ <- matrix(NA, 3, 3)
  fQ[1, 3] <- fQ[3, 1] <- 0
  fit <- fit_mvnhmm_ct(y, 3, times = times, fixed = list(Q = fQ, mu = list(c(3, 0), NULL, NULL)),
                       covariance = "spherical", nstart = 2)
  expect_identical(c(fit$Q[1, 3], fit$Q[3, 1]), c(0, 0))
  expect_identical(unname(fit$mu[[1]]), c(3, 0))
  expect_equal(rowSums(fit$Q), rep(0, 3))
  expect_identical(fit$df, 2 + 4 + (6 - 2) + 3)
  expect_output(print(fit), "spherical covariances")

  set.seed(28)
  state <- unlist(lapply(rep(1:3, 25), function(i) rep(i, sample(2:4, 1))))
  yh <- cbind(rnorm(length(state), 3 * state), rnorm(length(state)))
  fw <- matrix(NA, 3, 4)
  fw[, 1] <- 0
  fo <- matrix(NA, 3, 3)
  fo[1, ] <- c(0, 1, 0)
  fit <- fit_mvnhsmm(yh, 3, aggsize = c(4, 4, 4), fixed = list(dwellprob = fw, omega = fo),
                     covariance = "tied", nstart = 2)
  expect_identical(fit$dwellprob[, 1], rep(0, 3))
  expect_identical(fit$omega[1, ], c(0, 1, 0))
  expect_identical(fit$sigma[[1]], fit$sigma[[3]])
  expect_identical(fit$df, 2 + (0 + 1 + 1) + 3 * 3 + 6 + 3)
})

test_that("a malformed fixed list is refused with a message naming the entry", {
  y <- matrix(rnorm(40), 20)
  cases <- list(
    list(list(Q = diag(2)), "'fixed' must be a named list with elements among delta, gamma, mu, sigma, coef"),
    list(list(gamma = matrix(NA, 3, 3)), "'fixed$gamma' must be a 2 x 2 matrix (NA for a free entry)"),
    list(list(gamma = rbind(c(0.7, 0.6), NA)),
         "'fixed$gamma[1, ]' must be probabilities that are non-negative and leave the free entries 1 - their sum"),
    list(list(mu = list(c(1, NA))), "'fixed$mu' must be a list with one element per state (2)"),
    list(list(sigma = list(matrix(c(1, NA, 0, 1), 2), matrix(NA, 2, 2))),
         "'fixed$sigma[[1]]' must be symmetric in its fixed entries, with positive fixed variances"),
    list(list(coef = list(1, 1)), "'fixed$coef' goes with covariates 'x'"))
  for (cs in cases) expect_error(fit_mvnhmm(y, 2, fixed = cs[[1]], nstart = 1), cs[[2]],
                                 fixed = TRUE)
  expect_error(fit_mvnhmm(y, 2, prior = list(df = 0.5, scale = diag(2)), nstart = 1),
               "'prior' must be NULL, TRUE or FALSE", fixed = TRUE)
  expect_error(fit_mvnhmm(y, 2, covariance = "diagonal",
                          fixed = list(sigma = list(matrix(0.5, 2, 2), matrix(NA, 2, 2))),
                          nstart = 1),
               "'fixed$sigma' must be zero off the diagonal for covariance = \"diagonal\"",
               fixed = TRUE)
})

test_that("a transition-covariate fit on a two-worker cluster is the serial fit", {
  set.seed(30)
  n <- 400
  z <- rnorm(n)
  y <- cbind(rnorm(n, 3 * rep(rep(1:2, each = 20), length.out = n)), rnorm(n))
  nt <- c(150, 100, 150)
  one <- fit_mvnhmm(y, 2, ntimes = nt, xtrans = cbind(z = z), nstart = 2)
  cl <- parallel::makePSOCKcluster(2)
  on.exit(parallel::stopCluster(cl))
  parallel::clusterCall(cl, function(p) invisible(.libPaths(p)),
                        c(dirname(getNamespaceInfo("quorval", "path")), .libPaths()))
  par <- fit_mvnhmm(y, 2, ntimes = nt, xtrans = cbind(z = z), init = one, cl = cl)
  ser <- fit_mvnhmm(y, 2, ntimes = nt, xtrans = cbind(z = z), init = one)
  expect_identical(par$iterations, ser$iterations)
  for (f in c("delta", "beta", "mu", "sigma", "posterior")) {
    a <- unlist(par[[f]])
    b <- unlist(ser[[f]])
    expect_lt(max(abs(a - b) / pmax(abs(b), 1)), 1e-10, label = f)
  }
})
