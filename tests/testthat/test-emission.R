# Fixture: T = 30 observations of d = 3 under m = 3 states.
make_fixture <- function(T = 30, d = 3, m = 3, q = 2, seed = 21) {
  set.seed(seed)
  sig <- lapply(seq_len(m), function(j) {
    A <- matrix(rnorm(d * d), d)
    crossprod(A) + diag(d)
  })
  list(T = T, d = d, m = m, q = q,
       y = matrix(rnorm(T * d, sd = 2), T, d),
       mu = lapply(seq_len(m), function(j) rnorm(d)),
       sigma = sig,
       x = matrix(rnorm(T * q), T, q),
       coef = array(rnorm(d * q * m), c(d, q, m)),
       intercept = array(rnorm(d * m), c(1, d, m)))
}
fx <- make_fixture()

# The reference goes through another Cholesky route (mvtnorm); for the
# fixtures' condition numbers both agree to ~1e-13 relative in the density.
tol_ref <- 1e-10
max_rel <- function(got, ref) max(abs(got / ref - 1))

nocov <- function(y = fx$y, mu = fx$mu, sigma = fx$sigma, m = fx$m, p = ncol(y),
                  mode = 0L, aux = list())
  qv("getnodeprob_nocov_mvn", y, mu, sigma, m, p, mode, aux)
part2 <- function(y = fx$y, x = fx$x, coef = fx$coef, intercept = fx$intercept,
                  sigma = fx$sigma, m = fx$m, p = ncol(y))
  qv("getnodeprob_part2", y, x, coef, intercept, sigma, m, p)

# Per-state reference of the covariate model: mean_t = b_j + A_j x_t.
part2_ref <- function(f = fx, x = f$x, coef = f$coef, intercept = f$intercept) {
  sapply(seq_len(f$m), function(j) {
    means <- x %*% t(matrix(coef[, , j], f$d)) +
      matrix(intercept[1, , j], f$T, f$d, byrow = TRUE)
    mvtnorm::dmvnorm(f$y - means, rep(0, f$d), f$sigma[[j]])
  })
}

expect_quiet <- function(expr) {
  console <- capture.output(value <- expect_silent(expr), type = "message")
  expect_identical(console, character(0))
  invisible(value)
}

bad_pd <- matrix(c(1, 2, 0, 2, 1, 0, 0, 0, 1), 3)

# ---- without covariates --------------------------------------------------

test_that("getnodeprob_nocov_mvn matches mvtnorm::dmvnorm state by state", {
  ref <- sapply(seq_len(fx$m), function(j) mvtnorm::dmvnorm(fx$y, fx$mu[[j]], fx$sigma[[j]]))
  got <- nocov()
  expect_identical(dim(got), c(30L, 3L))
  expect_lt(max_rel(got, ref), tol_ref)
  # Row counts around the block length, including a short last block.
  for (T in c(1, 63, 64, 65, 130)) {
    f <- make_fixture(T = T, d = 4, m = 2, seed = T)
    ref <- sapply(1:2, function(j) mvtnorm::dmvnorm(f$y, f$mu[[j]], f$sigma[[j]]))
    expect_lt(max_rel(nocov(f$y, f$mu, f$sigma, 2L), ref), tol_ref, label = paste("T =", T))
  }
  # One standard normal state in d = 1.
  y1 <- matrix(seq(-4, 4, length.out = 25))
  expect_lt(max_rel(nocov(y1, list(0), list(matrix(1)), 1L)[, 1], dnorm(y1[, 1])), tol_ref)
})

test_that("getnodeprob_nocov_mvn takes the same means and covariances in other forms", {
  ref <- nocov()
  as_col <- lapply(fx$mu, matrix, ncol = 1)
  as_row <- lapply(fx$mu, matrix, nrow = 1)
  expect_identical(nocov(mu = as_col), ref)
  expect_identical(nocov(mu = as_row), ref)
  # p only sizes scratch space; extra list elements are never read.
  expect_identical(nocov(p = 17L), ref)
  expect_identical(nocov(mu = c(fx$mu, list("x")), sigma = c(fx$sigma, list(NULL))), ref)
  # Integer data are coerced; only the upper triangle of sigma is read, silently.
  yi <- matrix(as.integer(round(fx$y)), fx$T)
  expect_identical(nocov(y = yi), nocov(y = yi + 0))
  skew <- lapply(fx$sigma, function(S) { S[lower.tri(S)] <- -50; S })
  expect_identical(expect_quiet(nocov(sigma = skew)), ref)
})

