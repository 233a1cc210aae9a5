# Inference on every model shape: standard errors of a transition-covariate
# fit and of the covariance structures (with fixed entries and the guard)
# against numDeriv's Hessian of the log-likelihood in the free natural
# parameters, and the residuals, forecasts, bootstrap and choice of m of
# such fits. The log-likelihood numDeriv differentiates is the compiled one
# (a plain forward pass is too slow for it), shown equal to a plain forward
# pass over mvtnorm densities at the estimate and away from it.

# The log-likelihood of `fit` at the model parameters `par` (a list as the
# fit's fields), compiled; checked against plain_loglik() by the tests.
compiled_loglik <- function(fit) {
  pc <- quorval:::model_pieces(fit)
  function(par) {
    full <- pc$par
    full[names(par)] <- par
    quorval:::pieces_loglik(pc, full)
  }
}

# The steps of a two-state chain with transition covariates, written out:
# P(1 -> 2) = plogis(X b12), P(2 -> 1) = plogis(X b21). T x 2 x 2.
two_state_steps <- function(X, b12, b21) {
  p12 <- plogis(drop(X %*% b12))
  p21 <- plogis(drop(X %*% b21))
  G <- array(0, c(nrow(X), 2, 2))
  G[, 1, 1] <- 1 - p12
  G[, 1, 2] <- p12
  G[, 2, 1] <- p21
  G[, 2, 2] <- 1 - p21
  G
}

# Four series of 100 rows, one component, two transition covariates.
set.seed(41)
xt_ntimes <- rep(100, 4)
xt_Z <- cbind(a = rnorm(400), b = runif(400))
xt_s <- integer(400)
for (t in seq_len(400)) {
  if (t %% 100 == 1) {
    xt_s[t] <- 1 + (t %/% 100) %% 2  # two series start in each state
  } else {
    G <- two_state_steps(cbind(1, xt_Z[t, , drop = FALSE]), c(-1.5, 1.2, -1), c(-1, -1, 0.5))
    xt_s[t] <- sample(2, 1, prob = G[1, xt_s[t - 1], ])
  }
}
xt_y <- rnorm(400, 2.5 * xt_s, c(1, 0.7)[xt_s])
xt_fit <- fit_mvnhmm(xt_y, 2, ntimes = xt_ntimes, xtrans = xt_Z, nstart = 3, tol = 1e-10)

test_that("standard errors of a transition-covariate fit agree with numDeriv", {
  skip_if_not_installed("numDeriv")
  fit <- xt_fit
  X <- cbind(1, xt_Z)
  cl <- compiled_loglik(fit)
  model <- function(v) {
    beta <- array(0, c(2, 2, 3))
    beta[1, 2, ] <- v[2:4]
    beta[2, 1, ] <- v[5:7]
    list(delta = c(v[1], 1 - v[1]), beta = beta, mu = list(v[8], v[9]),
         sigma = list(matrix(v[10]), matrix(v[11])))
  }
  ll <- function(v) cl(model(v))
  plain <- function(v) {
    plain_loglik(matrix(xt_y), c(v[1], 1 - v[1]), two_state_steps(X, v[2:4], v[5:7]),
                 list(v[8], v[9]), list(matrix(v[10]), matrix(v[11])), xt_ntimes)
  }
  v0 <- c(fit$delta[1], fit$beta[1, 2, ], fit$beta[2, 1, ], unlist(fit$mu), unlist(fit$sigma))
  v1 <- v0 + c(-0.1, 0.3, -0.2, 0.5, 0.2, 0.1, -0.4, 0.1, -0.1, 0.2, 0.1)
  expect_equal(c(ll(v0), ll(v1)), c(fit$loglik, plain(v1)), tolerance = 1e-10)
  expect_equal(plain(v0), fit$loglik, tolerance = 1e-10)
  ref <- sqrt(diag(solve(-numDeriv::hessian(ll, v0))))
  V <- vcov(fit)
  nm <- c("delta[1]", sprintf("beta[1,2,%d]", 1:3), sprintf("beta[2,1,%d]", 1:3),
          "mu[1,1]", "mu[2,1]", "sigma[1,1,1]", "sigma[2,1,1]")
  ratio <- sqrt(diag(V))[nm] / ref
  expect_true(all(abs(ratio - 1) < 0.02), label = paste(format(ratio), collapse = " "))
  # Named as the fit's array; the reference moves are held.
  expect_identical(unname(quorval:::fit_params(fit)[sprintf("beta[2,1,%d]", 1:3)]),
                   unname(fit$beta[2, 1, ]))
  ref_moves <- c(sprintf("beta[1,1,%d]", 1:3), sprintf("beta[2,2,%d]", 1:3))
  expect_true(all(attr(V, "held")[ref_moves] == "the reference move of its row (zero)"))
  expect_true(all(is.na(V[ref_moves, ])))
  expect_length(quorval:::working_map(fit)$theta, fit$df)
  out <- capture.output(print(summary(fit)))
  expect_true(any(grepl("^beta\\[2,1,3\\] ", out)))
  expect_true(any(grepl("the reference move of its row (zero): beta[1,1,1]", out, fixed = TRUE)))
  expect_identical(rownames(confint(fit)), rownames(V))
})

