// Pieces shared by the multivariate normal and Student-t families: the
// state arrays, the missingness pattern table, the per-(pattern, state)
// factor, the state means, the conditional covariance of a missing block
// and the mirrored moment arrays of wrap_stats. Both families sum the same
// statistics layout (after their own leading scalars).
#ifndef QUORVAL_FAMILY_MVN_PARTS_H
#define QUORVAL_FAMILY_MVN_PARTS_H

#include <vector>

#include "engine.h"

namespace quorval {
namespace engine {
namespace mvn_parts {

// What a (pattern, state) pair needs: the observed and missing components,
// L^-1 of S_oo (no x no, lower), the density's constant, the regression of
// the missing block on the observed one (nm x no) and its residual
// covariance (nm x nm).
struct pattern_factor {
  std::vector<idx> obs, mis;
  std::vector<double> rooti, K, C;
  double constant = 0.0;
};

// The model's B (p x d x m, the state means' coefficients) and sigma
// (d x d x m); returns m.
inline idx read_states(SEXP model, idx p, idx d, const double*& B, const double*& S) {
  SEXP Br = list_elem(model, "B");
  SEXP Sr = list_elem(model, "sigma");
  const std::vector<idx> bd = dims_of(Br, 3, "B");
  const std::vector<idx> sd = dims_of(Sr, 3, "sigma");
  B = REAL_RO(quorval::readable(Br));
  S = REAL_RO(quorval::readable(Sr));
  if (idx(bd[0]) != p || idx(bd[1]) != d)
    bad_list("B", "a p x d x m array, p = 1 + ncol(x)");
  const idx m = idx(bd[2]);
  if (m < 1) bad_list("B", "at least one state");
  if (idx(sd[0]) != d || idx(sd[1]) != d || idx(sd[2]) != m)
    bad_list("sigma", "a d x d x m array");
  return m;
}

// The model's `pattern` (one code per row, 0 for complete rows) and
// `observed` (a logical matrix, one row per incomplete pattern). Returns the
// table of observed components with row 0 the complete pattern; pattern is
// left nullptr when the model has no missing values.
inline std::vector<std::vector<bool>> read_patterns(SEXP model, idx T, idx d,
                                                    const int*& pattern) {
  std::vector<std::vector<bool>> observed(1, std::vector<bool>(d, true));
  pattern = nullptr;
  SEXP pat = list_elem(model, "pattern");
  if (pat == R_NilValue) return observed;
  if (TYPEOF(pat) != INTSXP || idx(Rf_xlength(pat)) != T)
    bad_list("pattern", "an integer vector with one entry per row");
  SEXP obs_r = list_elem(model, "observed");
  SEXP od = Rf_getAttrib(obs_r, R_DimSymbol);
  if (TYPEOF(obs_r) != LGLSXP || TYPEOF(od) != INTSXP || Rf_length(od) != 2 ||
      idx(INTEGER(od)[1]) != d)
    bad_list("observed", "a logical matrix with d columns");
  const int* obs = LOGICAL_RO(quorval::readable(obs_r));
  const idx nobs = idx(INTEGER(od)[0]);
  const int* codes = INTEGER_RO(quorval::readable(pat));
  for (idx t = 0; t < T; ++t)
    if (codes[t] < 0 || idx(codes[t]) > nobs)
      bad_list("pattern", "indices of rows of 'observed' (0 for complete rows)");
  for (idx g = 0; g < nobs; ++g) {
    std::vector<bool> o(d);
    for (idx k = 0; k < d; ++k) o[k] = obs[g + k * nobs] == TRUE;
    observed.push_back(o);
  }
  pattern = codes;
  return observed;
}

// Element (a, b) of a d x d covariance whose upper triangle is the one read;
// with diagonal, the off-diagonal elements are zero.
inline double cov_elem(const double* S, idx d, bool diagonal, idx a, idx b) {
  if (diagonal && a != b) return 0.0;
  return a <= b ? S[a + b * d] : S[b + a * d];
}

// Component k of state j's mean at row t: B is p x d x m, its row 0 the
// intercept and row l the coefficient of column l - 1 of x (T rows).
inline double state_mean(const double* B, const double* x, idx T, idx p, idx d, idx t,
                         idx j, idx k) {
  const double* b = B + j * p * d + k * p;
  double s = b[0];
  for (idx l = 1; l < p; ++l) s += b[l] * x[t + (l - 1) * T];
  return s;
}

// The missing block's conditional covariance C (nm x nm), times w, into the
// upper triangle of Syy (d x d).
inline void add_missing_cov(const pattern_factor& f, double w, double* Syy, idx d) {
  const idx nm = f.mis.size();
  for (idx b = 0; b < nm; ++b)
    for (idx a = 0; a < nm; ++a) {
      const idx ka = f.mis[a], kb = f.mis[b];
      if (ka <= kb) Syy[ka + kb * d] += w * f.C[a + b * nm];
    }
}

// Szz (p x p x m), Szy (p x d x m) and Syy (d x d x m) from the sums of each
// state (stride apart, the blocks from offset first on), the upper
// triangles of the symmetric blocks mirrored.
struct moments {
  Rcpp::NumericVector Szz, Szy, Syy;
};

inline moments wrap_moments(const double* acc, idx m, idx stride, idx first, idx p,
                            idx d) {
  moments M{Rcpp::NumericVector(Rcpp::Dimension(p, p, m)),
            Rcpp::NumericVector(Rcpp::Dimension(p, d, m)),
            Rcpp::NumericVector(Rcpp::Dimension(d, d, m))};
  for (idx j = 0; j < m; ++j) {
    const double* zz = acc + j * stride + first;
    const double* zy = zz + p * p;
    const double* yy = zy + p * d;
    for (idx b = 0; b < p; ++b)
      for (idx a = 0; a < p; ++a)
        M.Szz[j * p * p + a + b * p] = a <= b ? zz[a + b * p] : zz[b + a * p];
    for (idx k = 0; k < p * d; ++k) M.Szy[j * p * d + k] = zy[k];
    for (idx b = 0; b < d; ++b)
      for (idx a = 0; a < d; ++a)
        M.Syy[j * d * d + a + b * d] = a <= b ? yy[a + b * d] : yy[b + a * d];
  }
  return M;
}

}  // namespace mvn_parts
}  // namespace engine
}  // namespace quorval

#endif
