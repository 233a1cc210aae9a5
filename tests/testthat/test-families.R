# Univariate emission families: densities against R's functions, fits at a
# maximum of the observed-data likelihood, simulation, residuals, chains,
# fixed entries, threads and inference.

test_that("log densities equal R's own functions, boundaries included", {
  big <- 1e10
  cases <- list(
    list(poisson(), c(0, 1, 5, 30, 1e6, 2e6), list(lambda = c(0, 1e-300, 3, 1e6)),
         function(y, p) stats::dpois(y, p$lambda, log = TRUE)),
    list(binomial(), cbind(c(0, 3, 10, 0, 1e6), c(10, 7, 0, 0, 1e6)),
         list(prob = c(0, 1, 0.3, 1e-12, 0.5)),
         function(y, p) stats::dbinom(y[, 1], y[, 1] + y[, 2], p$prob, log = TRUE)),
    list(binomial(), c(0, 1, 1), list(prob = c(0, 1, 0.7)),
         function(y, p) stats::dbinom(y, 1, p$prob, log = TRUE)),
    list(gaussian(), c(-1e8, 0, 2.5, 1e-300), list(mean = c(0, 1e8, -3), sd = c(1e-8, 1e8, 2)),
         function(y, p) stats::dnorm(y, p$mean, p$sd, log = TRUE)),
    list(Gamma(), c(0, 1e-300, 0.5, 3, 1e9), list(mean = c(1, 2, 1e9, 1, 1),
                                                   shape = c(0.5, 1, big, 1e6, 3)),
         function(y, p) stats::dgamma(y, p$shape, scale = p$mean / p$shape, log = TRUE)),
    list(quorval::negbinomial(), c(0, 1, 7, 1e5, 1e7),
         list(mean = c(1e-3, 3, 1e5, 5, 2), size = c(1e-3, 2.5, big, 1e12, 0.2)),
         function(y, p) stats::dnbinom(y, size = p$size, mu = p$mean, log = TRUE)),
    list(quorval::categorical(levels = c("a", "b", "c")), c(1, 2, 3),
         list(prob = rbind(c(0.2, 0.3, 0.5), c(0, 0, 1), c(1, 0, 0))),
         function(y, p) log(p$prob[y])),
    list(quorval::lognormal(), c(0, 1e-300, 1, 50, 1e300),
         list(meanlog = c(0, -3, 700), sdlog = c(1, 1e-3, 50)),
         function(y, p) stats::dlnorm(y, p$meanlog, p$sdlog, log = TRUE)),
    list(quorval::weibull(), 0, list(shape = c(1, 2, 3), scale = c(2, 1, 1)),
         function(y, p) stats::dweibull(y, p$shape, p$scale, log = TRUE)),
    list(quorval::weibull(), c(0.5, 1, 2, 30),
         list(shape = c(0.5, 1, 2, 100), scale = c(1, 2, 1e5, 1.5)),
         function(y, p) stats::dweibull(y, p$shape, p$scale, log = TRUE)),
    list(quorval::exponential(), c(0, 1e-300, 2, 1e300), list(rate = c(1e-300, 1, 1e8)),
         function(y, p) stats::dexp(y, p$rate, log = TRUE)),
    list(quorval::beta_family(), c(1e-300, 1e-10, 0.3, 0.5, 1 - 1e-12),
         list(shape1 = c(0.5, 1, 2, 3, big, 0.7), shape2 = c(0.5, 1, 1e6, 3, big, 2e9)),
         function(y, p) stats::dbeta(y, p$shape1, p$shape2, log = TRUE)),
    list(quorval::vonmises(), c(-pi, -1, 0, 2, pi),
         list(mean = c(0, pi, -pi / 2, 1), kappa = c(1e-8, 1, 30, 1e4)),
         function(y, p) {
           -2 * p$kappa * sin((y - p$mean) / 2)^2 - log(2 * pi * besselI(p$kappa, 0, TRUE))
         })
  )
  for (cs in cases) {
    def <- cs[[1]]
    y <- cs[[2]]
    par <- cs[[3]]
    def <- quorval:::family_input(def, y)$family
    if (def$name == "categorical") def$levels <- c("a", "b", "c")
    L <- family_logdens(def, y, par)
    m <- ncol(L)
    ref <- sapply(seq_len(m), function(j) {
      pj <- lapply(par, function(v) if (is.matrix(v)) v[j, ] else v[j])
      cs[[4]](y, pj)
    })
    expect_close12(L, ref, def$name)
  }
  # Zero-inflated forms: a mixture for counts, a point mass beside a
  # positive distribution.
  def <- zero_inflated(poisson())
  L <- family_logdens(def, c(0, 0, 3), list(lambda = c(2, 1e-3), zero = c(0.3, 0)))
  ref <- cbind(log(c(0.3 + 0.7 * dpois(c(0, 0), 2), 0.7 * dpois(3, 2))),
               c(dpois(c(0, 0), 1e-3, log = TRUE), dpois(3, 1e-3, log = TRUE)))
  expect_close12(L, ref)
  def <- zero_inflated(Gamma())
  L <- family_logdens(def, c(0, 2), list(mean = c(1, 3), shape = c(2, 0.5), zero = c(0.1, 0.4)))
  ref <- rbind(log(c(0.1, 0.4)), log(c(0.9, 0.6)) + dgamma(2, c(2, 0.5), scale = c(0.5, 6),
                                                           log = TRUE))
  expect_close12(L, ref)
  # A concentration beyond the range of besselI(): its asymptotic series.
  k <- 1e7
  L <- family_logdens(vonmises(), c(0, 1e-3), list(mean = 0, kappa = k))
  i0e <- (2 * pi * k)^-0.5 * (1 + 1 / (8 * k) + 9 / (2 * (8 * k)^2))
  expect_close12(L, -2 * k * sin(c(0, 1e-3) / 2)^2 - log(2 * pi * i0e))
})

