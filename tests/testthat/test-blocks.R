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
