# Calls entry point quorval_<name> the way R code of the package does.
qv <- function(name, ...) .Call(paste0("quorval_", name), ..., PACKAGE = "quorval")

# Runs expr, returning the error it raises (NULL if none) and what it wrote on
# R's error console.
capture_error <- function(expr) {
  err <- NULL
  console <- capture.output(
    err <- tryCatch({ force(expr); NULL }, error = function(e) e),
    type = "message")
  testthat::expect_false(is.null(err), label = "an error was raised")
  list(err = err, console = console)
}

# A matrix-library failure: the exact message, as an R error of the given
# class, after an empty line and "error: <message>" on R's error console.
expect_matrix_error <- function(expr, message, class = NULL) {
  got <- capture_error(expr)
  if (is.null(got$err)) return(invisible())
  testthat::expect_identical(conditionMessage(got$err), message)
  testthat::expect_identical(tail(got$console, 2), c("", paste0("error: ", message)))
  if (!is.null(class)) testthat::expect_s3_class(got$err, class)
  invisible(got$err)
}

# An error raised by the argument conversion or the package's own checks:
# exact message and nothing on the error console.
expect_plain_error <- function(expr, message) {
  got <- capture_error(expr)
  if (is.null(got$err)) return(invisible())
  testthat::expect_identical(conditionMessage(got$err), message)
  testthat::expect_identical(got$console, character(0))
  invisible(got$err)
}

# A semi-Markov fit as a Markov model on its expanded states: a reference
# for the methods of the semi-Markov chain.
expanded_fit <- function(object) {
  ch <- quorval:::expand_chain(object, object$aggsize)
  block <- rep(seq_len(object$m), object$aggsize)
  structure(list(delta = ch$delta, gamma = ch$gamma, mu = object$mu[block],
                 sigma = object$sigma[block],
                 coef = if (!is.null(object$coef)) object$coef[block],
                 m = length(block), y = object$y, x = object$x, ntimes = object$ntimes,
                 nobs = object$nobs, block = block),
            class = "mvnhmm")
}
