// Reshaping and summation helpers, integer matrix powers, the matrix
// exponential and its integral.
#include "quorval.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <vector>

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
    err::logic(
        err::dims("element-wise multiplication", A.n_rows, A.n_cols, B.n_rows, B.n_cols));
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
    // The cost grows with the power: let R users interrupt a huge one.
    if ((k & 0xFFFF) == 0) check_interrupt();
    if (result.n_cols != A.n_rows)
      err::logic(err::dims("matrix multiplication", result.n_rows, result.n_cols,
                           A.n_rows, A.n_cols));
    result = result * A;
  }
  return result;
}

namespace {

// Whether A is a transition matrix up to the rounding of its row sums.
bool is_stochastic(const arma::mat& A) {
  const arma::uword n = A.n_rows;
  const double tol = 4.0 * double(n) * std::numeric_limits<double>::epsilon();
  for (arma::uword i = 0; i < n; ++i) {
    double sum = 0.0;
    for (arma::uword j = 0; j < n; ++j) {
      const double a = A.at(i, j);
      if (!(a >= 0.0)) return false;
      sum += a;
    }
    if (!(std::fabs(sum - 1.0) <= tol)) return false;
  }
  return true;
}

void rows_to_one(arma::mat& P) {
  const arma::uword n = P.n_rows;
  for (arma::uword i = 0; i < n; ++i) {
    const double sum = arma::accu(P.row(i));
    if (sum > 0.0) P.row(i) /= sum;
  }
}

}  // namespace

// A^power by binary powering, for powers of any size (a whole double). The
// row sums of a transition matrix drift by an ulp per product and the drift
// doubles with every squaring, so products of a transition matrix are put
// back on rows summing to 1; long horizons then converge to the chain's
// limit instead of to 0 or infinity.
arma::mat matrixpower_squaring(arma::mat A, double power) {
  if (!A.is_square())
    err::logic(
        err::dims("matrix multiplication", A.n_rows, A.n_cols, A.n_rows, A.n_cols));
  if (!(power >= 1.0) || power != std::floor(power) || !std::isfinite(power))
    err::user(err::power_whole);
  const bool stochastic = is_stochastic(A);
  arma::mat result;
  bool started = false;
  arma::mat sq = A;
  for (double p = power; p >= 1.0; p = std::floor(p / 2.0)) {
    check_interrupt();
    if (std::fmod(p, 2.0) == 1.0) {
      if (started) {
        result = result * sq;
        if (stochastic) rows_to_one(result);
      } else {
        result = sq;
        started = true;
      }
    }
    if (p < 2.0) break;
    arma::mat next = sq * sq;
    if (stochastic) {
      rows_to_one(next);
      // From a fixed point on, every later factor is that same matrix, and
      // a transition matrix times the limit is the limit.
      if (std::equal(next.begin(), next.end(), sq.begin())) {
        if (std::floor(p / 2.0) >= 1.0) {
          result = started ? arma::mat(result * sq) : sq;
          rows_to_one(result);
        }
        break;
      }
    }
    sq = std::move(next);
  }
  return result;
}

