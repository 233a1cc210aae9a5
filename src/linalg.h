// Small dense linear algebra on raw column-major storage, for the kernels'
// inner loops (a few states or components: no LAPACK call per factor). Each
// sum runs in a fixed order, so results depend on the input alone.
#ifndef QUORVAL_LINALG_H
#define QUORVAL_LINALG_H

#include <cmath>
#include <cstddef>

namespace quorval {
namespace linalg {

typedef std::size_t idx;

// Lower Cholesky factor of the n x n matrix A (leading dimension n) in place,
// from its lower triangle; the strict upper triangle is cleared. False when
// A is not positive definite.
inline bool cholesky_lower(double* A, idx n) {
  for (idx j = 0; j < n; ++j) {
    double s = A[j + j * n];
    for (idx k = 0; k < j; ++k) s -= A[j + k * n] * A[j + k * n];
    if (!(s > 0.0) || !std::isfinite(s)) return false;
    const double l = std::sqrt(s);
    A[j + j * n] = l;
    for (idx i = j + 1; i < n; ++i) {
      double t = A[i + j * n];
      for (idx k = 0; k < j; ++k) t -= A[i + k * n] * A[j + k * n];
      A[i + j * n] = t / l;
    }
    for (idx i = 0; i < j; ++i) A[i + j * n] = 0.0;
  }
  return true;
}

// Inverse of a lower-triangular L in place.
inline void invert_lower(double* L, idx n) {
  for (idx j = 0; j < n; ++j) {
    L[j + j * n] = 1.0 / L[j + j * n];
    for (idx i = j + 1; i < n; ++i) {
      double s = 0.0;
      for (idx k = j; k < i; ++k) s -= L[i + k * n] * L[k + j * n];
      L[i + j * n] = s / L[i + i * n];
    }
  }
}

// Solves L L' x = b in place, L from cholesky_lower().
inline void cholesky_solve(const double* L, double* b, idx n) {
  for (idx i = 0; i < n; ++i) {
    double v = b[i];
    for (idx l = 0; l < i; ++l) v -= L[i + l * n] * b[l];
    b[i] = v / L[i + i * n];
  }
  for (idx i = n; i-- > 0;) {
    double v = b[i];
    for (idx l = i + 1; l < n; ++l) v -= L[l + i * n] * b[l];
    b[i] = v / L[i + i * n];
  }
}

}  // namespace linalg
}  // namespace quorval

#endif