test_that("getnodeprob_nocov_mvn: empty shapes and mode other than 0 read no list", {
  y0 <- fx$y[0, , drop = FALSE]
  expect_identical(nocov(y = y0, mu = list(), sigma = list()), matrix(0, 0, 3))
  expect_identical(nocov(mu = list(), sigma = list(), m = 0L), matrix(0, 30, 0))
  for (mode in c(1L, -1L, NA_integer_)) {
    expect_identical(nocov(mu = list(), sigma = list("a", 1), mode = mode),
                     matrix(NA_real_, 30, 3))
  }
  expect_identical(nocov(y = y0, mode = 2L), matrix(NA_real_, 0, 3))
  # d = 0: every density is 1.
  expect_identical(nocov(y = matrix(0, 5, 0), mu = list(numeric(0)),
                         sigma = list(matrix(0, 0, 0)), m = 1L), matrix(1, 5, 1))
})

test_that("getnodeprob_nocov_mvn rejects a negative m", {
  for (mode in 0:1)
    expect_plain_error(nocov(m = -1L, mode = mode), "'m' must not be negative")
})

test_that("getnodeprob_nocov_mvn messages, each alone", {
  s <- fx$sigma
  with_sigma <- function(j, v) { s[j] <- list(v); s }
  mu <- fx$mu
  with_mu <- function(j, v) { mu[j] <- list(v); mu }
  plain <- list(
    list(list(sigma = s[1:2]), "Index out of bounds: [index=2; extent=2]."),
    list(list(sigma = with_sigma(2, c(1, 0, 0))), "Not a matrix."),
    list(list(sigma = with_sigma(2, matrix(letters[1:9], 3))),
         "Not compatible with requested type: [type=character; target=double]."),
    list(list(mu = mu[1]), "Index out of bounds: [index=1; extent=1]."),
    list(list(mu = with_mu(3, "a")),
         "Not compatible with requested type: [type=character; target=double]."),
    list(list(mu = with_mu(3, NULL)),
         "Not compatible with requested type: [type=NULL; target=double]."))
  for (case in plain) expect_plain_error(do.call(nocov, case[[1]]), case[[2]])
  matrix_lib <- list(
    list(list(sigma = with_sigma(2, matrix(1, 3, 2))), "chol(): given matrix must be square sized"),
    list(list(sigma = with_sigma(2, bad_pd)), "chol(): decomposition failed"),
    list(list(mu = with_mu(2, c(0, 0))), "subtraction: incompatible matrix dimensions: 1x3 and 1x2"),
    list(list(sigma = with_sigma(3, diag(2))),
         "matrix multiplication: incompatible matrix dimensions: 2x2 and 3x1"))
  for (case in matrix_lib) expect_matrix_error(do.call(nocov, case[[1]]), case[[2]])
})

test_that("getnodeprob_nocov_mvn: the first failing cell in state order decides", {
  s <- fx$sigma
  # State 1 fails on its mean, state 2 on its covariance: state 1 is met first.
  expect_matrix_error(nocov(mu = list(fx$mu[[1]], 1:2, fx$mu[[3]]),
                            sigma = list(s[[1]], s[[2]], bad_pd)),
                      "subtraction: incompatible matrix dimensions: 1x3 and 1x2")
  expect_matrix_error(nocov(mu = list(fx$mu[[1]], fx$mu[[2]], 1:2),
                            sigma = list(s[[1]], bad_pd, s[[3]])),
                      "chol(): decomposition failed")
  # Within a cell: covariance element, then mean element, then the density's checks.
  expect_plain_error(nocov(mu = fx$mu[1:2], sigma = list(s[[1]], s[[2]], 1:9)), "Not a matrix.")
  expect_plain_error(nocov(mu = fx$mu[1:2], sigma = list(s[[1]], s[[2]], bad_pd)),
                     "Index out of bounds: [index=2; extent=2].")
  expect_matrix_error(nocov(mu = list(fx$mu[[1]], 1:2, 1:2),
                            sigma = list(s[[1]], matrix(1, 3, 2), s[[3]])),
                      "chol(): given matrix must be square sized")
  expect_matrix_error(nocov(mu = list(fx$mu[[1]], 1:2, 1:2),
                            sigma = list(s[[1]], diag(2), s[[3]])),
                      "subtraction: incompatible matrix dimensions: 1x3 and 1x2")
})