namespace {

// Diagonal Pade approximants r_q = (V - U)^-1 (V + U) of degree q in
// {3, 5, 7, 9, 13}: coefficients b_0..b_q (exact in long double), and the
// largest 1-norm for which r_q has a backward error below the double unit
// roundoff (Higham, SIAM J. Matrix Anal. Appl. 26, 2005).
const long double pade_b[5][14] = {
    {120.0L, 60.0L, 12.0L, 1.0L},
    {30240.0L, 15120.0L, 3360.0L, 420.0L, 30.0L, 1.0L},
    {17297280.0L, 8648640.0L, 1995840.0L, 277200.0L, 25200.0L, 1512.0L, 56.0L, 1.0L},
    {17643225600.0L, 8821612800.0L, 2075673600.0L, 302702400.0L, 30270240.0L, 2162160.0L,
     110880.0L, 3960.0L, 90.0L, 1.0L},
    {64764752532480000.0L, 32382376266240000.0L, 7771770303897600.0L, 1187353796428800.0L,
     129060195264000.0L, 10559470521600.0L, 670442572800.0L, 33522128640.0L,
     1323241920.0L, 40840800.0L, 960960.0L, 16380.0L, 182.0L, 1.0L}};
const int pade_q[5] = {3, 5, 7, 9, 13};
const double pade_theta[5] = {1.495585217958292e-2, 2.539398330063230e-1,
                              9.504178996162932e-1, 2.097847961257068e0,
                              5.371920351148152e0};

// Up to this order the exponential runs in long double. Every squaring can
// double the rounding error, and a long gap with fast rates needs 15 or more
// of them, so in double the result drifts by about 1e-16 ||Qt||; the wider
// format keeps it at the last bit of the double result (where long double is
// no wider than double, this is the double algorithm again). Above this order
// the cubic cost favours BLAS in double.
const arma::uword extended_max_order = 16;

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

// Degree index into the tables and the number of halvings s for a matrix of
// 1-norm nrm. With degree 13 one halving more than the double criterion asks
// for pushes the truncation error (which scales like 2^-27 per halving) below
// what the extended squaring phase resolves.
int choose_degree(double nrm, bool extended, int& s) {
  s = 0;
  for (int d = 0; d < 4; ++d)
    if (nrm <= pade_theta[d]) return d;
  if (nrm > pade_theta[4]) {
    int e = 0;
    // s = ceil(log2(nrm / theta13)), from the exact binary exponent.
    const double f = std::frexp(nrm / pade_theta[4], &e);
    s = (f == 0.5) ? e - 1 : e;
  }
  if (extended) ++s;
  return 4;
}

// ---- long double kernel on n x n column-major blocks ----------------------

typedef long double xreal;

// C = A B. Two rows by two columns at a time: four independent sums keep the
// floating-point unit busy; each entry is still summed over l in order.
void xmul(const xreal* A, const xreal* B, xreal* C, arma::uword n) {
  arma::uword j = 0;
  for (; j + 1 < n; j += 2) {
    const xreal* b0 = B + j * n;
    const xreal* b1 = b0 + n;
    arma::uword i = 0;
    for (; i + 1 < n; i += 2) {
      xreal s00 = 0.0L, s10 = 0.0L, s01 = 0.0L, s11 = 0.0L;
      for (arma::uword l = 0; l < n; ++l) {
        const xreal a0 = A[i + l * n], a1 = A[i + 1 + l * n];
        s00 += a0 * b0[l];
        s10 += a1 * b0[l];
        s01 += a0 * b1[l];
        s11 += a1 * b1[l];
      }
      C[i + j * n] = s00;
      C[i + 1 + j * n] = s10;
      C[i + (j + 1) * n] = s01;
      C[i + 1 + (j + 1) * n] = s11;
    }
    if (i < n) {
      xreal s0 = 0.0L, s1 = 0.0L;
      for (arma::uword l = 0; l < n; ++l) {
        s0 += A[i + l * n] * b0[l];
        s1 += A[i + l * n] * b1[l];
      }
      C[i + j * n] = s0;
      C[i + (j + 1) * n] = s1;
    }
  }
  if (j < n)
    for (arma::uword i = 0; i < n; ++i) {
      xreal s = 0.0L;
      for (arma::uword l = 0; l < n; ++l) s += A[i + l * n] * B[l + j * n];
      C[i + j * n] = s;
    }
}

// Solves D X = E in place of E by Gaussian elimination with partial pivoting;
// false on an exactly singular D.
bool xsolve(xreal* D, xreal* E, arma::uword n) {
  for (arma::uword k = 0; k < n; ++k) {
    arma::uword p = k;
    xreal best = std::fabs(D[k + k * n]);
    for (arma::uword i = k + 1; i < n; ++i)
      if (std::fabs(D[i + k * n]) > best) {
        best = std::fabs(D[i + k * n]);
        p = i;
      }
    if (!(best > 0.0L)) return false;
    if (p != k)
      for (arma::uword j = 0; j < n; ++j) {
        std::swap(D[k + j * n], D[p + j * n]);
        std::swap(E[k + j * n], E[p + j * n]);
      }
    const xreal piv = D[k + k * n];
    for (arma::uword i = k + 1; i < n; ++i) {
      const xreal f = D[i + k * n] / piv;
      if (f == 0.0L) continue;
      for (arma::uword j = k + 1; j < n; ++j) D[i + j * n] -= f * D[k + j * n];
      for (arma::uword j = 0; j < n; ++j) E[i + j * n] -= f * E[k + j * n];
    }
  }
  for (arma::uword j = 0; j < n; ++j)
    for (arma::uword k = n; k-- > 0;) {
      xreal v = E[k + j * n];
      for (arma::uword l = k + 1; l < n; ++l) v -= D[k + l * n] * E[l + j * n];
      E[k + j * n] = v / D[k + k * n];
    }
  return true;
}

bool all_finite(const xreal* x, arma::uword len) {
  for (arma::uword k = 0; k < len; ++k)
    if (!std::isfinite(x[k])) return false;
  return true;
}

// Each squaring doubles the drift of the row sums of exp(A) away from 1, so
// past this many squarings (||Qt||_1 above about 1.8e5) a long interval loses
// digits, and far enough out all of them. Up to here the plain algorithm is
// exact to a few ulps and stays as it is.
const int plain_squarings = 16;

// Whether Qt is a rate matrix up to the rounding of its row sums: then
// exp(Qt) is a transition matrix, and its rows can be put back on the
// simplex after every squaring.
bool is_generator(const arma::mat& Qt) {
  const arma::uword n = Qt.n_rows;
  const double tol = 4.0 * double(n) * std::numeric_limits<double>::epsilon();
  for (arma::uword i = 0; i < n; ++i) {
    double sum = 0.0, mag = 0.0;
    for (arma::uword j = 0; j < n; ++j) {
      const double q = Qt.at(i, j);
      if (i != j && !(q >= 0.0)) return false;
      sum += q;
      mag += std::fabs(q);
    }
    if (!(std::fabs(sum) <= tol * mag)) return false;
  }
  return true;
}

// Negative rounding residue to 0, then each row divided by its sum.
template <typename real>
void to_simplex(real* P, arma::uword n) {
  for (arma::uword i = 0; i < n; ++i) {
    real sum = 0;
    for (arma::uword j = 0; j < n; ++j) {
      real& v = P[i + j * n];
      if (v < 0) v = 0;
      sum += v;
    }
    if (sum > 0)
      for (arma::uword j = 0; j < n; ++j) P[i + j * n] /= sum;
  }
}

arma::mat expm_extended(const arma::mat& Qt, int d, int s, bool stochastic) {
  const arma::uword n = Qt.n_rows, nn = n * n;
  // A, A^2, A^4, A^6, A^8, U, V, scratch.
  std::vector<xreal> work(8 * nn);
  xreal *A = &work[0], *A2 = A + nn, *A4 = A2 + nn, *A6 = A4 + nn, *A8 = A6 + nn,
        *U = A8 + nn, *V = U + nn, *T = V + nn;
  const double* q = Qt.memptr();
  for (arma::uword k = 0; k < nn; ++k) A[k] = std::ldexp(static_cast<xreal>(q[k]), -s);
  const xreal* b = pade_b[d];
  const int deg = pade_q[d];
  xmul(A, A, A2, n);
  if (deg >= 5) xmul(A2, A2, A4, n);
  if (deg >= 7) xmul(A2, A4, A6, n);
  if (deg == 9) xmul(A4, A4, A8, n);
  const xreal* pw[5] = {nullptr, A2, A4, A6, A8};
  if (deg <= 9) {
    // T = sum of b_{2k+1} A^{2k}, V = sum of b_{2k} A^{2k}, U = A T.
    for (arma::uword k = 0; k < nn; ++k) {
      T[k] = 0.0L;
      V[k] = 0.0L;
      for (int p = 1; 2 * p <= deg; ++p) {
        T[k] += b[2 * p + 1] * pw[p][k];
        V[k] += b[2 * p] * pw[p][k];
      }
    }
    for (arma::uword i = 0; i < n; ++i) {
      T[i + i * n] += b[1];
      V[i + i * n] += b[0];
    }
    xmul(A, T, U, n);
  } else {
    // U = A (A6 (b13 A6 + b11 A4 + b9 A2) + b7 A6 + b5 A4 + b3 A2 + b1 I),
    // V = A6 (b12 A6 + b10 A4 + b8 A2) + b6 A6 + b4 A4 + b2 A2 + b0 I.
    for (arma::uword k = 0; k < nn; ++k)
      T[k] = b[13] * A6[k] + b[11] * A4[k] + b[9] * A2[k];
    xmul(A6, T, U, n);
    for (arma::uword k = 0; k < nn; ++k)
      U[k] += b[7] * A6[k] + b[5] * A4[k] + b[3] * A2[k];
    for (arma::uword i = 0; i < n; ++i) U[i + i * n] += b[1];
    std::copy(U, U + nn, T);
    xmul(A, T, U, n);
    for (arma::uword k = 0; k < nn; ++k)
      T[k] = b[12] * A6[k] + b[10] * A4[k] + b[8] * A2[k];
    xmul(A6, T, V, n);
    for (arma::uword k = 0; k < nn; ++k)
      V[k] += b[6] * A6[k] + b[4] * A4[k] + b[2] * A2[k];
    for (arma::uword i = 0; i < n; ++i) V[i + i * n] += b[0];
  }
  // D = V - U (into A), E = V + U (into T), then E = D^-1 E.
  for (arma::uword k = 0; k < nn; ++k) {
    A[k] = V[k] - U[k];
    T[k] = V[k] + U[k];
  }
  if (!all_finite(A, nn) || !all_finite(T, nn) || !xsolve(A, T, n) || !all_finite(T, nn))
    err::runtime(err::expmat_illcond);
  xreal *cur = T, *next = U;
  if (stochastic) to_simplex(cur, n);
  for (int k = 0; k < s; ++k) {
    xmul(cur, cur, next, n);
    if (stochastic) {
      to_simplex(next, n);
      // A fixed point stays one: the remaining squarings change nothing.
      if (std::equal(next, next + nn, cur)) break;
    }
    std::swap(cur, next);
  }
  arma::mat out(n, n);
  double* o = out.memptr();
  for (arma::uword k = 0; k < nn; ++k) o[k] = static_cast<double>(cur[k]);
  return out;
}

// ---- double kernel (BLAS products, LAPACK solve) for large orders ---------

arma::mat expm_double(arma::mat A, int d, int s, bool stochastic) {
  const arma::uword n = A.n_rows;
  if (s > 0) A *= std::ldexp(1.0, -s);
  double b[14];
  const int deg = pade_q[d];
  for (int k = 0; k <= deg; ++k) b[k] = static_cast<double>(pade_b[d][k]);
  const arma::mat I = arma::eye(n, n);
  const arma::mat A2 = A * A;
  arma::mat U, V;
  if (deg <= 9) {
    arma::mat T = b[3] * A2 + b[1] * I;
    V = b[2] * A2 + b[0] * I;
    arma::mat Ap = A2;
    for (int k = 4; k <= deg; k += 2) {
      Ap = Ap * A2;
      T += b[k + 1] * Ap;
      V += b[k] * Ap;
    }
    U = A * T;
  } else {
    const arma::mat A4 = A2 * A2;
    const arma::mat A6 = A2 * A4;
    const arma::mat W = b[13] * A6 + b[11] * A4 + b[9] * A2;
    U = A * (A6 * W + b[7] * A6 + b[5] * A4 + b[3] * A2 + b[1] * I);
    const arma::mat Z = b[12] * A6 + b[10] * A4 + b[8] * A2;
    V = A6 * Z + b[6] * A6 + b[4] * A4 + b[2] * A2 + b[0] * I;
  }
  arma::mat D = V - U;
  arma::mat E = V + U;
  if (!D.is_finite() || !E.is_finite()) err::runtime(err::expmat_illcond);
  // LU with partial pivoting; the solution overwrites E.
  arma::blas_int nn = static_cast<arma::blas_int>(n), nrhs = nn, info = 0;
  arma::podarray<arma::blas_int> ipiv(n);
  arma::lapack::gesv(&nn, &nrhs, D.memptr(), &nn, ipiv.memptr(), E.memptr(), &nn, &info);
  if (info != 0 || !E.is_finite()) err::runtime(err::expmat_illcond);
  if (stochastic) to_simplex(E.memptr(), n);
  for (int k = 0; k < s; ++k) {
    arma::mat next = E * E;
    if (stochastic) {
      to_simplex(next.memptr(), n);
      if (std::equal(next.begin(), next.end(), E.begin())) break;
    }
    E = std::move(next);
  }
  return E;
}

}  // namespace