test_that("residuals and forecasts of a transition-covariate fit use each step's matrix", {
  fit <- xt_fit
  G <- two_state_steps(cbind(1, xt_Z), fit$beta[1, 2, ], fit$beta[2, 1, ])
  fw <- plain_forward(matrix(xt_y), fit$delta, G, fit$mu, fit$sigma, xt_ntimes)
  sds <- sqrt(unlist(fit$sigma))
  ref <- qnorm(rowSums(fw$pred * pnorm((xt_y - rep(unlist(fit$mu), each = 400)) /
                                         rep(sds, each = 400))))
  expect_lte(max(abs(residuals(fit)[, 1] - ref)), 1e-8)

  # Three steps past the end of each series, each with its own covariates.
  set.seed(42)
  future <- lapply(1:4, function(k) cbind(a = rnorm(3), b = runif(3)))
  fc <- predict(fit, type = "forecast", h = c(1, 3), xtrans = future)
  ends <- cumsum(xt_ntimes)
  for (k in 1:4) {
    Gk <- two_state_steps(cbind(1, future[[k]]), fit$beta[1, 2, ], fit$beta[2, 1, ])
    p <- fw$filt[ends[k], ]
    p1 <- p %*% Gk[1, , ]
    p3 <- p1 %*% Gk[2, , ] %*% Gk[3, , ]
    expect_equal(unlist(fc[fc$series == k & fc$h == 1, 3:4]), drop(p1), ignore_attr = TRUE,
                 tolerance = 1e-10)
    expect_equal(unlist(fc[fc$series == k & fc$h == 3, 3:4]), drop(p3), ignore_attr = TRUE,
                 tolerance = 1e-10)
  }
  # One matrix serves every series.
  expect_equal(predict(fit, type = "forecast", h = 2, xtrans = future[[2]]),
               predict(fit, type = "forecast", h = 2, xtrans = rep(future[2], 4)))
  expect_error(predict(fit, type = "forecast", h = 2),
               "need the covariates of the steps past the end: give 'xtrans' with at least 2")
  expect_error(predict(fit, type = "forecast", h = 4, xtrans = future),
               "'xtrans' must be a matrix of the covariates of the steps past the end, with at least 4 rows",
               fixed = TRUE)
  expect_error(predict(fit, type = "forecast", xtrans = future[1:3]), "or a list of 4 such")
})