# ---- with covariates -----------------------------------------------------

test_that("getnodeprob_part2 matches mvtnorm::dmvnorm with the regression means", {
  got <- part2()
  expect_identical(dim(got), c(30L, 3L))
  expect_lt(max_rel(got, part2_ref()), tol_ref)
  for (T in c(1, 64, 65, 129)) {
    f <- make_fixture(T = T, d = 4, m = 2, q = 5, seed = T)
    got <- part2(f$y, f$x, f$coef, f$intercept, f$sigma, 2L)
    expect_lt(max_rel(got, part2_ref(f)), tol_ref, label = paste("T =", T))
  }
})

test_that("getnodeprob_part2: zero coefficients or q = 0 reduce to fixed means", {
  b <- lapply(1:3, function(j) fx$intercept[1, , j])
  fixed <- nocov(mu = b)
  zero <- array(0, dim(fx$coef))
  expect_lt(max_rel(part2(coef = zero), fixed), 1e-14)
  expect_lt(max_rel(part2(coef = zero, x = fx$x * 1e6), fixed), 1e-14)
  x0 <- fx$x[, 0, drop = FALSE]
  expect_lt(max_rel(part2(x = x0, coef = array(0, c(3, 0, 3))), fixed), 1e-14)
})

test_that("getnodeprob_part2 ignores what lies past T rows and m states", {
  ref <- part2()
  more_x <- rbind(fx$x, matrix(NaN, 5, 2))
  expect_identical(part2(x = more_x), ref)
  coef4 <- array(c(fx$coef, rep(NaN, 6)), c(3, 2, 4))
  int4 <- array(c(fx$intercept, rep(NaN, 3)), c(1, 3, 4))
  expect_identical(part2(coef = coef4, intercept = int4, sigma = c(fx$sigma, list("a"))), ref)
  expect_identical(part2(p = 0L), ref)
  # Integer arrays are coerced to doubles.
  ci <- array(as.integer(round(fx$coef * 3)), dim(fx$coef))
  ii <- array(as.integer(round(fx$intercept * 3)), dim(fx$intercept))
  expect_identical(part2(coef = ci, intercept = ii), part2(coef = ci + 0, intercept = ii + 0))
  skew <- lapply(fx$sigma, function(S) { S[lower.tri(S)] <- 1e9; S })
  expect_identical(expect_quiet(part2(sigma = skew)), ref)
})

test_that("getnodeprob_part2: empty shapes read nothing", {
  y0 <- fx$y[0, , drop = FALSE]
  none <- array(0, c(3, 2, 0))
  expect_identical(part2(y = y0, x = fx$x[0, , drop = FALSE], coef = none,
                         intercept = array(0, c(1, 3, 0)), sigma = list()), matrix(0, 0, 3))
  expect_identical(part2(x = fx$x[0, , drop = FALSE], coef = none,
                         intercept = array(0, c(1, 3, 0)), sigma = list(), m = 0L),
                   matrix(0, 30, 0))
  expect_plain_error(part2(m = -2L), "'m' must not be negative")
  expect_identical(part2(y = matrix(0, 4, 0), x = matrix(1, 4, 2), coef = array(0, c(0, 2, 1)),
                         intercept = array(0, c(1, 0, 1)), sigma = list(matrix(0, 0, 0)), m = 1L),
                   matrix(1, 4, 1))
})

