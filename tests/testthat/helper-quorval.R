# Calls entry point quorval_<name> the way R code of the package does.
qv <- function(name, ...) .Call(paste0("quorval_", name), ..., PACKAGE = "quorval")

# A matrix-library failure: the exact message, as an R error of the given
# class, after an empty line and "error: <message>" on R's error console.
expect_matrix_error <- function(expr, message, class = NULL) {
  err <- NULL
  console <- capture.output(
    err <- tryCatch({ force(expr); NULL }, error = function(e) e),
    type = "message")
  testthat::expect_false(is.null(err), label = "an error was raised")
  if (is.null(err)) return(invisible())
  testthat::expect_identical(conditionMessage(err), message)
  testthat::expect_identical(tail(console, 2), c("", paste0("error: ", message)))
  if (!is.null(class)) testthat::expect_s3_class(err, class)
  invisible(err)
}

# An error raised by the argument conversion or the package's own checks:
# exact message and nothing on the error console.
expect_plain_error <- function(expr, message) {
  err <- NULL
  console <- capture.output(
    err <- tryCatch({ force(expr); NULL }, error = function(e) e),
    type = "message")
  testthat::expect_false(is.null(err), label = "an error was raised")
  if (is.null(err)) return(invisible())
  testthat::expect_identical(conditionMessage(err), message)
  testthat::expect_identical(console, character(0))
  invisible(err)
}