# Two-state data of each family.
family_cases <- function() {
  g <- matrix(c(0.9, 0.1, 0.15, 0.85), 2, byrow = TRUE)
  list(
    poisson = list(poisson(), function(s) rpois(length(s), c(2, 9)[s])),
    binomial01 = list(binomial(), function(s) rbinom(length(s), 1, c(0.2, 0.8)[s])),
    binomial = list(binomial(), function(s) {
      n <- rpois(length(s), 6)
      k <- rbinom(length(s), n, c(0.25, 0.7)[s])
      cbind(k, n - k)
    }),
    gaussian = list(gaussian(), function(s) rnorm(length(s), c(1e4, 1e4 + 3)[s], c(1, 2)[s])),
    gamma = list(Gamma(), function(s) rgamma(length(s), c(2, 5)[s], scale = c(1e-3, 4e-3)[s])),
    negbinomial = list(negbinomial(), function(s) rnbinom(length(s), size = c(1.5, 4)[s],
                                                            mu = c(2, 20)[s])),
    categorical = list(categorical(), function(s) factor(c("lo", "mid", "hi"), c("lo", "mid", "hi"))[
      ifelse(s == 1, sample(1:3, length(s), TRUE, c(0.7, 0.2, 0.1)),
             sample(1:3, length(s), TRUE, c(0.1, 0.3, 0.6)))]),
    lognormal = list(lognormal(), function(s) rlnorm(length(s), c(0, 2)[s], c(0.5, 0.3)[s])),
    weibull = list(weibull(), function(s) rweibull(length(s), c(1.5, 4)[s], c(1, 6)[s])),
    exponential = list(exponential(), function(s) rexp(length(s), c(1, 0.1)[s])),
    beta = list(beta_family(), function(s) rbeta(length(s), c(2, 8)[s], c(6, 2)[s])),
    vonmises = list(vonmises(), function(s) quorval:::rvonmises(length(s), 0, 1)[seq_along(s)] *
                      0 + ifelse(s == 1, quorval:::rvonmises(length(s), 0, 8),
                                 quorval:::rvonmises(length(s), 2.5, 2))),
    zip = list(zero_inflated(poisson()), function(s) {
      y <- rpois(length(s), c(1.5, 7)[s])
      y[runif(length(s)) < c(0.4, 0.05)[s]] <- 0
      y
    }),
    zinb = list(zero_inflated(negbinomial()), function(s) {
      y <- rnbinom(length(s), size = 3, mu = c(2, 12)[s])
      y[runif(length(s)) < 0.3] <- 0
      y
    }),
    zigamma = list(zero_inflated(Gamma(link = "log")), function(s) {
      y <- rgamma(length(s), c(2, 6)[s], scale = c(0.5, 1)[s])
      y[runif(length(s)) < c(0.2, 0.05)[s]] <- 0
      y
    }),
    zweibull = list(zero_inflated(weibull()), function(s) {
      y <- rweibull(length(s), c(1.2, 3)[s], c(1, 5)[s])
      y[runif(length(s)) < 0.1] <- 0
      y
    })
  )
}

sim_states <- function(n, g) {
  s <- integer(n)
  s[1] <- 1L
  for (t in 2:n) s[t] <- sample.int(2L, 1L, prob = g[s[t - 1], ])
  s
}

