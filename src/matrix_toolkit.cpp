// Reshaping and summation helpers, integer matrix powers, the matrix
// exponential and its integral.
#include "quorval.h"

namespace quorval {

arma::mat vectorize(arma::mat A, int byrow) {
  const arma::uword r = A.n_rows, c = A.n_cols;
  arma::mat out(r * c, 1);
  if (byrow != 0) {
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

namespace {

// Coefficients of the diagonal Pade approximants of degree 3, 5, 7, 9 and 13,
// and the largest 1-norm for which each keeps the backward error below the
// unit roundoff (Higham, SIAM J. Matrix Anal. Appl. 26, 2005).
const double pade3[] = {120.0, 60.0, 12.0, 1.0};
const double pade5[] = {30240.0, 15120.0, 3360.0, 420.0, 30.0, 1.0};
const double pade7[] = {17297280.0, 8648640.0, 1995840.0, 277200.0,
                        25200.0,    1512.0,    56.0,      1.0};
const double pade9[] = {17643225600.0, 8821612800.0, 2075673600.0, 302702400.0,
                        30270240.0,    2162160.0,    110880.0,     3960.0,
                        90.0,          1.0};
const double pade13[] = {64764752532480000.0,
                         32382376266240000.0,
                         7771770303897600.0,
                         1187353796428800.0,
                         129060195264000.0,
                         10559470521600.0,
                         670442572800.0,
                         33522128640.0,
                         1323241920.0,
                         40840800.0,
                         960960.0,
                         16380.0,
                         182.0,
                         1.0};
const double theta3 = 1.495585217958292e-2;
const double theta5 = 2.539398330063230e-1;
const double theta7 = 9.504178996162932e-1;
const double theta9 = 2.097847961257068e0;
const double theta13 = 5.371920351148152e0;

double norm1(const arma::mat& A) {
  double best = 0.0;
  for (arma::uword j = 0; j < A.n_cols; ++j) {
    const double* col = A.colptr(j);
    double s = 0.0;
    for (arma::uword i = 0; i < A.n_rows; ++i) s += std::fabs(col[i]);
    if (!(s <= best)) best = s;  // lets a NaN through
  }
  return best;
}

// Odd (U) and even (V) parts of the numerator of the degree-q approximant,
// for q in {3, 5, 7, 9}; r(A) = (V - U)^-1 (V + U).
void pade_low(const arma::mat& A, const double* b, int q, arma::mat& U, arma::mat& V) {
  const arma::uword n = A.n_rows;
  const arma::mat I = arma::eye(n, n);
  const arma::mat A2 = A * A;
  arma::mat Uacc = b[3] * A2 + b[1] * I;
  V = b[2] * A2 + b[0] * I;
  arma::mat Ap = A2;
  for (int k = 4; k <= q; k += 2) {
    Ap = Ap * A2;
    Uacc += b[k + 1] * Ap;
    V += b[k] * Ap;
  }
  U = A * Uacc;
}

void pade_13(const arma::mat& A, arma::mat& U, arma::mat& V) {
  const double* b = pade13;
  const arma::uword n = A.n_rows;
  const arma::mat I = arma::eye(n, n);
  const arma::mat A2 = A * A;
  const arma::mat A4 = A2 * A2;
  const arma::mat A6 = A2 * A4;
  const arma::mat W1 = b[13] * A6 + b[11] * A4 + b[9] * A2;
  U = A * (A6 * W1 + b[7] * A6 + b[5] * A4 + b[3] * A2 + b[1] * I);
  const arma::mat Z1 = b[12] * A6 + b[10] * A4 + b[8] * A2;
  V = A6 * Z1 + b[6] * A6 + b[4] * A4 + b[2] * A2 + b[0] * I;
}

}  // namespace

// Scaling and squaring: A = Qt / 2^s with ||A||_1 small enough for a Pade
// approximant of the chosen degree to be exact to working precision, then s
// squarings. Long gaps with fast rates need s well above what a fixed-degree
// rule with a coarse choice of s gives, so the degree and s follow the norm.
arma::mat matrixexp(arma::mat Q, double t) {
  if (!Q.is_square()) err::logic(err::expmat_square);
  Q *= t;
  if (!Q.is_finite()) err::runtime(err::expmat_illcond);
  const arma::uword n = Q.n_rows;
  if (n == 0) return Q;

  const double nrm = norm1(Q);
  if (!std::isfinite(nrm)) err::runtime(err::expmat_illcond);
  arma::mat U, V;
  int s = 0;
  if (nrm <= theta3) {
    pade_low(Q, pade3, 3, U, V);
  } else if (nrm <= theta5) {
    pade_low(Q, pade5, 5, U, V);
  } else if (nrm <= theta7) {
    pade_low(Q, pade7, 7, U, V);
  } else if (nrm <= theta9) {
    pade_low(Q, pade9, 9, U, V);
  } else {
    if (nrm > theta13) {
      int e = 0;
      // s = ceil(log2(nrm / theta13)), from the exact binary exponent.
      const double f = std::frexp(nrm / theta13, &e);
      s = (f == 0.5) ? e - 1 : e;
      if (s < 0) s = 0;
      Q = arma::mat(Q) * std::ldexp(1.0, -s);
    }
    pade_13(Q, U, V);
  }

  arma::mat D = V - U;
  arma::mat E = V + U;
  if (!D.is_finite() || !E.is_finite()) err::runtime(err::expmat_illcond);
  // (V - U) X = V + U by LU with partial pivoting; X overwrites E.
  arma::blas_int nn = static_cast<arma::blas_int>(n), nrhs = nn, info = 0;
  arma::podarray<arma::blas_int> ipiv(n);
  arma::lapack::gesv(&nn, &nrhs, D.memptr(), &nn, ipiv.memptr(), E.memptr(), &nn, &info);
  if (info != 0 || !E.is_finite()) err::runtime(err::expmat_illcond);
  for (int k = 0; k < s; ++k) E = E * E;
  return E;
}

// The exponential of t [[Q, E_ij], [0, Q]] holds the integral in its
// top-right block.
arma::mat matrixintegral(arma::mat Q, double t, int i, int j) {
  const arma::uword m = Q.n_cols;
  if (Q.n_rows < m) err::logic(err::elem_oob);
  arma::mat C(2 * m, 2 * m, arma::fill::zeros);
  C.submat(0, 0, arma::size(m, m)) = Q.rows(0, m - 1);
  C.submat(m, m, arma::size(m, m)) = Q.rows(0, m - 1);
  // The position is checked against the block matrix, not against Q.
  const long long row = i, col = static_cast<long long>(m) + j;
  if (row < 0 || col < 0 || row >= 2 * static_cast<long long>(m) ||
      col >= 2 * static_cast<long long>(m))
    err::logic(err::elem_oob);
  C.at(row, col) = 1.0;
  const arma::mat E = matrixexp(C, t);
  const double mm = static_cast<double>(m);
  return subsetmatrix(E, arma::vec({0.0, mm - 1.0}), arma::vec({mm, 2.0 * mm - 1.0}));
}

}  // namespace quorval