# Two states, two components, ten series of 40 rows, half starting in each
# state.
set.seed(43)
st_ntimes <- rep(40, 10)
st_y <- do.call(rbind, lapply(1:10, function(k) {
  rmvnhmm(40, if (k %% 2) c(1, 0) else c(0, 1),
          matrix(c(0.9, 0.1, 0.15, 0.85), 2, byrow = TRUE),
          list(c(0, 0), c(2.5, 1)), list(matrix(c(1, 0.3, 0.3, 0.8), 2),
                                         matrix(c(0.8, 0.3, 0.3, 1.2), 2)))$series
}))
st_prior <- list(df = 50, scale = 50 * diag(2))
# Each structure: its fit, the free natural parameters and the model's
# parameters from them (delta[1], gamma[1,2], gamma[2,1], then emission).
st_cases <- list(
  diagonal = list(
    fit = function() fit_mvnhmm(st_y, 2, ntimes = st_ntimes, covariance = "diagonal",
                                fixed = list(mu = list(c(NA, 0), NULL)), nstart = 3),
    free = function(f) c(f$mu[[1]][1], f$mu[[2]], diag(f$sigma[[1]]), diag(f$sigma[[2]])),
    names = c("mu[1,1]", "mu[2,1]", "mu[2,2]", "sigma[1,1,1]", "sigma[1,2,2]",
              "sigma[2,1,1]", "sigma[2,2,2]"),
    emission = function(v) list(mu = list(c(v[1], 0), v[2:3]),
                                sigma = list(diag(v[4:5]), diag(v[6:7])))),
  spherical = list(
    fit = function() fit_mvnhmm(st_y, 2, ntimes = st_ntimes, covariance = "spherical",
                                nstart = 3),
    free = function(f) c(unlist(f$mu), f$sigma[[1]][1, 1], f$sigma[[2]][1, 1]),
    names = c("mu[1,1]", "mu[1,2]", "mu[2,1]", "mu[2,2]", "sigma[1,1,1]", "sigma[2,1,1]"),
    emission = function(v) list(mu = list(v[1:2], v[3:4]),
                                sigma = list(diag(v[5], 2), diag(v[6], 2)))),
  tied = list(
    fit = function() fit_mvnhmm(st_y, 2, ntimes = st_ntimes, covariance = "tied",
                                prior = st_prior, nstart = 3),
    free = function(f) c(unlist(f$mu), f$sigma[[1]][c(1, 2, 4)]),
    names = c("mu[1,1]", "mu[1,2]", "mu[2,1]", "mu[2,2]", "sigma[1,1,1]", "sigma[1,1,2]",
              "sigma[1,2,2]"),
    emission = function(v) {
      S <- matrix(v[c(5, 6, 6, 7)], 2)
      list(mu = list(v[1:2], v[3:4]), sigma = list(S, S))
    }),
  tied_fixed = list(
    fit = function() {
      S <- matrix(c(NA, 0.3, 0.3, NA), 2)
      fit_mvnhmm(st_y, 2, ntimes = st_ntimes, covariance = "tied",
                 fixed = list(sigma = list(S, S)), nstart = 3)
    },
    free = function(f) c(unlist(f$mu), diag(f$sigma[[1]])),
    names = c("mu[1,1]", "mu[1,2]", "mu[2,1]", "mu[2,2]", "sigma[1,1,1]", "sigma[1,2,2]"),
    emission = function(v) {
      S <- matrix(c(v[5], 0.3, 0.3, v[6]), 2)
      list(mu = list(v[1:2], v[3:4]), sigma = list(S, S))
    })
)

st_fits <- lapply(st_cases, function(case) case$fit())

test_that("standard errors under covariance structures, fixed entries and the guard agree with numDeriv", {
  skip_if_not_installed("numDeriv")
  for (nm in names(st_cases)) {
    case <- st_cases[[nm]]
    fit <- st_fits[[nm]]
    cl <- compiled_loglik(fit)
    model <- function(v) {
      c(list(delta = c(v[1], 1 - v[1]), gamma = rbind(c(1 - v[2], v[2]), c(v[3], 1 - v[3]))),
        case$emission(v[-(1:3)]))
    }
    loglik <- function(v) cl(model(v))
    plain <- function(v) {
      p <- model(v)
      plain_loglik(st_y, p$delta, p$gamma, p$mu, p$sigma, st_ntimes)
    }
    # The guard's inverse-Wishart log density on the shared covariance.
    log_prior <- function(v) {
      S <- case$emission(v[-(1:3)])$sigma[[1]]
      -(st_prior$df + 3) / 2 * log(det(S)) - sum(diag(solve(S, st_prior$scale))) / 2
    }
    obj <- if (is.null(fit$prior)) loglik else function(v) loglik(v) + log_prior(v)
    v0 <- c(fit$delta[1], fit$gamma[1, 2], fit$gamma[2, 1], case$free(fit))
    v1 <- v0 * (1 + seq(-0.2, 0.2, length.out = length(v0)))
    expect_equal(c(loglik(v0), loglik(v1)), c(fit$loglik, plain(v1)), tolerance = 1e-10,
                 label = nm)
    expect_equal(plain(v0), fit$loglik, tolerance = 1e-10, label = nm)
    H <- numDeriv::hessian(obj, v0)
    ref <- sqrt(diag(solve(-H)))
    V <- vcov(fit)
    ratio <- sqrt(diag(V))[c("delta[1]", "gamma[1,2]", "gamma[2,1]", case$names)] / ref
    expect_true(all(abs(ratio - 1) < 0.02), label = paste(nm, paste(format(ratio), collapse = " ")))
    expect_length(quorval:::working_map(fit)$theta, fit$df)
    if (!is.null(fit$prior)) {
      # The prior's curvature counts: without it the errors differ.
      lik_only <- sqrt(diag(solve(-numDeriv::hessian(loglik, v0))))
      expect_gt(max(abs(ref / lik_only - 1)), 0.02)
    }
  }
  held <- attr(V <- vcov(st_fits$diagonal), "held")
  expect_identical(unname(held[c("mu[1,2]", "sigma[1,1,2]", "sigma[2,1,2]")]),
                   c("fixed", rep("zero by the covariance structure", 2)))
  expect_true(all(is.na(V["mu[1,2]", ])))
})