test_that("every family's fit is a maximum of the observed-data likelihood", {
  set.seed(11)
  g <- matrix(c(0.9, 0.1, 0.15, 0.85), 2, byrow = TRUE)
  s <- sim_states(300, g)
  for (nm in names(family_cases())) {
    cs <- family_cases()[[nm]]
    y <- cs[[2]](s)
    fit <- fit_hmm(y, 2, family = cs[[1]], nstart = 4, tol = 1e-13)
    expect_s3_class(fit, "qvhmm")
    expect_maximum(fit, nm)
  }
})

test_that("simulate() reproduces moments and residuals of simulated data are N(0, 1)", {
  set.seed(5)
  g <- matrix(c(0.9, 0.1, 0.15, 0.85), 2, byrow = TRUE)
  s <- sim_states(400, g)
  for (nm in c("poisson", "binomial", "gamma", "negbinomial", "categorical", "vonmises",
               "zip", "zigamma")) {
    cs <- family_cases()[[nm]]
    fit <- fit_hmm(cs[[2]](s), 2, family = cs[[1]], nstart = 3)
    sim <- simulate(fit, n = 20000, seed = 3)
    # The stationary mixture's mean against the model's.
    pc <- quorval:::model_pieces(fit)
    ev <- eigen(t(fit$gamma))
    pi0 <- Re(ev$vectors[, 1]) / sum(Re(ev$vectors[, 1]))
    ys <- sim$series[, 1]
    kind <- quorval:::uni_kind(pc$model$family$name)(pc$model$family)
    fit_s <- fit
    fit_s$y <- sim$series
    fit_s$ntimes <- 20000
    d <- family_dens_r(fit_s)
    emp_state <- tapply(ys, sim$state, mean)
    if (nm %in% c("poisson", "gamma", "negbinomial")) {
      mean_j <- if (nm == "poisson") fit$lambda else fit$mean
      expect_equal(as.vector(emp_state), unname(mean_j), tolerance = 0.05, info = nm)
    }
    expect_equal(sum(d > 0), length(d))
    r <- residuals(fit_s)
    expect_gt(stats::ks.test(r, "pnorm")$p.value, 1e-3, label = nm)
  }
})

test_that("families work with every chain, threads, fixed entries, vcov and bootstrap", {
  set.seed(8)
  g <- matrix(c(0.9, 0.1, 0.15, 0.85), 2, byrow = TRUE)
  s <- sim_states(300, g)
  y <- rpois(300, c(2, 9)[s])
  f1 <- fit_hmm(y, 2, family = poisson(), nstart = 3, tol = 1e-12)
  f4 <- fit_hmm(y, 2, family = poisson(), nstart = 3, tol = 1e-12, threads = 4)
  expect_equal(f1$loglik, f4$loglik, tolerance = 1e-10)
  # Continuous time at unit gaps, semi-Markov, transition covariates.
  fct <- fit_hmm(y, 2, family = poisson(), times = seq_len(300), nstart = 3)
  expect_s3_class(fct, "qvhmm_ct")
  expect_equal(fct$loglik, f1$loglik, tolerance = 1e-4)
  fsm <- fit_hmm(y, 2, family = poisson(), aggsize = c(3, 3), nstart = 3)
  expect_true(is.finite(fsm$loglik))
  xt <- fit_hmm(rgamma(300, 3, scale = c(1, 4)[s]), 2, family = Gamma(),
                xtrans = matrix(rnorm(300)), nstart = 3)
  expect_true(is.finite(xt$loglik))
  # Covariates on the mean through the link, and a fixed rate.
  x <- matrix(rnorm(300))
  yx <- rpois(300, exp(c(0.5, 2)[s] + 0.4 * x[, 1]))
  fxc <- fit_hmm(yx, 2, family = poisson(), x = x, nstart = 3, tol = 1e-13)
  expect_maximum(fxc, "poisson with covariates")
  ff <- fit_hmm(y, 2, family = poisson(), fixed = list(lambda = c(2, NA)), nstart = 3,
                tol = 1e-13)
  expect_equal(unname(ff$lambda[1]), 2)
  expect_maximum(ff, "fixed rate")
  expect_equal(ff$df, f1$df - 1)
  # Standard errors against the observed information by numDeriv.
  V <- vcov(f1)
  wm <- quorval:::working_map(f1)
  se <- sqrt(diag(V))[c("lambda[1]", "lambda[2]")]
  H <- numDeriv::hessian(family_ref_loglik(f1, wm), wm$theta)
  J <- numDeriv::jacobian(function(t) quorval:::uni_params(wm$to_par(t), "lambda"), wm$theta)
  se_ref <- sqrt(diag(J %*% solve(-H) %*% t(J)))
  expect_equal(unname(se), se_ref, tolerance = 1e-3)
  b <- bootstrap(f1, B = 3)
  expect_true(length(b) > 0)
  expect_output(print(f1), "lambda")
  expect_error(fit_hmm(c(0.5, 1, 2), 2, family = poisson()), "whole numbers")
  expect_error(fit_hmm(y, 2, family = poisson(), fixed = list(lambda = c(-1, NA))), "range")
})