// Scaling and squaring: A = Qt / 2^s with ||A||_1 small enough for a Pade
// approximant of the chosen degree to be exact to working precision, then s
// squarings. s follows the norm, however large: long gaps with fast rates
// need many squarings, and a fixed rule with a coarse s loses them.
arma::mat matrixexp(arma::mat Q, double t) {
  if (!Q.is_square()) err::logic(err::expmat_square);
  Q *= t;
  // Also for a diagonal Q, whose exponential would otherwise carry the
  // non-finite entry through silently.
  if (!Q.is_finite()) err::runtime(err::expmat_illcond);
  if (Q.n_rows == 0) return Q;
  const double nrm = norm1(Q);
  if (!std::isfinite(nrm)) err::runtime(err::expmat_illcond);
  const bool extended = Q.n_rows <= extended_max_order;
  int s = 0;
  const int d = choose_degree(nrm, extended, s);
  const bool stochastic = s > plain_squarings && is_generator(Q);
  return extended ? expm_extended(Q, d, s, stochastic) : expm_double(Q, d, s, stochastic);
}

// The exponential of t [[Q, E_ij], [0, Q]] holds the integral in its
// top-right block.
arma::mat matrixintegral(arma::mat Q, double t, int i, int j) {
  const arma::uword m = Q.n_cols;
  if (Q.n_rows < m) err::logic(err::elem_oob);
  arma::mat C(2 * m, 2 * m, arma::fill::zeros);
  for (arma::uword c = 0; c < m; ++c)
    for (arma::uword r = 0; r < m; ++r) C.at(r, c) = C.at(m + r, m + c) = Q.at(r, c);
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
