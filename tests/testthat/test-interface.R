# The call frame: conversions, result shapes, error translation, registration.

test_that("registration holds exactly the three routines, with their counts", {
  info <- getDLLRegisteredRoutines("quorval")
  calls <- info$.Call
  expect_identical(names(calls), c("quorval_rmultinomial", "quorval_mvrnorm", "quorval_mvdnorm"))
  expect_identical(unname(vapply(calls, `[[`, 0L, "numParameters")), c(4L, 3L, 4L))
  expect_length(info$.C, 0)
  expect_length(info$.Fortran, 0)
  expect_length(info$.External, 0)
  expect_error(.Call("quorval_mvrnorm", 1L, 0, PACKAGE = "quorval"),
               "Incorrect number of arguments (2), expecting 3 for 'quorval_mvrnorm'",
               fixed = TRUE)
  # unregistered entry points are found by name
  expect_true(is.loaded("quorval_forwardbackward", PACKAGE = "quorval"))
})

test_that("scalars convert as R's coercions do", {
  A <- matrix(1:6, 2)
  # int: truncation toward zero (2.9 -> 2 -> power 2; -2.9 -> -2 -> A itself)
  S <- matrix(c(1, 2, 3, 4), 2)
  expect_equal(qv("matrixpower", S, 2.9), S %*% S)
  expect_equal(qv("matrixpower", S, -2.9), S)
  # bool: NA counts as true (log density)
  expect_equal(qv("mvdnorm", matrix(0.5), 0, matrix(1), NA), matrix(dnorm(0.5, log = TRUE)))
  expect_equal(qv("mvdnorm", matrix(0.5), 0, matrix(1), FALSE), matrix(dnorm(0.5)))
  # int from logical, complex and raw
  expect_equal(qv("vectorize", A, TRUE), matrix(c(1, 3, 5, 2, 4, 6)))
  expect_equal(qv("vectorize", A, 0i), matrix(c(1:6)))
  expect_equal(qv("vectorize", A, as.raw(1)), matrix(c(1, 3, 5, 2, 4, 6)))
  # long: truncation toward zero
  set.seed(3); a <- qv("mvnhmm_gen", 2.9, 1L, 1L, 1, matrix(1), list(0), list(matrix(1)))
  expect_identical(dim(a$series), c(2L, 1L))
})

test_that("vector results arrive as one-column matrices, also when empty", {
  expect_identical(dim(qv("colsum", matrix(1:6, 2))), c(3L, 1L))
  expect_identical(dim(qv("colsum", matrix(0, 3, 0))), c(0L, 1L))
  expect_identical(qv("matrixsum", diag(2), diag(2)), 2)
})

test_that("matrices: integer and logical accepted, plain vectors are not; vectors take matrices", {
  expect_equal(qv("rowsum", matrix(c(TRUE, FALSE, TRUE, TRUE), 2)), matrix(c(2, 1)))
  expect_equal(qv("rowsum", matrix(1:4, 2)), matrix(c(4, 6)))
  expect_plain_error(qv("rowsum", 1:4), "Not a matrix.")
  expect_plain_error(qv("rowsum", array(1, c(2, 2, 2))), "Not a matrix.")
  # a matrix where a vector is expected is read column by column
  expect_equal(qv("subsetmatrix", matrix(1:9, 3), matrix(c(1, 2), 1), cbind(0, 0)),
               matrix(c(2, 3)))
})

test_that("conversion failures carry Rcpp's texts and classes, without a console print", {
  cases <- list(
    list(quote(qv("vectorize", diag(2), integer(0))), "Expecting a single value: [extent=0]."),
    list(quote(qv("vectorize", diag(2), 1:2)), "Expecting a single value: [extent=2]."),
    list(quote(qv("vectorize", diag(2), "1")),
         "Not compatible with requested type: [type=character; target=integer]."),
    list(quote(qv("colsum", NULL)), "Not a matrix."),
    list(quote(qv("colsum", matrix(letters[1:4], 2))),
         "Not compatible with requested type: [type=character; target=double]."),
    list(quote(qv("subsetmatrix", diag(2), list(0, 1), c(0, 1))),
         "Not compatible with requested type: [type=list; target=double]."),
    list(quote(qv("getnodeprob_part2", matrix(1), matrix(1), 1:3, array(0, c(1, 1, 1)),
                  list(matrix(1)), 1L, 1L)),
         "Not compatible with requested type: [type=NULL; target=integer]."),
    list(quote(qv("getnodeprob_part2", matrix(1), matrix(1), matrix(1), array(0, c(1, 1, 1)),
                  list(matrix(1)), 1L, 1L)),
         "Error converting object to arma::Cube<T>:\nInput array must have exactly 3 dimensions.\n")
  )
  for (cs in cases) expect_plain_error(eval(cs[[1]]), cs[[2]])
  e <- tryCatch(qv("colsum", 1), error = identity)
  expect_identical(class(e), c("Rcpp::not_a_matrix", "C++Error", "error", "condition"))
  expect_named(unclass(e), c("message", "call", "cppstack"))
})

test_that("a list argument that is not a list goes through as.list()", {
  env <- list2env(list(a = 0))
  set.seed(1); a <- qv("mvnhmm_gen", 3L, 1L, 1L, 1, matrix(1), env, list(matrix(1)))
  set.seed(1); b <- qv("mvnhmm_gen", 3L, 1L, 1L, 1, matrix(1), list(0), list(matrix(1)))
  expect_identical(a, b)
  msg <- "Could not convert using R function: as.list."
  ptr <- getNativeSymbolInfo("quorval_colsum", "quorval")$address
  expect_plain_error(qv("mvnhmm_gen", 3L, 1L, 1L, 1, matrix(1), ptr, list(matrix(1))), msg)
  # a call is converted as a value, never evaluated
  hit <- FALSE
  trap <- bquote(assign("hit", TRUE, envir = .(environment())))
  try(qv("mvnhmm_gen", 1L, 1L, 1L, 1, matrix(1), trap, list(matrix(1))), silent = TRUE)
  expect_false(hit)
})

test_that("matrix-library failures: text, console print and class", {
  expect_matrix_error(qv("matrixsum", matrix(1, 2, 3), matrix(1, 3, 2)),
                      "element-wise multiplication: incompatible matrix dimensions: 2x3 and 3x2",
                      class = "std::logic_error")
  expect_matrix_error(qv("mvdnorm", matrix(1, 1, 2), c(0, 0), matrix(c(1, 0, 0, 0), 2), TRUE),
                      "chol(): decomposition failed", class = "std::runtime_error")
  e <- expect_matrix_error(qv("subsetmatrix", diag(3), c(0, 3), c(0, 0)),
                           "Mat::operator(): index out of bounds")
  expect_identical(class(e), c("std::logic_error", "C++Error", "error", "condition"))
})

test_that("kernels never modify the caller's objects", {
  A <- matrix(as.double(1:25), 5); A0 <- A
  Ai <- matrix(1:25, 5); Ai0 <- Ai
  for (x in list(A, Ai)) {
    qv("vectorize", x, 1L); qv("colsum", x); qv("matrixpower", x, 3L)
    qv("subsetmatrix", x, c(1, 3), c(0, 4))
  }
  cube <- array(as.double(1:24), c(2, 3, 4)); cube0 <- cube
  try(qv("getnodeprob_part2", matrix(0, 2, 2), matrix(0, 2, 3), cube, cube,
         list(diag(2)), 1L, 2L), silent = TRUE)
  expect_identical(A, A0); expect_identical(Ai, Ai0); expect_identical(cube, cube0)
})
