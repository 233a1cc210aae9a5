# Independent response blocks: each state's density is the product of its
# blocks' densities, each block with its own family.

# Exponential waiting times, written in R only.
expo_family <- function() {
  quorval::hmm_family(
    "expo",
    logdens = function(y, par) {
      sapply(par, function(r) ifelse(is.na(y[, 1]), 0, stats::dexp(y[, 1], r, log = TRUE)))
    },
    mstep = function(y, weights, par) {
      ok <- !is.na(y[, 1])
      colSums(weights[ok, , drop = FALSE]) / colSums(weights[ok, , drop = FALSE] * y[ok, 1])
    },
    pack = function(par) log(par), unpack = function(theta) exp(theta),
    simulate = function(state, par) stats::rexp(length(state), par[state]),
    cdf = function(y, par) sapply(par, function(r) stats::pexp(y[, 1], r)))
}

# Two normal columns, a count and an exponential time from a 2-state
# chain, with gaps: parts of the normal pair, whole blocks, whole rows.
blocks_data <- function(n = 300, seed = 11) {
  set.seed(seed)
  s <- rep(rep(1:2, 6), length.out = n, each = 25)
  y <- cbind(a = rnorm(n, c(0, 2)[s]), b = rnorm(n, c(1, -1)[s]),
             k = rpois(n, c(2, 7)[s]), w = rexp(n, c(1, 0.2)[s]))
  y[c(5, 40, 77), "a"] <- NA
  y[c(9, 120), c("a", "b")] <- NA
  y[c(15, 150, 151), "k"] <- NA
  y[c(33, 200), "w"] <- NA
  y[60, ] <- NA
  list(y = y, state = s)
}

# Densities by R's own functions, block by block; missing parts integrate
# out of the normal pair, a missing block is density 1.
blocks_dens_r <- function(y, bl) {
  m <- length(bl$a$mu)
  sapply(seq_len(m), function(j) {
    vapply(seq_len(nrow(y)), function(t) {
      d <- 1
      o <- which(!is.na(y[t, 1:2]))
      if (length(o)) d <- d * mvtnorm::dmvnorm(y[t, o], bl$a$mu[[j]][o],
                                               bl$a$sigma[[j]][o, o, drop = FALSE])
      if (!is.na(y[t, 3])) d <- d * stats::dpois(y[t, 3], bl$k$lambda[j])
      if (!is.na(y[t, 4])) d <- d * stats::dexp(y[t, 4], bl$w$emission[j])
      d
    }, numeric(1))
  })
}

test_that("a blocks fit's log-likelihood is the forward pass over the product of its blocks", {
  dat <- blocks_data()
  fam <- blocks(a = mvn(), k = poisson(), w = expo_family(), cols = list(1:2, 3, 4))
  fit <- fit_hmm(dat$y, 2, family = fam, nstart = 4)
  expect_true(fit$converged)
  expect_named(fit$blocks, c("a", "k", "w"))
  dens <- blocks_dens_r(dat$y, fit$blocks)
  expect_equal(fit$loglik, ref_forward(fit$delta, fit$gamma, dens), tolerance = 1e-10)
  # The states line up across blocks: each matches the simulated path.
  v <- predict(fit, type = "viterbi")
  expect_gt(max(mean(v == dat$state), mean(v != dat$state)), 0.95)
  # The same at parameters away from the estimate, through the pieces.
  pc <- quorval:::model_pieces(fit)
  par <- pc$par
  par$blocks$k$lambda <- c(3, 5)
  par$blocks$a$mu[[1]] <- c(0.5, 0.5)
  L <- pc$family$logdens(par)
  expect_equal(exp(L), blocks_dens_r(dat$y, par$blocks), tolerance = 1e-12)
  est <- quorval:::engine_estep(pc$data$y, pc$data$x, pc$data$ntimes,
                                quorval:::native_family(pc, par), quorval:::native_chain(pc, par))
  expect_equal(est$loglik, ref_forward(par$delta, par$gamma, exp(L)), tolerance = 1e-10)
  # Names, sizes and the methods of every fit.
  expect_true(all(c("k:lambda[1]", "k:lambda[2]") %in% names(coef(fit))))
  # delta 1, gamma 2, two normal pairs 2 x 5, two rates per count and time.
  expect_equal(fit$df, 1 + 2 + 10 + 2 + 2)
  sim <- simulate(fit, nsim = 1, seed = 3)
  expect_equal(dim(sim$series), c(nrow(dat$y), 4L))
  expect_true(all(sim$series[, 3] == round(sim$series[, 3])) && all(sim$series[, 4] > 0))
  expect_equal(dim(residuals(fit)), c(nrow(dat$y), 4L))
  expect_output(print(fit), "Block 'k' \\(Poisson\\)")
})