test_that("families with a dispersion take covariates on their means", {
  # These failed whenever the means had covariates and nothing was fixed.
  set.seed(3)
  n <- 600
  x <- cbind(a = rnorm(n))
  s <- rep(rep(1:2, 15), each = 20)
  cases <- list(
    list(gaussian(), function() rnorm(n, c(0, 4)[s] + 0.8 * x[, 1]), 0.8),
    list(Gamma(link = "log"),
         function() rgamma(n, shape = 3, rate = 3 / exp(c(0, 1.5)[s] + 0.3 * x[, 1])), 0.3),
    list(negbinomial(), function() rnbinom(n, size = 4, mu = exp(c(0.5, 2)[s] + 0.3 * x[, 1])),
         0.3))
  for (cs in cases) {
    fit <- fit_hmm(cs[[2]](), 2, family = cs[[1]], x = x, nstart = 4)
    expect_true(fit$converged)
    expect_lt(max(abs(fit$coefficients["a", ] - cs[[3]])), 0.15)
  }
})

test_that("positive families take covariates on their main parameter", {
  # The exponential rate and the Weibull scale through their logs (scored by
  # their own derivatives, not as means) and the log-normal meanlog as it
  # is: slopes recovered, a maximum of the plain forward pass, EM never
  # falling.
  set.seed(11)
  n <- 400
  x <- cbind(a = rnorm(n))
  s <- rep(rep(1:2, 10), each = 20)
  cases <- list(
    list(exponential(), rexp(n, exp(c(0, 1.5)[s] + 0.5 * x[, 1])), 0.5, "rate"),
    list(lognormal(), rlnorm(n, c(0, 2)[s] + 0.7 * x[, 1], 0.5), 0.7, "meanlog"),
    list(weibull(), rweibull(n, c(1.5, 3)[s], exp(c(0, 1.5)[s] + 0.4 * x[, 1])), 0.4,
         "scale"))
  for (cs in cases) {
    what <- cs[[1]]$name
    fit <- fit_hmm(cs[[2]], 2, family = cs[[1]], x = x, nstart = 3, tol = 1e-13)
    expect_true(fit$converged, label = what)
    expect_lt(max(abs(fit$coefficients["a", ] - cs[[3]])), 0.15, label = what)
    expect_true(all(diff(fit$trace) >= -1e-10 * abs(fit$trace[-1])), label = what)
    expect_maximum(fit, what)
    expect_output(print(fit), sprintf("covariates on the %s", cs[[4]]))
    # The response's units move only the intercepts.
    f10 <- fit_hmm(10 * cs[[2]], 2, family = cs[[1]], x = x, nstart = 3, tol = 1e-13)
    expect_equal(unname(sort(f10$coefficients["a", ])),
                 unname(sort(fit$coefficients["a", ])), tolerance = 1e-5, label = what)
  }
  # Missing responses with covariates (these stopped the fit).
  y <- cases[[2]][[2]]
  y[c(5, 50)] <- NA
  fm <- fit_hmm(y, 2, family = lognormal(), x = x, nstart = 2, tol = 1e-13)
  expect_lt(max(abs(fm$coefficients["a", ] - 0.7)), 0.15)
  expect_maximum(fm, "missing responses")
  # A point mass at zero beside them: the link on the positive rows.
  y <- cases[[2]][[2]]
  y[runif(n) < c(0.1, 0.3)[s]] <- 0
  fz <- fit_hmm(y, 2, family = zero_inflated(lognormal()), x = x, nstart = 3, tol = 1e-13)
  expect_lt(max(abs(fz$coefficients["a", ] - 0.7)), 0.15)
  expect_true(all(diff(fz$trace) >= -1e-10 * abs(fz$trace[-1])))
  expect_maximum(fz, "zero-inflated with covariates")
  # A family without a link on a parameter refuses covariates by name.
  expect_error(fit_hmm(factor(sample(letters[1:3], n, TRUE)), 2, family = categorical(), x = x),
               "covariates")
})

