# Argument checks of the R functions. Each failure names the argument and says
# what was expected, so the compiled kernels only ever see well-formed input.

stop_arg <- function(arg, what) qv_stop("arg_must_be", arg, what)

# all(is.finite(x)) without the logical copy of x, which a fit of 10^7 rows
# would carry in its peak memory.
all_finite <- function(x) {
  length(x) == 0L || (!anyNA(x) && is.finite(min(x)) && is.finite(max(x)))
}

is_num <- function(x) (is.numeric(x) || is.logical(x)) && !is.object(x)

check_matrix <- function(x, arg, finite = TRUE) {
  if (!is.matrix(x) || !is_num(x) || (finite && !all_finite(x)))
    stop_arg(arg, if (finite) "a numeric matrix with finite entries" else "a numeric matrix")
  invisible(x)
}

check_square <- function(x, arg, m = NULL) {
  check_matrix(x, arg)
  if (nrow(x) != ncol(x) || (!is.null(m) && nrow(x) != m))
    stop_arg(arg, if (is.null(m)) "a square matrix" else sprintf("a %d x %d matrix", m, m))
  invisible(x)
}

check_scalar <- function(x, arg, what = "a finite number") {
  if (!is_num(x) || length(x) != 1L || !is.finite(x)) stop_arg(arg, what)
  invisible(x)
}

check_whole <- function(x, arg, min = 0) {
  what <- sprintf("a whole number of at least %s", format(min))
  check_scalar(x, arg, what)
  if (x != round(x) || x < min || x > .Machine$integer.max) stop_arg(arg, what)
  invisible(x)
}

check_flag <- function(x, arg) {
  if (!is.logical(x) || length(x) != 1L || is.na(x)) stop_arg(arg, "TRUE or FALSE")
  invisible(x)
}

check_vector <- function(x, arg, len = NULL) {
  if (!is_num(x) || (!is.null(dim(x)) && length(dim(x)) > 2L) || !all(is.finite(x)) ||
      (!is.null(len) && length(x) != len))
    stop_arg(arg, if (is.null(len)) "a numeric vector with finite entries" else
      sprintf("a numeric vector of length %d with finite entries", len))
  invisible(x)
}

# Probabilities must be non-negative and add up to 1 up to rounding.
prob_tol <- 1e-8

check_prob <- function(x, arg, len) {
  what <- sprintf("a probability vector of length %d (non-negative, summing to 1)", len)
  if (!is_num(x) || length(x) != len || !all(is.finite(x)) || any(x < 0) ||
      abs(sum(x) - 1) > prob_tol)
    stop_arg(arg, what)
  invisible(x)
}

check_transition <- function(x, arg, m) {
  what <- sprintf("a %d x %d transition matrix (non-negative rows summing to 1)", m, m)
  if (!is.matrix(x) || !is_num(x) || nrow(x) != m || ncol(x) != m || !all(is.finite(x)) ||
      any(x < 0) || any(abs(rowSums(x) - 1) > prob_tol))
    stop_arg(arg, what)
  invisible(x)
}

check_rate <- function(x, arg, m) {
  what <- sprintf(
    "a %d x %d rate matrix (non-negative off the diagonal, rows summing to 0)", m, m)
  if (!is.matrix(x) || !is_num(x) || nrow(x) != m || ncol(x) != m || !all(is.finite(x)) ||
      any(x[row(x) != col(x)] < 0) ||
      any(abs(rowSums(x)) > prob_tol * max(1, abs(diag(x)))))
    stop_arg(arg, what)
  invisible(x)
}

# Only the upper triangle reaches the kernels; a covariance that is not
# symmetric is a mistake, not a shortcut.
check_cov <- function(x, arg, d) {
  what <- sprintf("a symmetric positive definite %d x %d matrix", d, d)
  if (!is.matrix(x) || !is_num(x) || nrow(x) != d || ncol(x) != d || !all(is.finite(x)) ||
      !isSymmetric(unname(x), tol = 1e-10) ||
      inherits(try(chol(x), silent = TRUE), "try-error"))
    stop_arg(arg, what)
  invisible(x)
}

