# The R functions: their own argument checks, and what they add to the
# kernels (1-based indices, plain vectors, vectorised densities).

skip_unbuilt <- function(expr) {
  msg <- tryCatch({ force(expr); NULL }, error = function(e) conditionMessage(e))
  if (!is.null(msg) && grepl("is not built yet", msg, fixed = TRUE)) testthat::skip(msg)
}

test_that("argument checks name the argument and say what was expected", {
  A <- matrix(1:4, 2)
  S <- diag(2)
  g <- matrix(c(0.9, 0.1, 0.2, 0.8), 2, byrow = TRUE)
  np <- matrix(0.5, 4, 2)
  mu <- list(c(0, 0), c(1, 1))
  expect_plain_error(flatten_matrix(1:4), "'A' must be a numeric matrix")
  expect_plain_error(flatten_matrix(A, byrow = NA), "'byrow' must be TRUE or FALSE")
  expect_plain_error(col_sums(letters), "'A' must be a numeric matrix")
  expect_plain_error(submatrix(A, c(0, 1), c(1, 1)),
    "'rows' must be two whole numbers c(first, last) with 1 <= first, last <= 2 and last >= first - 1")
  expect_plain_error(submatrix(A, c(1, 2), c(2, 3)),
    "'cols' must be two whole numbers c(first, last) with 1 <= first, last <= 2 and last >= first - 1")
  expect_plain_error(frobenius_inner(A, t(cbind(A, A))), "'B' must be a matrix of the dimensions of 'A' (2 x 2)")
  expect_plain_error(matrix_power(cbind(A, A), 2), "'A' must be a square matrix")
  expect_plain_error(matrix_power(A, 0), "'power' must be a whole number of at least 1")
  expect_plain_error(matrix_power(A, 2.5), "'power' must be a whole number of at least 1")
  expect_plain_error(matrix_exp(A, NA), "'t' must be a finite number")
  expect_plain_error(matrix_exp_integral(A, 1, 0, 1), "'i' must be a state number between 1 and 2")
  expect_plain_error(matrix_exp_integral(A, 1, 1, 3), "'j' must be a state number between 1 and 2")
  expect_plain_error(dgeom_shifted(1.5, 0.3), "'x' must be a vector of whole numbers")
  expect_plain_error(dgeom_shifted(1, 0), "'prob' must be a single probability in (0, 1]")
  expect_plain_error(rgeom_shifted(-1, 0.3), "'n' must be a whole number of at least 0")
  expect_plain_error(rcategorical(2, c(0.5, 0.6)),
    "'prob' must be a probability vector of length 2 (non-negative, summing to 1)")
  expect_plain_error(rcategorical(2, c(0.5, 0.5), labels = 1:3),
    "'labels' must be a numeric vector of length 2 with finite entries")
  expect_plain_error(mvn_density(c(0, 0), c(0, 0, 0), S),
    "'mean' must be a numeric vector of length 2 with finite entries")
  expect_plain_error(mvn_density(c(0, 0), c(0, 0), matrix(c(1, 2, 2, 1), 2)),
    "'sigma' must be a symmetric positive definite 2 x 2 matrix")
  expect_plain_error(mvn_density(c(0, 0), c(0, 0), matrix(c(1, 0.5, 0, 1), 2)),
    "'sigma' must be a symmetric positive definite 2 x 2 matrix")
  expect_plain_error(mvn_sample(1, c(0, 0), diag(3)), "'sigma' must be a symmetric positive definite 2 x 2 matrix")
  expect_plain_error(hsmm_to_hmm(diag(2), matrix(0.5, 2, 2), c(1, 2.5)),
    "'aggsize' must be 2 whole numbers of at least 1, one per state")
  expect_plain_error(hsmm_to_hmm(diag(2), matrix(0.5, 2, 1), c(1, 2)),
    "'dwellprob' must be a matrix with 2 rows and at least 2 columns")
  expect_plain_error(nodeprob_mvn(matrix(0, 3, 2), mu, list(S)), "'sigma' must be a list with one element per state (2)")
  expect_plain_error(nodeprob_mvn(matrix(0, 3, 2), list(c(0, 0), 1), list(S, S)),
    "'mu[[2]]' must be a numeric vector of length 2 with finite entries")
  expect_plain_error(nodeprob_mvn(matrix(c(0, NA, 1, -Inf), 2), mu, list(S, S)),
    "'y' must have finite or missing (NA) entries: row 2, column 2 is infinite")
  expect_plain_error(nodeprob_mvn_cov(matrix(0, 3, 2), matrix(0, 2, 1), mu, list(matrix(0, 2, 1)), list(S, S)),
    "'x' must be a matrix with 3 rows, one per time point")
  expect_plain_error(nodeprob_mvn_cov(matrix(0, 3, 2), matrix(0, 3, 1), mu,
                      list(matrix(0, 2, 1), matrix(0, 1, 2)), list(S, S)),
    "'coef[[2]]' must be a 2 x 1 numeric matrix")
  expect_plain_error(hmm_loglik(c(0.5, 0.5), g, np, ntimes = c(2, 1)),
    "'ntimes' must add up to the number of time points (4), not 3")
  expect_plain_error(hmm_loglik(c(0.5, 0.5), g, np, ntimes = c(2, 0, 2)),
    "'ntimes' must be a vector of whole numbers of at least 1 (the series lengths)")
  expect_plain_error(hmm_loglik(c(0.5, 0.6), g, np),
    "'delta' must be a probability vector of length 2 (non-negative, summing to 1)")
  expect_plain_error(hmm_loglik(c(0.5, 0.5), g * 2, np),
    "'gamma' must be a 2 x 2 transition matrix (non-negative rows summing to 1)")
  expect_plain_error(hmm_loglik(c(0.5, 0.5), g, -np),
    "'nodeprob' must be a matrix of non-negative densities with one row per time point and one column per state")
  expect_plain_error(hmm_loglik(c(0.5, 0.5), g, np, times = 1:3),
    "'times' must be a numeric vector of 4 finite observation times")
  expect_plain_error(hmm_loglik_ct(c(0.5, 0.5), g, np, times = 1:4),
    "'Q' must be a 2 x 2 rate matrix (non-negative off the diagonal, rows summing to 0)")
  expect_plain_error(forward_backward(c(0.5, 0.5), g, np, T = 5), "'T' must equal sum(ntimes) (4), not 5")
  expect_plain_error(viterbi_path(c(1, 0, 0), g, np),
    "'delta' must be a probability vector of length 2 (non-negative, summing to 1)")
  expect_plain_error(rmvnhmm(0, c(0.5, 0.5), g, mu, list(S, S)), "'n' must be a whole number of at least 1")
  expect_plain_error(rmvnhmm(5, c(0.5, 0.5), g, mu, list(S, 2 * S, S)),
    "'sigma' must be a list with one element per state (2)")
})

