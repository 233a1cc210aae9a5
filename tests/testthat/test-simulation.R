# Series generator: states and observations interleaved per time point.

tol_draws <- 1e-12

fixture <- function() {
  list(delta = c(0.5, 0.3, 0.2),
       gamma = matrix(c(0.8, 0.1, 0.1, 0.2, 0.7, 0.1, 0.25, 0.25, 0.5), 3, byrow = TRUE),
       mu = list(c(0, 0), c(3, -1), matrix(c(-2, 4), 1)),
       sigma = list(diag(2), matrix(c(1, 0.5, 0.5, 2), 2), matrix(c(0.3, 0, 0, 0.3), 2)))
}

gen <- function(n, f, m = 3L, p = 2L)
  qv("mvnhmm_gen", n, m, p, f$delta, f$gamma, f$mu, f$sigma)

test_that("mvnhmm_gen follows R's stream: one uniform per state, then the normals", {
  f <- fixture()
  set.seed(42); got <- gen(60L, f); after <- runif(1)
  set.seed(42); want <- ref_mvnhmm_gen(60, f$delta, f$gamma, f$mu, f$sigma)
  expect_named(got, c("series", "state"))
  expect_identical(got$state, want$state)
  expect_equal(got$series, want$series, tolerance = tol_draws)
  expect_identical(after, runif(1))
  # a longer run extends the shorter one
  set.seed(42); longer <- gen(90L, f)
  expect_identical(longer$state[1:60, , drop = FALSE], got$state)
  expect_identical(longer$series[1:60, ], got$series)
})

test_that("mvnhmm_gen edge cases: one step, fixed start, absorbing chain, p = 1", {
  f <- fixture()
  # n = 1 never reads gamma
  set.seed(1); one <- qv("mvnhmm_gen", 1L, 3L, 2L, f$delta, matrix(0, 0, 0), f$mu, f$sigma)
  expect_identical(dim(one$series), c(1L, 2L))
  # start concentrated on state 3, identity transitions: all 3
  set.seed(2); s <- qv("mvnhmm_gen", 30L, 3L, 2L, c(0, 0, 1), diag(3), f$mu, f$sigma)
  expect_identical(s$state, matrix(rep(3, 30)))
  # unvisited states may hold malformed parameters
  set.seed(3)
  s <- qv("mvnhmm_gen", 20L, 3L, 2L, c(1, 0, 0), diag(3), list(c(1, 1), "x", NULL),
          list(diag(2), "x", 1:3))
  expect_identical(s$state, matrix(rep(1, 20)))
  # univariate, one state: each value preceded by one state uniform
  set.seed(7); u <- qv("mvnhmm_gen", 25L, 1L, 1L, 1, matrix(1), list(2), list(matrix(4)))
  set.seed(7)
  want <- vapply(1:25, function(i) { runif(1); 2 + 2 * polar_normals(1, 1)[1] }, 0)
  expect_equal(u$series, matrix(want), tolerance = tol_draws)
  expect_identical(u$state, matrix(rep(1, 25)))
})

test_that("mvnhmm_gen errors, at the time point the draws reach", {
  f <- fixture()
  oob <- "Mat::operator(): index out of bounds"
  set.seed(1); s0 <- .Random.seed
  expect_matrix_error(gen(0L, f), oob)
  expect_identical(.Random.seed, s0)
  expect_matrix_error(qv("mvnhmm_gen", 5L, 3L, 2L, c(0.5, 0.5), f$gamma, f$mu, f$sigma), oob)
  expect_matrix_error(qv("mvnhmm_gen", 5L, 3L, 2L, c(0, 0, 1), f$gamma[1:2, ], f$mu, f$sigma),
                      "Mat::row(): index out of bounds")
  expect_matrix_error(qv("mvnhmm_gen", 5L, 3L, 2L, c(0, 0, 1), f$gamma[, 1:2], f$mu, f$sigma), oob)
  expect_plain_error(qv("mvnhmm_gen", 5L, 3L, 2L, c(0, 0, 1), f$gamma, f$mu, f$sigma[1:2]),
                     "Index out of bounds: [index=2; extent=2].")
  expect_plain_error(qv("mvnhmm_gen", 5L, 3L, 2L, c(0, 0, 1), f$gamma, f$mu[1:2], f$sigma),
                     "Index out of bounds: [index=2; extent=2].")
  expect_plain_error(qv("mvnhmm_gen", 5L, 3L, 2L, c(1, 0, 0), f$gamma, f$mu, list(1:4)),
                     "Not a matrix.")
  expect_matrix_error(qv("mvnhmm_gen", 5L, 3L, 2L, c(1, 0, 0), f$gamma, list(1:3), f$sigma),
                      "addition: incompatible matrix dimensions: 1x3 and 1x2")
  expect_matrix_error(qv("mvnhmm_gen", 5L, 3L, 2L, c(1, 0, 0), f$gamma, list(1:3), list(diag(3))),
                      "copy into submatrix: incompatible matrix dimensions: 1x2 and 1x3")
  # the failing time point's draws stay consumed: state uniform, then 2 normals
  set.seed(6)
  expect_matrix_error(qv("mvnhmm_gen", 5L, 1L, 2L, 1, matrix(1), list(0),
                         list(matrix(c(1, 2, 2, 1), 2))), "chol(): decomposition failed")
  after <- runif(1)
  set.seed(6); runif(1); polar_normals(1, 2); expect_identical(after, runif(1))
  for (a in list(list(-1L, 3L, 2L), list(2L, -1L, 2L), list(2L, 3L, -2L)))
    expect_error(qv("mvnhmm_gen", a[[1]], a[[2]], a[[3]], f$delta, f$gamma, f$mu, f$sigma),
                 "must not be negative", fixed = TRUE)
})