test_that("beta, von Mises and zero-inflated counts take covariates on their main parameter", {
  # The beta mean through the logit (precision phi per state), the von Mises
  # mean direction through 2 atan(eta) (kappa per state), the count part's
  # mean of zero-inflated counts through the log (zero per state): slopes
  # recovered, a maximum of the plain forward pass, EM never falling, and
  # draws at the estimates with the moments of the model.
  set.seed(5)
  n <- 400
  x <- cbind(a = rnorm(n))
  s <- rep(rep(1:2, 10), each = 20)
  eta <- function(b0, b1) b0[s] + b1 * x[, 1]
  wrap <- function(a) (a + pi) %% (2 * pi) - pi
  mb <- plogis(eta(c(-1, 1), 0.5))
  cases <- list(
    list(beta_family(), rbeta(n, mb * 20, (1 - mb) * 20), 0.5, "mean", "logit"),
    list(vonmises(), wrap(quorval:::rvonmises(n, 0, 4) + 2 * atan(eta(c(-1, 1), 0.6))), 0.6,
         "mean direction", "tanhalf"),
    list(zero_inflated(poisson()),
         ifelse(runif(n) < c(0.3, 0.1)[s], 0, rpois(n, exp(eta(c(0.5, 2), 0.4)))), 0.4, "mean",
         "log"),
    list(zero_inflated(negbinomial()),
         ifelse(runif(n) < c(0.3, 0.1)[s], 0, rnbinom(n, size = 5, mu = exp(eta(c(0.5, 2), 0.4)))),
         0.4, "mean", "log"))
  for (cs in cases) {
    what <- paste(if (isTRUE(cs[[1]]$zero)) "zero-inflated", cs[[1]]$name)
    set.seed(1)
    fit <- fit_hmm(cs[[2]], 2, family = cs[[1]], x = x, nstart = 3, tol = 1e-12)
    expect_true(fit$converged, label = what)
    expect_lt(max(abs(fit$coefficients["a", ] - cs[[3]])), 0.2, label = what)
    expect_true(all(diff(fit$trace) >= -1e-10 * abs(fit$trace[-1])), label = what)
    expect_maximum(fit, what)
    expect_output(print(fit), sprintf("covariates on the %s through the %s link", cs[[4]], cs[[5]]))
    # Draws: the rows' expected values given their states and covariates.
    N <- 20000
    xs <- cbind(a = rnorm(N))
    sim <- simulate(fit, n = N, x = xs, seed = 9)
    ys <- sim$series[, 1]
    st <- sim$state
    eta_s <- rowSums(cbind(1, xs) * t(fit$coefficients[, st]))
    switch(cs[[1]]$name,
      beta = {
        mu <- plogis(eta_s)
        phi <- fit$phi[st]
        expect_equal(mean(ys), mean(mu), tolerance = 0.01, label = what)
        expect_equal(mean((ys - mu)^2), mean(mu * (1 - mu) / (1 + phi)), tolerance = 0.05,
                     label = what)
      },
      vonmises = {
        mu <- 2 * atan(eta_s)
        expect_equal(mean(cos(ys - mu)), mean(quorval:::vm_ratio(fit$kappa[st])),
                     tolerance = 0.02, label = what)
        expect_lt(abs(mean(sin(ys - mu))), 0.02)
      },
      {
        mu <- exp(eta_s) * (1 - fit$zero[st])
        expect_equal(mean(ys), mean(mu), tolerance = 0.03, label = what)
        expect_equal(mean(ys == 0),
                     mean(fit$zero[st] + (1 - fit$zero[st]) * if (cs[[1]]$name == "poisson")
                       dpois(0, exp(eta_s)) else dnbinom(0, size = fit$size[st], mu = exp(eta_s))),
                     tolerance = 0.03, label = what)
      })
    # Pseudo-residuals at the estimates are standard normal.
    expect_gt(stats::ks.test(residuals(fit), "pnorm")$p.value, 1e-3, label = what)
  }
  # Standard errors of the von Mises fit against numDeriv, and a fixed
  # precision of the beta fit.
  fv <- fit_hmm(cases[[2]][[2]], 2, family = vonmises(), x = x, nstart = 3, tol = 1e-12)
  wm <- quorval:::working_map(fv)
  H <- numDeriv::hessian(family_ref_loglik(fv, wm), wm$theta)
  J <- numDeriv::jacobian(function(t) quorval:::uni_params(wm$to_par(t), c("coefficients", "kappa")),
                          wm$theta)
  se <- sqrt(diag(vcov(fv)))[grep("^(coef|kappa)", rownames(vcov(fv)))]
  expect_equal(unname(se), sqrt(diag(J %*% solve(-H) %*% t(J))), tolerance = 1e-3)
  fb <- fit_hmm(cases[[1]][[2]], 2, family = beta_family(), x = x, nstart = 3, tol = 1e-12,
                fixed = list(phi = c(NA, 20)))
  expect_equal(unname(fb$phi[2]), 20)
  expect_maximum(fb, "fixed precision")
  # Without covariates the beta family keeps its shapes; a parameter that
  # the model has not cannot be fixed.
  f0 <- fit_hmm(cases[[1]][[2]], 2, family = beta_family(), nstart = 2)
  expect_true(all(c("shape1", "shape2") %in% names(f0)))
  expect_error(fit_hmm(cases[[1]][[2]], 2, family = beta_family(), x = x,
                       fixed = list(shape1 = c(1, NA))), "fixed\\$shape1")
  expect_error(fit_hmm(cases[[3]][[2]], 2, family = poisson(), fixed = list(zero = c(0.1, NA))),
               "fixed\\$zero")
})