# rt and corr of the speed-accuracy experiment (depmixS4's `speed`: three
# series of 168, 134 and 137 trials; corr 1 for a correct answer).
speed_data <- function() utils::read.csv(test_path("fixtures", "speed.csv"))

test_that("the speed model reaches depmixS4's best optimum, and its parameters", {
  speed <- speed_data()
  set.seed(1)
  fit <- fit_hmm(list(rt ~ 1, corr ~ 1), data = speed, m = 2,
                 family = list(gaussian(), binomial()), transition = ~ Pacc,
                 ntimes = c(168, 134, 137), nstart = 10)
  # depmixS4 1.5-0: the best of 20 fits of
  #   depmix(list(rt ~ 1, corr ~ 1), data = speed, nstates = 2,
  #          family = list(gaussian(), multinomial("identity")), transition = ~ Pacc,
  #          ntimes = c(168, 134, 137))
  # by fit(mod, emcontrol = em.control(random.start = TRUE)) after set.seed(i),
  # i = 1, ..., 20 (every one reached this optimum to 1e-7).
  ref_loglik <- -248.9722157935
  expect_gt(fit$loglik, ref_loglik - 1e-6)
  # depmixS4's estimates of that fit, its state 1 (the slow, accurate one)
  # first: rt mean and sd, P(correct), the transition logits on Pacc.
  ref <- list(mean = c(6.39370092246, 5.52171198461), sd = c(0.23735933080, 0.20291204833),
              prob = c(0.90427473795, 0.52574357902))
  o <- order(fit$blocks$rt$mean, decreasing = TRUE)
  expect_equal(unname(fit$blocks$rt$mean[o]), ref$mean, tolerance = 1e-3)
  expect_equal(unname(fit$blocks$rt$sd[o]), ref$sd, tolerance = 1e-3)
  expect_equal(unname(fit$blocks$corr$prob[o]), ref$prob, tolerance = 1e-3)
  # From the slow state the logit of a move against staying is
  # 3.3737 - 15.8053 Pacc in depmixS4's fit (of staying against moving from
  # the fast one, 4.2223 - 9.1323 Pacc).
  b <- fit$beta
  slow <- o[1]
  fast <- o[2]
  expect_equal(unname(b[slow, fast, ] - b[slow, slow, ]), c(3.37367087229, -15.80532695647),
               tolerance = 1e-2)
  expect_equal(unname(b[fast, fast, ] - b[fast, slow, ]), c(4.22232583986, -9.13227173371),
               tolerance = 1e-2)
})

test_that("a formula-list fit equals the matrix fit, covariates by block", {
  speed <- speed_data()[1:168, ]
  set.seed(2)
  f1 <- fit_hmm(list(rt ~ Pacc, corr ~ 1), data = speed, m = 2,
                family = list(gaussian(), binomial()), nstart = 4)
  init <- list(delta = f1$delta, gamma = f1$gamma, blocks = f1$blocks)
  f1 <- fit_hmm(list(rt ~ Pacc, corr ~ 1), data = speed, m = 2,
                family = list(gaussian(), binomial()), init = init, nstart = 0)
  f2 <- fit_hmm(as.matrix(speed[, c("rt", "corr")]), 2, x = speed["Pacc"],
                family = blocks(rt = gaussian(), corr = binomial(), xcols = list(1, NULL)),
                init = init, nstart = 0)
  expect_identical(f2$loglik, f1$loglik)
  expect_identical(coef(f2), coef(f1))
  expect_true("rt:coefficients[1,2]" %in% names(coef(f1)))
  # The matrix fit from its own starts reaches the same optimum.
  set.seed(2)
  f3 <- fit_hmm(as.matrix(speed[, c("rt", "corr")]), 2, x = speed["Pacc"],
                family = blocks(gaussian(), binomial(), xcols = list(1, NULL)), nstart = 4)
  expect_equal(f3$loglik, f1$loglik, tolerance = 1e-8)
  expect_named(f3$blocks, c("rt", "corr"))
})

