# The score of one E step against numDeriv's gradient of the compiled
# log-likelihood, the information built from it against numDeriv's Hessian,
# and standard errors when some direction is not identified.

# The objective of a fit (log-likelihood, plus the log prior under the
# guard) as a function of u, the working parameters in units of their
# typical scales, offset so that u = 1 at theta: numDeriv's steps are then
# relative to the scales, none at zero.
working_objective <- function(fit) {
  pc <- quorval:::model_pieces(fit)
  map <- quorval:::working_map(fit, pc)
  pen <- if (is.null(pc$family$penalty)) function(par) 0 else pc$family$penalty
  obj <- function(th) {
    par <- map$to_par(th)
    quorval:::pieces_loglik(pc, par) + pen(par)
  }
  list(pc = pc, map = map, obj = obj,
       f = function(u) obj(map$theta + (u - 1) * map$step))
}

set.seed(61)
sc_ntimes <- rep(50, 8)
sc_gamma <- matrix(c(0.85, 0.15, 0.2, 0.8), 2, byrow = TRUE)
sc_y <- do.call(rbind, lapply(1:8, function(k) {
  rmvnhmm(50, c(0.5, 0.5), sc_gamma, list(c(0, 0), c(2.5, 1)),
          list(matrix(c(1, 0.3, 0.3, 0.8), 2), matrix(c(0.7, -0.2, -0.2, 1.2), 2)))$series
}))
sc_x <- cbind(rnorm(400, 1e3, 5), runif(400))
sc_times <- cumsum(c(0, sample(1:3, 399, replace = TRUE)))
sc_gamma3 <- matrix(0.1, 3, 3) + diag(0.7, 3)
sc_y3 <- do.call(rbind, lapply(1:8, function(k) {
  rmvnhmm(50, rep(1 / 3, 3), sc_gamma3, list(c(0, 0), c(3, 0), c(0, 3)),
          rep(list(diag(2)), 3))$series
}))
sc_miss <- sc_y
sc_miss[sample(length(sc_miss), 60)] <- NA
S_fix <- matrix(c(NA, 0.3, 0.3, NA), 2)
sc_fit <- function(...) fit_mvnhmm(sc_y, 2, ntimes = sc_ntimes, nstart = 1, ...)
# One fit per piece and structure; columns far from zero (shifted inside),
# missing components, fixed entries and the guard among them.
sc_cases <- list(
  missing_x = function() fit_mvnhmm(sc_miss + 100 + sc_x %*% matrix(c(0.01, 2, -0.02, 1), 2),
                                    2, x = sc_x, ntimes = sc_ntimes, nstart = 1),
  missing = function() fit_mvnhmm(sc_miss + 1e3, 2, x = sc_x[, 2], ntimes = sc_ntimes,
                                  nstart = 1),
  diagonal = function() sc_fit(covariance = "diagonal", fixed = list(mu = list(c(NA, 0), NULL))),
  spherical = function() sc_fit(covariance = "spherical"),
  tied_prior = function() sc_fit(covariance = "tied", prior = list(df = 20, scale = 20 * diag(2))),
  tied_fixed = function() sc_fit(covariance = "tied", fixed = list(sigma = list(S_fix, S_fix))),
  full_fixed = function() sc_fit(fixed = list(sigma = list(S_fix, NULL)),
                                 prior = list(df = 5, scale = 5 * diag(2))),
  ct = function() fit_mvnhmm_ct(sc_y, 2, times = sc_times, ntimes = sc_ntimes, nstart = 1),
  # A fixed total rate: the free rates of the row share what is left.
  ct_total = function() fit_mvnhmm_ct(sc_y3, 3, times = sc_times, ntimes = sc_ntimes, nstart = 1,
                                      fixed = list(Q = rbind(c(-0.3, NA, NA), NA, NA))),
  hsmm = function() fit_mvnhsmm(sc_y, 2, aggsize = c(3, 2), ntimes = sc_ntimes, nstart = 1,
                                fixed = list(dwellprob = rbind(c(NA, 0.3, NA), NA))),
  xtrans = function() sc_fit(xtrans = cbind(a = rnorm(400), b = runif(400)))
)
sc_fits <- lapply(sc_cases, function(f) f())