test_that("a discrete response's distinct values and checks agree with unique(), match() and R", {
  # The compiled pass must number values as unique() does (first appearance,
  # 0 and -0 one value), skip missing rows, and give up past the limit.
  cases <- list(c(3, 0, 3, NA, 1, 0, 70000, 70000, 2^40, NaN, 1),
                c(-0, 0, 5, -0), c(0.5, -2, 0.5, Inf, -Inf, 1e300, -2),
                c(2^52 - 0.5, 2^52, -3, 2^63, -2^70), c(-3.5, 65535.5, 65536),
                rep(NA_real_, 3), numeric(0))
  for (v in cases) {
    tab <- .Call(quorval:::quorval_distinct, v, 1e5)
    u <- unique(v[!is.na(v)])
    idx <- match(v, u) - 1L
    idx[is.na(v)] <- -1L
    expect_identical(tab$values, u)
    expect_identical(tab$index, as.integer(idx))
    ok <- v[!is.na(v)]
    expect_identical(.Call(quorval:::quorval_whole_in, v, 0, Inf), all(ok >= 0 & ok == round(ok)))
    expect_identical(.Call(quorval:::quorval_whole_in, v, -Inf, Inf), all(ok == round(ok)))
  }
  expect_null(.Call(quorval:::quorval_distinct, as.double(1:10), 9))
  expect_length(.Call(quorval:::quorval_distinct, as.double(1:10), 10)$values, 10)
  expect_false(.Call(quorval:::quorval_whole_in, c(1, 2, 4), 1, 3))
  # A fit stopped at the iteration limit keeps the posterior of its last E
  # step (the states in their order) or forms it again (the states sorted):
  # plain forward-backward at the estimates either way. Integer and double
  # counts are one response.
  set.seed(2)
  y <- rpois(400, rep(c(2, 20), each = 200))
  for (lam in list(c(1, 15), c(15, 1))) {
    init <- list(delta = c(0.5, 0.5), gamma = matrix(c(0.9, 0.1, 0.1, 0.9), 2), lambda = lam)
    f <- suppressWarnings(fit_hmm(y, 2, family = poisson(), init = init, nstart = 0, maxit = 3))
    f2 <- suppressWarnings(fit_hmm(y + 0.0, 2, family = poisson(), init = init, nstart = 0,
                                   maxit = 3))
    expect_identical(f$posterior, f2$posterior)
    B <- family_dens_r(f)
    n <- nrow(B)
    a <- matrix(0, n, 2)
    b <- matrix(1, n, 2)
    a[1, ] <- f$delta * B[1, ]
    a[1, ] <- a[1, ] / sum(a[1, ])
    for (t in 2:n) {
      a[t, ] <- (a[t - 1, ] %*% f$gamma) * B[t, ]
      a[t, ] <- a[t, ] / sum(a[t, ])
    }
    for (t in (n - 1):1) {
      b[t, ] <- f$gamma %*% (B[t + 1, ] * b[t + 1, ])
      b[t, ] <- b[t, ] / sum(b[t, ])
    }
    expect_equal(unname(f$posterior), a * b / rowSums(a * b), tolerance = 1e-10)
  }
})