test_that("indices are 1-based and results come back in R's shapes", {
  A <- matrix(as.double(1:30), 5)
  expect_identical(submatrix(A, c(2, 4), c(3, 3)), A[2:4, 3, drop = FALSE])
  expect_identical(dim(submatrix(A, c(3, 2), c(1, 6))), c(0L, 6L))
  expect_identical(flatten_matrix(A), as.vector(A))
  expect_identical(flatten_matrix(A, byrow = TRUE), as.vector(t(A)))
  expect_identical(col_sums(A), colSums(A))
  expect_identical(row_sums(A), rowSums(A))
  expect_equal(frobenius_inner(A, A), sum(A^2))
  G <- matrix(c(0.9, 0.1, 0.2, 0.8), 2, byrow = TRUE)
  expect_equal(matrix_power(G, 3), G %*% G %*% G, tolerance = 1e-14)
  # Beyond 32-bit powers, which used to be refused as "not whole".
  expect_equal(matrix_power(G, 1e12), matrix(c(2, 2, 1, 1) / 3, 2), tolerance = 1e-14)
  expect_plain_error(matrix_power(G, Inf), "'power' must be a whole number of at least 1")
  # Vectorised over x, and the same as R's geometric distribution shifted by one.
  expect_equal(dgeom_shifted(-1:6, 0.3), dgeom(-2:5, 0.3), tolerance = 1e-15)
  expect_equal(dgeom_shifted(1:3, 0.3, log = TRUE), dgeom(0:2, 0.3, log = TRUE), tolerance = 1e-15)
  set.seed(5)
  r <- rgeom_shifted(50, 0.4)
  expect_true(is.null(dim(r)) && length(r) == 50 && all(r >= 1 & r == round(r)))
  set.seed(5)
  u <- runif(8)
  set.seed(5)
  expect_identical(rcategorical(8, c(0.2, 0.3, 0.5), labels = c(10, 20, 30)),
                   c(10, 20, 30)[findInterval(u, c(0, 0.2, 0.5))])
  S <- matrix(c(2, 0.3, 0.3, 1), 2)
  y <- rbind(c(0, 0), c(1, -1), c(3, 2))
  # A vector is one observation; mvtnorm's density is the reference.
  expect_equal(mvn_density(y[2, ], c(0.5, 0), S), mvtnorm::dmvnorm(y[2, ], c(0.5, 0), S),
               tolerance = 1e-12)
  expect_equal(mvn_density(y, c(0.5, 0), S, log = TRUE),
               mvtnorm::dmvnorm(y, c(0.5, 0), S, log = TRUE), tolerance = 1e-12)
  expect_identical(dim(mvn_sample(4, c(0, 1), S)), c(4L, 2L))
})