test_that("the working parameters are the free parameters of other shapes", {
  set.seed(45)
  times <- cumsum(c(0, sample(1:3, 399, replace = TRUE)))
  half <- c(0.5, 0.5)
  shapes <- list(
    diagonal = fit_mvnhmm(st_y, 2, ntimes = st_ntimes, covariance = "diagonal", nstart = 1,
                          fixed = list(delta = half, sigma = list(diag(c(NA, 1)), NULL))),
    spherical = fit_mvnhmm(st_y, 2, ntimes = st_ntimes, covariance = "spherical", nstart = 1,
                           fixed = list(delta = half, sigma = list(NULL, diag(1, 2)))),
    ct = fit_mvnhmm_ct(st_y, 2, times = times, ntimes = st_ntimes, nstart = 1,
                       fixed = list(delta = half, Q = matrix(c(-0.2, NA, NA, NA), 2))),
    hsmm = fit_mvnhsmm(st_y, 2, aggsize = c(3, 3), ntimes = st_ntimes, nstart = 1,
                       fixed = list(delta = half, dwellprob = rbind(c(0.2, NA, NA), NA))),
    xtrans = fit_mvnhmm(xt_y, 2, ntimes = xt_ntimes, xtrans = xt_Z, nstart = 1,
                        fixed = list(delta = half, gamma = rbind(NA, c(0.2, NA)))))
  why <- list(diagonal = c("sigma[1,2,2]" = "fixed"),
              spherical = c("sigma[2,1,1]" = "fixed", "sigma[2,2,2]" = "fixed"),
              ct = c("Q[1,1]" = "fixed", "Q[1,2]" = "determined by the model"),
              hsmm = c("dwellprob[1,1]" = "fixed"),
              xtrans = c("beta[2,1,3]" = "fixed", "beta[2,2,1]" =
                           "the reference move of its row (zero)"))
  for (nm in names(shapes)) {
    fit <- shapes[[nm]]
    expect_length(quorval:::working_map(fit)$theta, fit$df)
    V <- vcov(fit)
    held <- attr(V, "held")
    expect_identical(held[names(why[[nm]])], why[[nm]], label = nm)
    free <- setdiff(rownames(V), names(held))
    expect_true(all(diag(V)[free] > 0), label = nm)
    expect_true(all(is.na(diag(V)[names(held)])), label = nm)
  }
})

test_that("bootstrap refits the same model and select_states passes the model through", {
  fit <- st_fits$diagonal
  set.seed(44)
  bs <- bootstrap(fit, B = 2)
  expect_equal(bs$failed, 0)
  expect_true(all(bs$estimates[, "mu[1,2]"] == 0))
  expect_true(all(bs$estimates[, c("sigma[1,1,2]", "sigma[2,1,2]")] == 0))
  bx <- bootstrap(xt_fit, B = 2)
  expect_equal(bx$failed, 0)
  expect_true(all(bx$estimates[, "beta[1,2,2]"] != xt_fit$beta[1, 2, 2]))

  sel <- select_states(xt_y, m = 2:3, ntimes = xt_ntimes, xtrans = xt_Z,
                       covariance = "spherical", nstart = 1,
                       fixed = function(m) list(delta = rep(1 / m, m)))
  for (k in c("2", "3")) {
    f <- sel$fits[[k]]
    expect_s3_class(f, "mvnhmm_xtrans")
    expect_identical(f$covariance, "spherical")
    expect_equal(f$delta, rep(1 / f$m, f$m))
  }
  expect_equal(sel$table$df, c(2 * 1 * 3 + 2 + 2, 3 * 2 * 3 + 3 + 3))
})