test_that("getnodeprob_part2 messages, each alone", {
  s <- fx$sigma
  with_sigma <- function(j, v) { s[j] <- list(v); s }
  matrix_lib <- list(
    list(list(coef = fx$coef[, , 1:2]), "Cube::slice(): index out of bounds"),
    list(list(x = fx$x[1:29, ]), "Mat::row(): index out of bounds"),
    list(list(intercept = fx$intercept[, , 1:2, drop = FALSE]), "Cube::slice(): index out of bounds"),
    list(list(x = cbind(fx$x, 1)), "matrix multiplication: incompatible matrix dimensions: 1x3 and 2x3"),
    list(list(intercept = array(0, c(1, 2, 3))), "addition: incompatible matrix dimensions: 1x2 and 1x3"),
    list(list(intercept = array(0, c(2, 3, 3))), "addition: incompatible matrix dimensions: 2x3 and 1x3"),
    list(list(coef = array(0, c(2, 2, 3)), intercept = array(0, c(1, 2, 3))),
         "subtraction: incompatible matrix dimensions: 1x3 and 1x2"),
    list(list(sigma = with_sigma(2, matrix(1, 3, 2))), "chol(): given matrix must be square sized"),
    list(list(sigma = with_sigma(3, bad_pd)), "chol(): decomposition failed"),
    list(list(sigma = with_sigma(1, diag(2))),
         "matrix multiplication: incompatible matrix dimensions: 2x2 and 3x1"))
  for (case in matrix_lib) expect_matrix_error(do.call(part2, case[[1]]), case[[2]])
  plain <- list(
    list(list(sigma = s[1:2]), "Index out of bounds: [index=2; extent=2]."),
    list(list(sigma = with_sigma(3, 1:9)), "Not a matrix."),
    list(list(sigma = with_sigma(3, matrix(letters[1:9], 3))),
         "Not compatible with requested type: [type=character; target=double]."))
  for (case in plain) expect_plain_error(do.call(part2, case[[1]]), case[[2]])
  # The example of the covariate count check: x of 2 columns, A_j of 3 x 4.
  expect_matrix_error(part2(coef = array(0, c(3, 4, 3))),
                      "matrix multiplication: incompatible matrix dimensions: 1x2 and 4x3")
})

test_that("getnodeprob_part2: the first failing cell in loop order decides", {
  s <- fx$sigma
  x_short <- fx$x[1:10, ]
  # A state failing at t = 0 comes before a covariate row missing later on.
  expect_matrix_error(part2(x = x_short, sigma = list(s[[1]], bad_pd, s[[3]])),
                      "chol(): decomposition failed")
  expect_plain_error(part2(x = x_short, sigma = s[1:2]), "Index out of bounds: [index=2; extent=2].")
  # With no covariate rows at all, cell (0, 0) fails after its coefficient slice...
  x_none <- fx$x[0, , drop = FALSE]
  expect_matrix_error(part2(x = x_none, sigma = list(bad_pd)), "Mat::row(): index out of bounds")
  expect_matrix_error(part2(x = x_none, coef = fx$coef[, , 0, drop = FALSE]),
                      "Cube::slice(): index out of bounds")
  # ...and before its intercept slice.
  expect_matrix_error(part2(x = x_none, intercept = fx$intercept[, , 0, drop = FALSE]),
                      "Mat::row(): index out of bounds")
  # State 0's covariance is met before state 1's coefficient slice.
  expect_matrix_error(part2(coef = fx$coef[, , 1, drop = FALSE], sigma = list(bad_pd)),
                      "chol(): decomposition failed")
  expect_matrix_error(part2(coef = fx$coef[, , 1:2]), "Cube::slice(): index out of bounds")
  # Within a cell: slice, covariate count, intercept shape, covariance element, density.
  expect_matrix_error(part2(x = cbind(fx$x, 1), intercept = array(0, c(1, 2, 3))),
                      "matrix multiplication: incompatible matrix dimensions: 1x3 and 2x3")
  expect_matrix_error(part2(intercept = array(0, c(1, 2, 3)), sigma = list()),
                      "addition: incompatible matrix dimensions: 1x2 and 1x3")
  expect_plain_error(part2(coef = array(0, c(2, 2, 3)), intercept = array(0, c(1, 2, 3)),
                           sigma = list(1:9)), "Not a matrix.")
  expect_matrix_error(part2(coef = array(0, c(2, 2, 3)), intercept = array(0, c(1, 2, 3)),
                            sigma = list(matrix(1, 2, 3))),
                      "chol(): given matrix must be square sized")
  # A missing row is met only after all states of the earlier rows.
  expect_matrix_error(part2(x = x_short), "Mat::row(): index out of bounds")
})
