#' Reshape a matrix into one long vector
#'
#' Lays the entries of `A` out one after another, column by column (as R
#' stores them) or row by row.
#'
#' @param A A numeric matrix.
#' @param byrow `FALSE` (default) to take the columns one after another,
#'   `TRUE` to take the rows one after another.
#' @return A numeric vector of length `nrow(A) * ncol(A)`.
#' @family matrix helpers
#' @export
#' @examples
#' A <- matrix(1:6, 2, byrow = TRUE)
#' flatten_matrix(A)
#' flatten_matrix(A, byrow = TRUE)
flatten_matrix <- function(A, byrow = FALSE) {
  check_matrix(A, "A", finite = FALSE)
  check_flag(byrow, "byrow")
  as_vec(.Call("quorval_vectorize", A, as.integer(byrow), PACKAGE = "quorval"))
}

#' Column and row sums
#'
#' The sums of the columns or rows of a matrix, each formed as a running sum
#' in order (top to bottom, left to right).
#'
#' @param A A numeric matrix.
#' @return A numeric vector: one sum per column (`col_sums()`) or per row
#'   (`row_sums()`).
#' @family matrix helpers
#' @export
#' @examples
#' A <- matrix(1:6, 2)
#' col_sums(A)
#' row_sums(A)
col_sums <- function(A) {
  check_matrix(A, "A", finite = FALSE)
  as_vec(.Call("quorval_colsum", A, PACKAGE = "quorval"))
}

#' @rdname col_sums
#' @export
row_sums <- function(A) {
  check_matrix(A, "A", finite = FALSE)
  as_vec(.Call("quorval_rowsum", A, PACKAGE = "quorval"))
}

check_range <- function(r, arg, extent) {
  what <- sprintf(
    "two whole numbers c(first, last) with 1 <= first, last <= %d and last >= first - 1",
    extent)
  if (!is_num(r) || length(r) != 2L || !all(is.finite(r)) || any(r != round(r)) ||
      r[1] < 1 || r[2] > extent || r[2] < r[1] - 1)
    stop_arg(arg, what)
}

#' Contiguous block of a matrix
#'
#' Cuts out rows `rows[1]` to `rows[2]` and columns `cols[1]` to `cols[2]`
#' (both inclusive). Indices are 1-based, as everywhere in R; the function
#' converts them for the compiled kernel, whose indices are 0-based. A last
#' index one below the first gives an empty block.
#'
#' @param A A numeric matrix.
#' @param rows,cols Two whole numbers each: the first and the last index.
#' @return The block as a matrix.
#' @family matrix helpers
#' @export
#' @examples
#' A <- matrix(1:9, 3)
#' submatrix(A, rows = c(2, 3), cols = c(1, 1))
submatrix <- function(A, rows, cols) {
  check_matrix(A, "A", finite = FALSE)
  check_range(rows, "rows", nrow(A))
  check_range(cols, "cols", ncol(A))
  .Call("quorval_subsetmatrix", A, as.double(rows) - 1, as.double(cols) - 1,
        PACKAGE = "quorval")
}

#' Frobenius inner product of two matrices
#'
#' The sum of the elementwise product of `A` and `B`, `sum(A * B)`.
#'
#' @param A,B Numeric matrices of the same dimensions.
#' @return A single number.
#' @family matrix helpers
#' @export
#' @examples
#' A <- matrix(1:4, 2)
#' frobenius_inner(A, A) # sum of squares
frobenius_inner <- function(A, B) {
  check_matrix(A, "A", finite = FALSE)
  check_matrix(B, "B", finite = FALSE)
  if (!identical(dim(A), dim(B)))
    stop_arg("B", sprintf("a matrix of the dimensions of 'A' (%d x %d)", nrow(A), ncol(A)))
  .Call("quorval_matrixsum", A, B, PACKAGE = "quorval")
}

#' Integer power of a square matrix
#'
#' `A` multiplied by itself `power - 1` times, for example the `power`-step
#' transition matrix of a Markov chain. Powers beyond `.Machine$integer.max`
#' are formed by repeated squaring; for a transition matrix every product is
#' then rescaled to rows summing to 1, so that they converge to the chain's
#' limit.
#'
#' @param A A square numeric matrix.
#' @param power A whole number of at least 1.
#' @return A matrix of the dimensions of `A`.
#' @family matrix helpers
#' @export
#' @examples
#' G <- matrix(c(0.9, 0.1, 0.2, 0.8), 2, byrow = TRUE)
#' matrix_power(G, 3)
#' matrix_power(G, 1e12)  # the stationary distribution in every row
matrix_power <- function(A, power) {
  check_square(A, "A")
  check_power(power)
  if (power > .Machine$integer.max) return(power_by_squaring(A, power))
  .Call("quorval_matrixpower", A, as.integer(power), PACKAGE = "quorval")
}

# A whole number of at least 1, of any size.
check_power <- function(power, arg = "power") {
  what <- "a whole number of at least 1"
  if (!is.numeric(power)) stop_arg(arg, what)
  check_scalar(power, arg, what)
  if (power != round(power) || power < 1) stop_arg(arg, what)
  invisible(power)
}

# A^power in O(log power) products, rows of a transition matrix kept on 1.
power_by_squaring <- function(A, power) {
  .Call("quorval_matrixpower_squaring", A, as.double(power), PACKAGE = "quorval")
}

#' Matrix exponential and its integral
#'
#' `matrix_exp()` is `exp(Q t)`, the transition matrix over an interval of
#' length `t` of a continuous-time Markov chain with rate matrix `Q`.
#' `matrix_exp_integral()` is the integral over `s` from 0 to `t` of
#' `exp(Q s) E exp(Q (t - s))`, where `E` is the matrix with a single 1 in row
#' `i` and column `j`, the quantity behind expected transition counts and
#' occupation times of a continuous-time chain. `i` and `j` are 1-based
#' state numbers (the compiled kernel's 0-based indices are formed here).
#'
#' For a rate matrix over a long interval (`||Q t||` above about 1.8e5) the
#' rows of `exp(Q t)` are rescaled to sum to 1 after every squaring, so that
#' they converge to the chain's limit at any `t` instead of drifting away.
#'
#' @param Q A square numeric matrix (usually a rate matrix).
#' @param t A finite number, the interval length.
#' @param i,j State numbers between 1 and `nrow(Q)`.
#' @return A matrix of the dimensions of `Q`.
#' @family matrix helpers
#' @export
#' @examples
#' Q <- matrix(c(-0.5, 0.5, 0.2, -0.2), 2, byrow = TRUE)
#' matrix_exp(Q, 2)
#' matrix_exp_integral(Q, 2, 1, 2)
matrix_exp <- function(Q, t = 1) {
  check_square(Q, "Q")
  check_scalar(t, "t")
  .Call("quorval_matrixexp", Q, as.double(t), PACKAGE = "quorval")
}

#' @rdname matrix_exp
#' @export
matrix_exp_integral <- function(Q, t, i, j) {
  check_square(Q, "Q")
  check_scalar(t, "t")
  check_state(i, "i", nrow(Q))
  check_state(j, "j", nrow(Q))
  .Call("quorval_matrixintegral", Q, as.double(t), as.integer(i) - 1L, as.integer(j) - 1L,
        PACKAGE = "quorval")
}