test_that("the continuous-time helpers take 1-based states", {
  skip_unbuilt(matrix_exp(matrix(0, 1, 1)))
  Q <- matrix(c(-0.5, 0.5, 0.2, -0.2), 2, byrow = TRUE)
  expect_equal(matrix_exp(Q, 2), expm::expm(2 * Q), tolerance = 1e-12)
  # The zero rate matrix: the integral is t at (i, j) and 0 elsewhere.
  expect_equal(matrix_exp_integral(matrix(0, 3, 3), 2, 1, 3),
               matrix(c(0, 0, 0, 0, 0, 0, 2, 0, 0), 3), tolerance = 1e-14)
})

test_that("the model functions agree with a direct computation in R", {
  skip_unbuilt(nodeprob_mvn(matrix(0, 1, 1), list(0), list(matrix(1))))
  skip_unbuilt(forward_backward(1, matrix(1), matrix(1)))
  set.seed(2)
  y <- matrix(rnorm(16), 8)
  x <- matrix(rnorm(8), 8)
  mu <- list(c(0, 0), c(1, -1))
  sigma <- list(diag(2), matrix(c(1, 0.4, 0.4, 2), 2))
  coef <- list(matrix(c(1, 0), 2), matrix(c(-1, 2), 2))
  np <- nodeprob_mvn(y, mu, sigma)
  ref <- sapply(1:2, function(j) mvtnorm::dmvnorm(y, mu[[j]], sigma[[j]]))
  expect_equal(np, ref, tolerance = 1e-12)
  npc <- nodeprob_mvn_cov(y, x, mu, coef, sigma)
  refc <- sapply(1:2, function(j)
    sapply(1:8, function(t) mvtnorm::dmvnorm(y[t, ], mu[[j]] + coef[[j]] %*% x[t, ], sigma[[j]])))
  expect_equal(npc, refc, tolerance = 1e-12)
  g <- matrix(c(0.7, 0.3, 0.4, 0.6), 2, byrow = TRUE)
  # The likelihood of stacked series is the sum over the series.
  expect_equal(hmm_loglik(c(0.5, 0.5), g, np, ntimes = c(3, 5)),
               hmm_loglik(c(0.5, 0.5), g, np[1:3, ]) + hmm_loglik(c(0.5, 0.5), g, np[4:8, ]),
               tolerance = 1e-12)
  fb <- forward_backward(c(0.5, 0.5), g, np, ntimes = c(3, 5))
  expect_null(dim(fb$colsumgamma))
  expect_equal(fb$loglik, hmm_loglik(c(0.5, 0.5), g, np, ntimes = c(3, 5)), tolerance = 1e-12)
  sim <- rmvnhmm(20, c(0, 1), diag(2), mu, sigma)
  expect_identical(sim$state, rep(2L, 20))
})
