// Reshaping and summation helpers, integer matrix powers, the matrix
// exponential and its integral.
#include "quorval.h"

namespace quorval {

arma::mat vectorize(arma::mat A, int byrow) {
  const arma::uword r = A.n_rows, c = A.n_cols;
  arma::mat out(r * c, 1);
  if (byrow != 0 && c > 0) {
    for (arma::uword i = 0; i < r; ++i)
      for (arma::uword j = 0; j < c; ++j) out[i * c + j] = A.at(i, j);
  } else {
    std::copy(A.begin(), A.end(), out.begin());
  }
  return out;
}

// Each column is summed from the top row down, as a running double sum.
arma::vec colsum(arma::mat A) {
  arma::vec out(A.n_cols, arma::fill::zeros);
  // colptr() of a matrix without rows binds a reference to its null storage.
  if (A.n_rows == 0) return out;
  for (arma::uword j = 0; j < A.n_cols; ++j) {
    const double* col = A.colptr(j);
    double s = 0.0;
    for (arma::uword i = 0; i < A.n_rows; ++i) s += col[i];
    out[j] = s;
  }
  return out;
}

// Each row is summed from the left column rightwards.
arma::vec rowsum(arma::mat A) {
  arma::vec out(A.n_rows, arma::fill::zeros);
  if (A.n_rows == 0) return out;
  for (arma::uword j = 0; j < A.n_cols; ++j) {
    const double* col = A.colptr(j);
    for (arma::uword i = 0; i < A.n_rows; ++i) out[i] += col[i];
  }
  return out;
}

namespace {

// Size of the block [first, last] and the truncated source index of its first
// element; both bounds are read before anything else is computed.
struct block_range {
  double first;
  int size;
};

block_range read_range(const arma::vec& v) {
  if (v.n_elem < 2) err::logic(err::elem_oob);
  return {v[0], trunc_int(v[1] - v[0] + 1.0)};
}

// The source index of result index i is trunc(i + first); it grows with i, so
// checking the first and last element decides whether any falls outside.
bool range_inside(const block_range& r, arma::uword extent) {
  if (r.size == 0) return true;
  const int lo = trunc_int(0.0 + r.first);
  const int hi = trunc_int(double(r.size - 1) + r.first);
  return lo >= 0 && hi >= 0 && arma::uword(lo) < extent && arma::uword(hi) < extent;
}

}  // namespace

arma::mat subsetmatrix(arma::mat A, arma::vec rows, arma::vec cols) {
  const block_range rr = read_range(rows);
  const block_range cr = read_range(cols);
  if (rr.size < 0 || cr.size < 0) err::user(err::subset_negative);
  if (rr.size > 0 && cr.size > 0 &&
      (!range_inside(rr, A.n_rows) || !range_inside(cr, A.n_cols)))
    err::logic(err::elem_oob);
  arma::mat out(rr.size, cr.size);
  for (int j = 0; j < cr.size; ++j) {
    const arma::uword sj = trunc_int(double(j) + cr.first);
    for (int i = 0; i < rr.size; ++i)
      out.at(i, j) = A.at(trunc_int(double(i) + rr.first), sj);
  }
  return out;
}

double matrixsum(arma::mat A, arma::mat B) {
  if (A.n_cols != B.n_cols || A.n_rows != B.n_rows)
    err::logic(err::dims("element-wise multiplication", A.n_rows, A.n_cols, B.n_rows,
                         B.n_cols));
  // Row by row, left to right, into one running sum.
  double s = 0.0;
  for (arma::uword i = 0; i < A.n_rows; ++i)
    for (arma::uword j = 0; j < A.n_cols; ++j) s += A.at(i, j) * B.at(i, j);
  return s;
}

// power - 1 successive products (result * A), not repeated squaring: callers
// rely on the rounding of this exact sequence.
arma::mat matrixpower(arma::mat A, int power) {
  arma::mat result = A;
  if (power <= 1) return result;
  for (int k = 1; k < power; ++k) {
    if (result.n_cols != A.n_rows)
      err::logic(err::dims("matrix multiplication", result.n_rows, result.n_cols,
                           A.n_rows, A.n_cols));
    result = result * A;
  }
  return result;
}

// TODO(continuous time): scaling and squaring around the Pade approximation.
arma::mat matrixexp(arma::mat Q, double t) {
  (void)Q;
  (void)t;
  Rcpp::stop("matrixexp() is not built yet");
}

arma::mat matrixintegral(arma::mat Q, double t, int i, int j) {
  (void)Q;
  (void)t;
  (void)i;
  (void)j;
  Rcpp::stop("matrixintegral() is not built yet");
}

}  // namespace quorval
