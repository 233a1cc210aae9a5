// The geometric dwell distribution, the categorical label sampler, the
// multivariate normal density and the multivariate normal generator. Random
// draws come from R's generator only, in the order the callers rely on.
#include "quorval.h"

#include <Rmath.h>

namespace quorval {

namespace {

// Upper Cholesky factor from the upper triangle of sigma alone (LAPACK dpotrf,
// no symmetry check). sigma must be square.
arma::mat chol_upper(const arma::mat& sigma) {
  if (!sigma.is_square()) err::logic(err::chol_square);
  const arma::uword d = sigma.n_rows;
  arma::mat R(d, d, arma::fill::zeros);
  for (arma::uword j = 0; j < d; ++j)
    for (arma::uword i = 0; i <= j; ++i) R.at(i, j) = sigma.at(i, j);
  if (d == 0) return R;
  char uplo = 'U';
  arma::blas_int n = static_cast<arma::blas_int>(d), info = 0;
  arma::lapack::potrf(&uplo, &n, R.memptr(), &n, &info);
  if (info != 0) err::runtime(err::chol_failed);
  return R;
}

}  // namespace

mvn_root mvn_factor(const arma::mat& sigma) {
  arma::mat R = chol_upper(sigma);
  const arma::uword d = R.n_rows;
  mvn_root out{arma::mat(d, d, arma::fill::zeros), 0.0};
  if (d == 0) return out;
  char uplo = 'U', diag = 'N';
  arma::blas_int n = static_cast<arma::blas_int>(d), info = 0;
  arma::lapack::trtri(&uplo, &diag, &n, R.memptr(), &n, &info);
  if (info != 0) err::runtime(err::inv_singular);
  for (arma::uword j = 0; j < d; ++j)
    for (arma::uword i = 0; i <= j; ++i) out.rooti.at(j, i) = R.at(i, j);
  for (arma::uword k = 0; k < d; ++k) out.rootisum += std::log(out.rooti.at(k, k));
  return out;
}

double dgeometric(int dwell, double leaveprob, bool logd) {
  // An R integer NA arrives as INT_MIN, where dwell - 1 would overflow.
  if (dwell == NA_INTEGER) return NA_REAL;
  return Rf_dgeom(static_cast<double>(dwell - 1), leaveprob, logd ? 1 : 0);
}

arma::vec rgeometric(int n, double leaveprob) {
  if (n < 0) err::user(err::n_negative);
  arma::vec out(n);
  if (!R_finite(leaveprob) || leaveprob <= 0.0 || leaveprob > 1.0) {
    out.fill(R_NaN);
  } else {
    // A Poisson count with an exponential mean is a geometric count of failures.
    const double lambda = (1.0 - leaveprob) / leaveprob;
    for (int i = 0; i < n; ++i) {
      const double e = exp_rand();
      out[i] = Rf_rpois(e * lambda);
    }
  }
  out += 1.0;
  return out;
}

arma::vec rmultinomial(int n, int k, arma::vec prob, arma::vec labels) {
  if (n < 0) err::user(err::n_negative);
  if (k < 0) err::user(err::k_negative);
  arma::vec out(n);
  if (k == 0 || prob.n_elem < arma::uword(k)) err::logic(err::elem_oob);
  arma::vec cum(k);
  cum[0] = prob[0];
  for (int j = 1; j < k; ++j) cum[j] = cum[j - 1] + prob[j];
  for (int i = 0; i < n; ++i) {
    double u;
    do {
      u = unif_rand();
    } while (u <= 0.0 || u >= 1.0);
    int j = 0;
    while (j < k && !(u < cum[j])) ++j;
    if (j == k) {
      // The probabilities sum to u or less: no category is selected.
      out[i] = NA_REAL;
      continue;
    }
    if (labels.n_elem <= arma::uword(j)) err::logic(err::elem_oob);
    out[i] = labels[j];
  }
  return out;
}

arma::vec mvdnorm(arma::mat y, arma::rowvec mean, arma::mat sigma, bool logd) {
  const mvn_root f = mvn_factor(sigma);
  const arma::uword n = y.n_rows, d = y.n_cols;
  arma::vec out(n);
  if (n == 0) return out;
  if (mean.n_elem != d) err::logic(err::dims("subtraction", 1, d, 1, mean.n_elem));
  if (f.rooti.n_rows != d)
    err::logic(err::dims("matrix multiplication", f.rooti.n_rows, f.rooti.n_cols, d, 1));
  const double constant = -(static_cast<double>(static_cast<int>(d)) * 0.5) * log_2pi;
  arma::vec diff(d), z(d);
  for (arma::uword i = 0; i < n; ++i) {
    for (arma::uword k = 0; k < d; ++k) diff[k] = y.at(i, k) - mean[k];
    double q = 0.0;
    for (arma::uword k = 0; k < d; ++k) {
      // rooti is lower triangular: row k only reaches diff[0..k].
      double s = 0.0;
      for (arma::uword l = 0; l <= k; ++l) s += f.rooti.at(k, l) * diff[l];
      q += s * s;
    }
    out[i] = (constant - 0.5 * q) + f.rootisum;
  }
  if (!logd) out = arma::exp(out);
  return out;
}

arma::mat mvrnorm(int n, arma::vec mean, arma::mat sigma) {
  if (n < 0) err::user(err::n_negative);
  const arma::uword d = sigma.n_cols;
  arma::mat Z(n, d);
  const arma::uword N = Z.n_elem;
  double* z = Z.memptr();
  // Polar method on uniforms scaled to (0, 32767); the recipe and the number
  // of uniforms per value fix the draws under set.seed().
  const double c = 3.051850947599719e-05;
  arma::uword i = 0;
  for (; i + 1 < N; i += 2) {
    double t1, t2, w;
    do {
      t1 = (Rf_runif(0.0, 32767.0) * 2.0) * c - 1.0;
      t2 = (Rf_runif(0.0, 32767.0) * 2.0) * c - 1.0;
      w = t1 * t1 + t2 * t2;
    } while (w >= 1.0);
    const double s = std::sqrt((-2.0 * std::log(w)) / w);
    z[i] = t1 * s;
    z[i + 1] = t2 * s;
  }
  if (N % 2 == 1) {
    double t1, t2, w;
    do {
      t1 = Rf_runif(0.0, 1.0) * 2.0 - 1.0;
      t2 = Rf_runif(0.0, 1.0) * 2.0 - 1.0;
      w = t1 * t1 + t2 * t2;
    } while (w >= 1.0);
    z[N - 1] = t1 * std::sqrt((-2.0 * std::log(w)) / w);
  }
  const arma::mat R = chol_upper(sigma);
  if (mean.n_elem != d) err::logic(err::dims("addition", n, mean.n_elem, n, d));
  arma::mat out = Z * R;
  // A column view of a matrix without rows would bind a reference to its null
  // storage.
  if (out.n_rows > 0)
    for (arma::uword k = 0; k < d; ++k) out.col(k) += mean[k];
  return out;
}

}  // namespace quorval