test_that("fitted() is the posterior mean of every family, blocks and covariates included", {
  # Reference: posterior weights from a plain forward-backward over R's
  # densities, times each state's mean by summing or integrating R's
  # density (zeros of a zero-inflated family included); levels by their
  # probabilities, angles by the mean direction of the posterior mixture.
  set.seed(21)
  g <- matrix(c(0.9, 0.1, 0.15, 0.85), 2, byrow = TRUE)
  n <- 200
  s <- sim_states(n, g)
  x <- cbind(a = rnorm(n))
  par_j <- function(fit, j) lapply(fit[c("lambda", "prob", "mean", "sd", "shape", "size",
                                         "meanlog", "sdlog", "scale", "rate", "shape1",
                                         "shape2", "kappa", "zero")], function(v) v[j])
  nz <- function(p) if (is.null(p$zero)) 0 else p$zero
  # E[y | state] of one row: by its density on the counts, or integrated.
  sum_counts <- function(d) sum((0:400) * d(0:400))
  integ <- function(d, lo = 0, hi = Inf) stats::integrate(function(y) y * d(y), lo, hi,
                                                         rel.tol = 1e-10)$value
  state_mean <- list(
    poisson = function(p) sum_counts(function(k) dpois(k, p$lambda)),
    binomial01 = function(p) sum((0:1) * dbinom(0:1, 1, p$prob)),
    gaussian = function(p) integ(function(y) dnorm(y, p$mean, p$sd), p$mean - 40 * p$sd,
                                 p$mean + 40 * p$sd),
    gamma = function(p) integ(function(y) dgamma(y, p$shape, scale = p$mean / p$shape)),
    negbinomial = function(p) sum_counts(function(k) dnbinom(k, size = p$size, mu = p$mean)),
    lognormal = function(p) integ(function(y) dlnorm(y, p$meanlog, p$sdlog)),
    weibull = function(p) integ(function(y) dweibull(y, p$shape, p$scale)),
    exponential = function(p) integ(function(y) dexp(y, p$rate)),
    beta = function(p) integ(function(y) dbeta(y, p$shape1, p$shape2), 0, 1),
    zip = function(p) (1 - p$zero) * sum_counts(function(k) dpois(k, p$lambda)),
    zinb = function(p) (1 - p$zero) * sum_counts(function(k) dnbinom(k, size = p$size,
                                                                     mu = p$mean)),
    zigamma = function(p) (1 - p$zero) * integ(function(y) dgamma(y, p$shape,
                                                                  scale = p$mean / p$shape)),
    zweibull = function(p) (1 - p$zero) * integ(function(y) dweibull(y, p$shape, p$scale)))
  cases <- family_cases()
  for (nm in c(names(state_mean), "binomial", "categorical", "vonmises", "nb_x")) {
    if (nm == "nb_x") {
      y <- rnbinom(n, size = 3, mu = exp(c(0.5, 2)[s] + 0.4 * x[, 1]))
      fit <- fit_hmm(y, 2, family = negbinomial(), x = x, nstart = 3)
    } else {
      y <- cases[[nm]][[2]](s)
      # A missing value has the posterior mean of its neighbours' states.
      if (nm == "gaussian") y[7] <- NA
      fit <- fit_hmm(y, 2, family = cases[[nm]][[1]], nstart = 3)
    }
    P <- ref_posterior(fit$delta, fit$gamma, family_dens_r(fit))
    expect_equal(unname(fit$posterior), P, tolerance = 1e-7, info = nm)
    fv <- fitted(fit)
    ref <- switch(nm,
      binomial = {
        # Expected successes and failures of each row's trials.
        tr <- rowSums(y)
        pr <- drop(P %*% fit$prob)
        cbind(tr * pr, tr * (1 - pr))
      },
      categorical = P %*% fit$prob,
      vonmises = {
        # E[cos y], E[sin y] under each state, mixed, then the direction.
        tri <- sapply(1:2, function(j) {
          d <- function(a) exp(fit$kappa[j] * cos(a - fit$mean[j])) /
            (2 * pi * besselI(fit$kappa[j], 0))
          c(stats::integrate(function(a) cos(a) * d(a), -pi, pi, rel.tol = 1e-10)$value,
            stats::integrate(function(a) sin(a) * d(a), -pi, pi, rel.tol = 1e-10)$value)
        })
        m1 <- P %*% tri[1, ]
        m2 <- P %*% tri[2, ]
        atan2(m2, m1)
      },
      nb_x = {
        mu <- exp(cbind(1, x) %*% fit$coefficients)
        M <- sapply(1:2, function(j) vapply(seq_len(n), function(t) {
          sum_counts(function(k) dnbinom(k, size = fit$size[j], mu = mu[t, j]))
        }, 0))
        rowSums(P * M)
      },
      P %*% vapply(1:2, function(j) state_mean[[nm]](par_j(fit, j)), 0))
    expect_equal(unname(fv), unname(as.matrix(ref)), tolerance = 1e-7, info = nm)
    if (nm == "categorical") expect_identical(colnames(fv), c("lo", "mid", "hi"))
    if (nm %in% c("categorical", "vonmises")) {
      r <- residuals(fit, type = "response")
      if (nm == "categorical") {
        expect_equal(unname(r), outer(as.integer(y), 1:3, `==`) - unname(fv), info = nm)
      } else {
        expect_true(all(abs(r) <= pi))
        expect_equal(cos(r[, 1]), cos(y - fv[, 1]))
      }
    }
  }

  # Blocks: each block's own posterior mean (a column per level of a
  # categorical block), a covariate on the normal block's mean.
  df <- data.frame(rt = rnorm(n, c(5, 6.5)[s] + 0.3 * x[, 1], 0.4), a = x[, 1],
                   ch = factor(c("l", "r"))[1 + rbinom(n, 1, c(0.2, 0.85)[s])],
                   k = rbinom(n, 5, c(0.3, 0.6)[s]))
  fb <- fit_hmm(list(rt ~ a, ch ~ 1, cbind(k, 5 - k) ~ 1), data = df, m = 2,
                family = list(gaussian(), categorical(), binomial()), nstart = 3)
  bl <- fb$blocks
  mu_rt <- cbind(1, df$a) %*% bl[[1]]$coefficients
  B <- sapply(1:2, function(j) dnorm(df$rt, mu_rt[, j], bl[[1]]$sd[j]) *
                bl[[2]]$prob[j, as.integer(df$ch)] * dbinom(df$k, 5, bl[[3]]$prob[j]))
  P <- ref_posterior(fb$delta, fb$gamma, B)
  ref <- cbind(rowSums(P * mu_rt), P %*% bl[[2]]$prob, 5 * P %*% bl[[3]]$prob,
               5 * P %*% (1 - bl[[3]]$prob))
  fv <- fitted(fb)
  expect_equal(unname(fv), unname(ref), tolerance = 1e-7)
  expect_identical(colnames(fv)[1:3], c("rt", "ch.l", "ch.r"))
  # Forecasts mix the same states' means (trials past the end unknown).
  fc <- predict(fb, type = "forecast", h = 1, x = cbind(a = 0.5))
  Pf <- as.matrix(fc[c("state 1", "state 2")])
  expect_equal(unname(attr(fc, "mean")[, 1:3]),
               c(Pf %*% (bl[[1]]$coefficients[1, ] + 0.5 * bl[[1]]$coefficients[2, ]),
                 Pf %*% bl[[2]]$prob))
  expect_true(all(is.na(attr(fc, "mean")[, 4:5])))
})