# The observed-data log-likelihood of a normal x binomial blocks fit by a
# plain forward pass in R.
speed_ref_loglik <- function(fit, wm) {
  y <- fit$y
  function(theta) {
    par <- wm$to_par(theta)
    bl <- par$blocks
    d <- sapply(1:2, function(j) {
      stats::dnorm(y[, 1], bl$rt$mean[j], bl$rt$sd[j]) *
        ifelse(is.na(y[, 2]), 1, stats::dbinom(y[, 2], 1, bl$corr$prob[j]))
    })
    if (!all(is.finite(d))) return(-1e300)
    ref_forward(par$delta, par$gamma, d, fit$ntimes)
  }
}

test_that("a blocks fit is a maximum of the likelihood, also with a block missing at rows", {
  speed <- speed_data()[1:168, ]
  speed$corr[c(3, 50, 51, 100)] <- NA
  set.seed(4)
  fit <- fit_hmm(list(rt ~ 1, corr ~ 1), data = speed, m = 2,
                 family = list(gaussian(), binomial()), nstart = 6, tol = 1e-12)
  wm <- quorval:::working_map(fit)
  f <- speed_ref_loglik(fit, wm)
  l0 <- f(wm$theta)
  expect_equal(l0, fit$loglik, tolerance = 1e-10)
  best <- stats::optim(wm$theta, f, method = "BFGS",
                       control = list(fnscale = -1, reltol = 1e-14, maxit = 500))
  expect_lt(best$value - l0, 1e-6)
  # Standard errors come from the same working parameters.
  se <- sqrt(diag(vcov(fit)))
  expect_true(all(is.finite(se[c("rt:mean[1]", "rt:sd[2]", "corr:prob[1]")])))
})

test_that("blocks work with every chain, threads and a cluster, and take fixed entries by block", {
  dat <- blocks_data(240, seed = 5)
  y <- dat$y[, c("a", "k", "w")]
  fam <- blocks(a = gaussian(), k = poisson(), w = expo_family())
  f1 <- fit_hmm(y, 2, family = fam, nstart = 3, threads = 1)
  init <- list(delta = f1$delta, gamma = f1$gamma, blocks = f1$blocks)
  f1 <- fit_hmm(y, 2, family = fam, init = init, nstart = 0, threads = 1)
  f2 <- fit_hmm(y, 2, family = fam, init = init, nstart = 0, threads = 3)
  expect_identical(f2$loglik, f1$loglik)
  expect_identical(f2$blocks, f1$blocks)
  cl <- parallel::makePSOCKcluster(2)
  on.exit(parallel::stopCluster(cl), add = TRUE)
  parallel::clusterCall(cl, function(p) .libPaths(c(p, .libPaths())), .libPaths())
  f3 <- fit_hmm(y, 2, family = fam, init = init, nstart = 0, cl = cl)
  expect_equal(f3$loglik, f1$loglik, tolerance = 1e-10)
  expect_equal(f3$blocks$k$lambda, f1$blocks$k$lambda, tolerance = 1e-8)
  # Continuous time, semi-Markov, transition covariates.
  ct <- fit_hmm(y, 2, family = fam, times = seq_len(nrow(y)), nstart = 2)
  hs <- fit_hmm(y, 2, family = fam, aggsize = c(3, 3), nstart = 2)
  xt <- fit_hmm(y, 2, family = fam, xtrans = cbind(z = sin(seq_len(nrow(y)) / 20)), nstart = 2)
  for (f in list(ct, hs, xt)) {
    expect_true(f$converged)
    expect_gt(f$loglik, f1$loglik - 20)
  }
  # A fixed entry of a block stays where it is.
  fx <- fit_hmm(y, 2, family = fam, fixed = list(k = list(lambda = c(2, NA))), nstart = 2)
  expect_equal(unname(fx$blocks$k$lambda[1]), 2)
  expect_equal(fx$df, f1$df - 1)
  # The methods' checks of a fit take the blocks' fixed names too.
  expect_length(coef(fx), length(coef(f1)))
  expect_equal(dim(predict(fx)), dim(predict(f1)))
  expect_output(print(summary(fx)))
  expect_error(fit_hmm(y, 2, family = blocks(gaussian(), poisson())),
               "cols =", fixed = TRUE)
})