check_state_list <- function(x, arg, m) {
  if (!is.list(x) || length(x) != m)
    stop_arg(arg, sprintf("a list with one element per state (%d)", m))
  invisible(x)
}

check_means <- function(mu, arg, m, d) {
  check_state_list(mu, arg, m)
  for (j in seq_len(m))
    check_vector(mu[[j]], sprintf("%s[[%d]]", arg, j), d)
  invisible(mu)
}

check_covs <- function(sigma, arg, m, d) {
  check_state_list(sigma, arg, m)
  for (j in seq_len(m)) check_cov(sigma[[j]], sprintf("%s[[%d]]", arg, j), d)
  invisible(sigma)
}

# Series lengths of stacked series: whole numbers >= 1 adding up to the rows.
check_ntimes <- function(ntimes, rows, arg = "ntimes") {
  if (!is_num(ntimes) || length(ntimes) < 1L || !all(is.finite(ntimes)) ||
      any(ntimes < 1) || any(ntimes != round(ntimes)))
    stop_arg(arg, "a vector of whole numbers of at least 1 (the series lengths)")
  if (sum(ntimes) != rows)
    stop(sprintf("'%s' must add up to the number of time points (%d), not %s",
                 arg, rows, format(sum(ntimes))), call. = FALSE)
  invisible(ntimes)
}

check_T <- function(T, ntimes) {
  check_scalar(T, "T", "a single number")
  if (T != sum(ntimes))
    stop(sprintf("'T' must equal sum(ntimes) (%s), not %s",
                 format(sum(ntimes)), format(T)), call. = FALSE)
  invisible(T)
}

check_nodeprob <- function(nodeprob) {
  check_matrix(nodeprob, "nodeprob")
  if (ncol(nodeprob) < 1L || nrow(nodeprob) < 1L || any(nodeprob < 0))
    stop_arg("nodeprob",
             "a matrix of non-negative densities with one row per time point and one column per state")
  invisible(nodeprob)
}

check_times <- function(times, rows) {
  if (!is_num(times) || length(times) != rows || !all(is.finite(times)))
    stop_arg("times", sprintf("a numeric vector of %d finite observation times", rows))
  invisible(times)
}

# Observations as a matrix: a plain vector is one univariate series.
as_obs <- function(y, arg = "y") {
  if (is.data.frame(y)) y <- as.matrix(y)
  if (is_num(y) && is.null(dim(y))) y <- matrix(y, ncol = 1L)
  check_matrix(y, arg)
  # storage.mode<- on a double matrix would return an ALTREP wrapper whose
  # first use from C copies all of it.
  if (!is.double(y)) storage.mode(y) <- "double"
  y
}

# Kernel vectors arrive as n x 1 matrices; R users get plain vectors.
as_vec <- function(x) as.vector(x)

check_state <- function(i, arg, m) {
  if (!is_num(i) || length(i) != 1L || !is.finite(i) || i != round(i) || i < 1 || i > m)
    stop_arg(arg, sprintf("a state number between 1 and %d", m))
  invisible(i)
}

# Checks shared by the EM fitters; returns the covariate matrix (or NULL).
check_em_args <- function(x, T, nstart, tol, maxit, verbose) {
  if (!is.null(x)) {
    x <- as_obs(x, "x")
    if (nrow(x) != T) stop_arg("x", sprintf("a matrix with %d rows, one per time point", T))
  }
  check_whole(nstart, "nstart", 0)
  if (!is_num(tol) || length(tol) != 1L || !is.finite(tol) || tol <= 0)
    stop_arg("tol", "a positive number")
  check_whole(maxit, "maxit", 1)
  check_flag(verbose, "verbose")
  x
}
