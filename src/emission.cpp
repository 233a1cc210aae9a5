// Node probabilities of multivariate normal states: entry (t, j) is the density
// of observation t under state j.
//
// Every state is read and factorised once, when it is first needed. Which
// failure is reported is still the one of the first failing cell in the order
// t outer, j inner: apart from a missing covariate row, all checks depend on
// the state alone, so validating every state at t = 0 and then looking for the
// first missing row meets the failures in that order.
//
// The densities are then computed in blocks of rows: one block of every
// observation column is evaluated under all states while it is in cache, and
// the inner loops run over a fixed number of rows so that they vectorise.
#include "quorval.h"

#include <cmath>
#include <vector>

namespace quorval {

namespace {

// size_t, so that offsets such as k * block are not formed in the 32-bit
// arma::uword: a covariate matrix of 2^26 columns would wrap them.
constexpr std::size_t block = 64;

// Factorises a state's covariance S and checks it against d columns and the
// state's mean length, with mvdnorm's checks in mvdnorm's order.
mvn_root factor_state(const arma::mat& S, arma::uword d, arma::uword mean_len) {
  mvn_root f = mvn_factor(S);
  if (mean_len != d) err::logic(err::dims("subtraction", 1, d, 1, mean_len));
  if (f.rooti.n_rows != d)
    err::logic(err::dims("matrix multiplication", S.n_rows, S.n_cols, d, 1));
  return f;
}

// Writes the densities of one block of rows to out[0..n): diff holds the
// block's differences from the mean, column k at diff + k * block; only the
// first n rows are real and written out.
inline void block_density(const mvn_root& s, arma::uword d, double constant,
                          const double* diff, arma::uword n, double* out) {
  const double* L = s.rooti.memptr();
  double q[block] = {0.0};
  double z[block];
  for (arma::uword k = 0; k < d; ++k) {
    // rooti is lower triangular: row k only reaches columns 0..k. Two columns
    // per pass halve the traffic through z.
    const double* d0 = diff;
    const double a0 = L[k];
    for (arma::uword r = 0; r < block; ++r) z[r] = a0 * d0[r];
    arma::uword l = 1;
    for (; l + 1 <= k; l += 2) {
      const double a = L[k + l * d], b = L[k + (l + 1) * d];
      const double* dl = diff + l * block;
      const double* dm = dl + block;
      for (arma::uword r = 0; r < block; ++r) z[r] += a * dl[r] + b * dm[r];
    }
    if (l <= k) {
      const double a = L[k + l * d];
      const double* dl = diff + l * block;
      for (arma::uword r = 0; r < block; ++r) z[r] += a * dl[r];
    }
    for (arma::uword r = 0; r < block; ++r) q[r] += z[r] * z[r];
  }
  for (arma::uword r = 0; r < n; ++r)
    out[r] = std::exp((constant - 0.5 * q[r]) + s.rootisum);
}

double log_constant(arma::uword d) {
  return -(static_cast<double>(static_cast<int>(d)) * 0.5) * log_2pi;
}

// dk = yk - (shift + prod) over one block. The restrict qualifiers tell the
// compiler the buffers do not overlap, so the loop vectorises without checks.
inline void block_diff(const double* __restrict__ yk, double shift,
                       const double* __restrict__ prod, double* __restrict__ dk) {
  for (arma::uword r = 0; r < block; ++r) dk[r] = yk[r] - (shift + prod[r]);
}

// Where one block of rows of a column-major matrix starts, and the distance
// between its columns: the matrix itself for a full block, a zero-padded copy
// for the last, shorter one, so that every loop runs over exactly `block` rows.
struct block_rows {
  const double* base;
  std::size_t stride;
};

block_rows rows_of(const arma::mat& A, arma::uword r0, arma::uword n,
                   std::vector<double>& tail) {
  if (n == block) return block_rows{A.memptr() + r0, A.n_rows};
  tail.assign(block * A.n_cols, 0.0);
  for (arma::uword k = 0; k < A.n_cols; ++k)
    for (arma::uword r = 0; r < n; ++r) tail[k * block + r] = A.at(r0 + r, k);
  return block_rows{tail.data(), block};
}

}  // namespace

arma::mat getnodeprob_nocov_mvn(arma::mat y, Rcpp::List mu, Rcpp::List sigma, int m,
                                int p, int mode, Rcpp::List aux) {
  (void)p;
  (void)aux;
  if (m < 0) err::user(err::m_negative);
  const arma::uword T = y.n_rows, d = y.n_cols;
  arma::mat nodeprob(T, m, arma::fill::none);
  if (mode != 0) {
    nodeprob.fill(NA_REAL);
    return nodeprob;
  }
  if (T == 0 || m == 0) return nodeprob;

  std::vector<mvn_root> states;
  std::vector<arma::rowvec> means;
  // No more states than list elements can be read: a too large m fails on
  // the list, not on this reservation.
  const arma::uword listed = std::min<arma::uword>(m, sigma.size());
  states.reserve(listed);
  means.reserve(listed);
  for (int j = 0; j < m; ++j) {
    // Covariance before mean: the order in which a cell reads them, and so
    // which of two malformed elements is reported.
    const arma::mat S = as_mat(sigma(j));
    means.push_back(as_rowvec(mu(j)));
    states.push_back(factor_state(S, d, means.back().n_elem));
  }

  const double constant = log_constant(d);
  std::vector<double> diff(block * d), ytail;
  const double zeros[block] = {0.0};
  for (arma::uword r0 = 0; r0 < T; r0 += block) {
    const arma::uword n = arma::uword(std::min<std::size_t>(block, T - r0));
    const block_rows Y = rows_of(y, r0, n, ytail);
    for (int j = 0; j < m; ++j) {
      const double* mean = means[j].memptr();
      for (arma::uword k = 0; k < d; ++k)
        block_diff(Y.base + k * Y.stride, mean[k], zeros, diff.data() + k * block);
      block_density(states[j], d, constant, diff.data(), n, nodeprob.colptr(j) + r0);
    }
  }
  return nodeprob;
}

arma::mat getnodeprob_part2(arma::mat y, arma::mat x, arma::cube coef,
                            arma::cube intercept, Rcpp::List sigma, int m, int p) {
  (void)p;
  if (m < 0) err::user(err::m_negative);
  const arma::uword T = y.n_rows, d = y.n_cols, q = x.n_cols;
  // Every entry is written below, or an error is raised.
  arma::mat nodeprob(T, m, arma::fill::none);
  if (T == 0 || m == 0) return nodeprob;

  // All checks of the cells at t = 0, state by state.
  std::vector<mvn_root> states;
  states.reserve(std::min<arma::uword>(m, coef.n_slices));
  for (int j = 0; j < m; ++j) {
    const arma::uword s = static_cast<arma::uword>(j);
    if (s >= coef.n_slices) err::logic(err::slice_oob);
    if (x.n_rows == 0) err::logic(err::row_oob);
    if (s >= intercept.n_slices) err::logic(err::slice_oob);
    const arma::uword ar = coef.n_rows, ac = coef.n_cols;
    if (q != ac) err::logic(err::dims("matrix multiplication", 1, q, ac, ar));
    if (intercept.n_rows != 1 || intercept.n_cols != ar)
      err::logic(err::dims("addition", intercept.n_rows, intercept.n_cols, 1, ar));
    states.push_back(factor_state(as_mat(sigma(j)), d, ar));
  }
  // Every state passed at t = 0, so the first missing covariate row is the
  // first failing cell.
  if (x.n_rows < T) err::logic(err::row_oob);

  const double constant = log_constant(d);
  std::vector<double> diff(block * d), ytail, xtail;
  double prod[block];
  for (arma::uword r0 = 0; r0 < T; r0 += block) {
    const arma::uword n = arma::uword(std::min<std::size_t>(block, T - r0));
    const block_rows Y = rows_of(y, r0, n, ytail);
    const block_rows X = rows_of(x, r0, n, xtail);
    for (int j = 0; j < m; ++j) {
      const double* A = coef.slice_memptr(j);
      const double* b = intercept.slice_memptr(j);
      for (arma::uword k = 0; k < d; ++k) {
        // mean = b + x A': the product first, then the intercept.
        // Two covariates per pass halve the traffic through prod.
        for (arma::uword r = 0; r < block; ++r) prod[r] = 0.0;
        arma::uword l = 0;
        for (; l + 1 < q; l += 2) {
          const double a = A[k + l * d], c = A[k + (l + 1) * d];
          const double* xl = X.base + l * X.stride;
          const double* xm = xl + X.stride;
          for (arma::uword r = 0; r < block; ++r) prod[r] += a * xl[r] + c * xm[r];
        }
        if (l < q) {
          const double a = A[k + l * d];
          const double* xl = X.base + l * X.stride;
          for (arma::uword r = 0; r < block; ++r) prod[r] += a * xl[r];
        }
        block_diff(Y.base + k * Y.stride, b[k], prod, diff.data() + k * block);
      }
      block_density(states[j], d, constant, diff.data(), n, nodeprob.colptr(j) + r0);
    }
  }
  return nodeprob;
}

}  // namespace quorval