test_that("the score of one E step is the gradient of the objective", {
  skip_if_not_installed("numDeriv")
  for (nm in names(sc_fits)) {
    w <- working_objective(sc_fits[[nm]])
    p <- length(w$map$theta)
    # Away from the estimate, where the score is not zero.
    u <- 1 + 0.1 * sin(seq_len(p))
    th <- w$map$theta + (u - 1) * w$map$step
    g <- quorval:::working_score(w$pc, w$map, th, rep(TRUE, p)) * w$map$step
    ref <- numDeriv::grad(w$f, u)
    expect_lte(max(abs(g - ref)) / max(abs(ref)), 1e-7, label = nm)
  }
})

test_that("the information from the score agrees with numDeriv's Hessian", {
  skip_if_not_installed("numDeriv")
  # With a covariate far from zero the intercepts are nearly aliased with
  # its coefficients, too nearly for numDeriv's Hessian.
  for (nm in setdiff(names(sc_fits), "missing_x")) {
    w <- working_objective(sc_fits[[nm]])
    p <- length(w$map$theta)
    I <- quorval:::working_information(w$pc, w$map)
    expect_equal(I, t(I), label = nm)
    ref <- -numDeriv::hessian(w$f, rep(1, p)) / outer(w$map$step, w$map$step)
    ratio <- sqrt(diag(solve(I)) / diag(solve(ref)))
    expect_lte(max(abs(ratio - 1)), 1e-6, label = paste(nm, format(max(abs(ratio - 1)))))
  }
  # A piece without a score falls back to the forward pass for its own
  # parameters (here the chain's); the rest still come from the score.
  fit <- sc_fits$hsmm
  pc <- quorval:::model_pieces(fit)
  pc$chain$score <- NULL
  mixed <- quorval:::working_vcov(fit, pc = pc)$V
  full <- quorval:::working_vcov(fit)$V
  expect_lte(max(abs(sqrt(diag(mixed) / diag(full)) - 1)), 1e-4)
  old <- quorval:::working_vcov(sc_fits$spherical, use_score = FALSE)$V
  new <- quorval:::working_vcov(sc_fits$spherical)$V
  expect_lte(max(abs(sqrt(diag(old) / diag(new)) - 1)), 1e-4)
})

test_that("parameters that the data do not identify get NA, the others their errors", {
  skip_if_not_installed("numDeriv")
  # Every series starts with 30 rows with nothing observed: the initial
  # distribution is forgotten (to 0.15^30) before the first observation.
  set.seed(62)
  gam <- matrix(c(0.6, 0.4, 0.45, 0.55), 2, byrow = TRUE)
  y <- do.call(rbind, lapply(1:4, function(k) {
    s <- rmvnhmm(300, c(0.5, 0.5), gam, list(c(0, 0), c(2, 1)), list(diag(2), diag(2)))$series
    s[1:30, ] <- NA
    s
  }))
  fit <- fit_mvnhmm(y, 2, ntimes = rep(300, 4), nstart = 5)
  expect_warning(V <- vcov(fit), paste("the data do not identify some parameters",
                                       "(the information is zero along them): delta[1],",
                                       "delta[2]; they have no standard error (NA)"),
                 fixed = TRUE)
  held <- attr(V, "held")
  expect_identical(held, c("delta[1]" = "not identified", "delta[2]" = "not identified"))
  expect_true(all(is.na(V[c("delta[1]", "delta[2]"), ])))
  rest <- setdiff(rownames(V), names(held))
  expect_false(anyNA(V[rest, rest]))
  # The others' errors are those of the model with delta held where it is.
  w <- working_objective(fit)
  keep <- which(w$map$state != 0L | seq_along(w$map$theta) > 1L)
  f <- function(v) {
    u <- rep(1, length(w$map$theta))
    u[keep] <- v
    w$f(u)
  }
  st <- w$map$step[keep]
  ref <- solve(-numDeriv::hessian(f, rep(1, length(keep))) / outer(st, st))
  ours <- suppressWarnings(quorval:::working_vcov(fit))
  expect_identical(ours$null, 1L)
  ratio <- sqrt(diag(ours$V)[keep] / diag(ref))
  expect_lte(max(abs(ratio - 1)), 1e-4)
  out <- capture.output(suppressWarnings(print(summary(fit))))
  expect_true(any(grepl("not identified: delta[1], delta[2]", out, fixed = TRUE)))
  expect_false(anyNA(suppressWarnings(dwell_time(fit))$se))
})