test_that("the M step of zero-inflated counts is the weighted maximum and never lowers it", {
  # optim() over each state's (logit zero, log mean, log size) on R's own
  # densities; a state without excess zeros has its maximum at zero = 0;
  # a fixed zero takes EM within the M step.
  set.seed(12)
  n <- 300
  y <- rnbinom(n, size = 2, mu = 6)
  y[1:120][runif(120) < 0.5] <- 0
  y[121:n][y[121:n] == 0] <- 1
  W <- cbind(ifelse(seq_len(n) <= 120, 0.9, 0.1), ifelse(seq_len(n) <= 120, 0, 0.9))
  W <- W * runif(n, 0.5, 1)
  for (def in list(zero_inflated(poisson()), zero_inflated(negbinomial()))) {
    nb <- def$name == "negbinomial"
    ld <- function(th, yy) {
      z <- plogis(th[1])
      l <- if (nb) dnbinom(yy, size = exp(th[3]), mu = exp(th[2]), log = TRUE) else
        dpois(yy, exp(th[2]), log = TRUE)
      ifelse(yy == 0, log(z + (1 - z) * exp(l)), log1p(-z) + l)
    }
    for (fixed in list(NULL, list(zero = c(0.3, NA)))) {
      data <- quorval:::model_data(matrix(as.double(y)), NULL, n, 2L, list(), def)
      pc <- quorval:::family_uni(data, 2L, def, fixed)
      idx <- pc$rows$index + 1L
      S <- rowsum(W, idx, reorder = TRUE)
      new <- pc$mstep(S, NULL)
      for (j in 1:2) {
        obj <- function(th) sum(W[, j] * ld(th, y))
        th <- c(qlogis(pmin(pmax(new$zero[j], 1e-12), 1 - 1e-12)),
                log(if (nb) new$mean[j] else new$lambda[j]), if (nb) log(new$size[j]))
        if (!is.null(fixed) && j == 1) {
          expect_equal(new$zero[1], 0.3)
          best <- optim(th[-1], function(t) obj(c(qlogis(0.3), t)), control = list(
            fnscale = -1, reltol = 1e-14, maxit = 5000), method = if (nb) "Nelder-Mead" else "BFGS")
        } else {
          best <- optim(th, obj, control = list(fnscale = -1, reltol = 1e-14, maxit = 5000))
        }
        expect_lt(best$value - obj(th), 1e-7, label = paste(def$name, j))
      }
      # The state without zeros has none in excess.
      if (is.null(fixed)) expect_identical(new$zero[[2]], 0)
      # From the current parameters: never below them.
      par <- new
      par$zero <- c(0.2, 0.1)
      again <- pc$mstep(S, par)
      g <- function(p) sum(W * pc$logdens(p)[seq_len(n), ])
      expect_gte(g(again), g(par) - 1e-9)
      expect_lt(abs(g(again) - g(new)), 1e-6)
    }
  }
})