test_that("predict() of a formula-list fit takes new data with every block's variables", {
  speed <- speed_data()[1:168, ]
  set.seed(6)
  fit <- fit_hmm(list(rt ~ Pacc, corr ~ 1), data = speed, m = 2,
                 family = list(gaussian(), binomial()), nstart = 3)
  expect_equal(predict(fit, newdata = speed, type = "viterbi"), predict(fit, type = "viterbi"))
})

test_that("a blocks model goes through select_states(), bootstrap() and the plots", {
  set.seed(4)
  s <- rep(rep(1:2, 10), each = 10)
  y <- cbind(rt = rnorm(200, c(5, 6.5)[s], 0.4), corr = rbinom(200, 1, c(0.5, 0.9)[s]))
  fam <- blocks(gaussian(), binomial())
  sel <- select_states(y, m = 1:2, family = fam, fitter = fit_hmm)
  expect_true(all(is.finite(sel$table$loglik)))
  fit <- sel$fits[["2"]]
  expect_identical(nrow(bootstrap(fit, B = 2)$estimates), 2L)
  grDevices::pdf(NULL)
  on.exit(grDevices::dev.off())
  for (v in c("series", "posterior", "scatter", "residuals"))
    expect_invisible(plot(fit, type = v))
})

test_that("t and normal-mixture blocks start, take covariates and keep the states' order", {
  dat <- blocks_data(300, seed = 8)
  y <- dat$y[, c("a", "b", "k")]
  x <- cbind(z = cos(seq_len(nrow(y)) / 15))
  cases <- list(
    mvt = blocks(ab = mvt(), k = poisson(), cols = list(1:2, 3)),
    mixture = blocks(ab = mvn_mixture(2), k = poisson(), cols = list(1:2, 3)),
    mvt_x = blocks(ab = mvt(), k = poisson(), cols = list(1:2, 3), xcols = list(1, NULL)),
    mixture_x = blocks(ab = mvn_mixture(2), k = poisson(), cols = list(1:2, 3),
                       xcols = list(1, NULL)))
  for (nm in names(cases)) {
    set.seed(3)
    # The t's degrees of freedom converge slowly: enough iterations to run.
    f <- suppressWarnings(fit_hmm(y, 2, family = cases[[nm]], x = if (grepl("_x$", nm)) x,
                                  nstart = 3, maxit = 100))
    expect_true(is.finite(f$loglik), label = nm)
    expect_monotone(f)
  }
  # More starts than are kept: the kicks of a mixture fit.
  set.seed(4)
  expect_true(is.finite(fit_hmm(y[, 1:2], 2, family = mvn_mixture(2), nstart = 8)$loglik))
  # States whose fixed degrees of freedom differ keep their order, whatever
  # order another block's means would give.
  yy <- cbind(a = dat$y[, "a"] * -1, b = dat$y[, "b"])
  set.seed(5)
  f <- fit_hmm(yy, 2, family = blocks(a = gaussian(), b = mvt(df = c(3, Inf))), nstart = 3)
  expect_equal(f$blocks$b$nu, c(3, Inf))
})
