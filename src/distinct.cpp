// The distinct values of a univariate response in one pass: for a discrete
// family's table statistics and for its range check, without the copies
// and hashing of R's unique() and match() on millions of rows. Also the
// centre, scale and standardised design of transition covariates, each
// column in one or two passes instead of R's temporaries.
#include <R.h>
#include <Rinternals.h>

#include <algorithm>
#include <cmath>
#include <unordered_map>
#include <vector>

namespace {
// y == round(y) for a finite y or an infinity, without a call into the maths
// library per row: every double of magnitude 2^52 or more is whole, and below
// that the truncation to a 64-bit integer is exact.
inline bool is_whole(double y) {
  return std::fabs(y) >= 4503599627370496.0 || double(static_cast<long long>(y)) == y;
}
}  // namespace

extern "C" {

// v: a double vector; limit: the most distinct values wanted. Returns NULL
// when there are more, else list(index, values): each row's 0-based
// position among the values (-1 when missing), the values in order of
// first appearance (as unique() gives them; 0 and -0 are one value).
SEXP quorval_distinct(SEXP v, SEXP limit) {
  if (TYPEOF(v) != REALSXP) Rf_error("'v' must be a double vector");
  if (TYPEOF(limit) != REALSXP || Rf_xlength(limit) != 1)
    Rf_error("'limit' must be a number");
  const R_xlen_t n = Rf_xlength(v);
  const double lim = REAL(limit)[0];
  const double* x = REAL(v);
  SEXP index = PROTECT(Rf_allocVector(INTSXP, n));
  int* ix = INTEGER(index);
  std::vector<double> values;
  bool over = false;
  {
    // Small whole numbers (counts) through a lookup table, the rest hashed.
    const double small = 1 << 16;
    std::vector<int> lut;
    std::unordered_map<double, int> other;
    for (R_xlen_t t = 0; t < n && !over; ++t) {
      const double y = x[t];
      if (std::isnan(y)) {
        ix[t] = -1;
        continue;
      }
      int* slot;
      if (y >= 0 && y < small && is_whole(y)) {
        const std::size_t k = std::size_t(y);
        if (k >= lut.size()) lut.resize(std::max<std::size_t>(k + 1, 2 * lut.size()), -1);
        slot = &lut[k];
      } else {
        auto it = other.emplace(y == 0 ? 0.0 : y, -1).first;
        slot = &it->second;
      }
      if (*slot < 0) {
        if (double(values.size()) >= lim) {
          over = true;
          break;
        }
        *slot = int(values.size());
        values.push_back(y);
      }
      ix[t] = *slot;
    }
  }
  if (over) {
    UNPROTECT(1);
    return R_NilValue;
  }
  SEXP vals = PROTECT(Rf_allocVector(REALSXP, R_xlen_t(values.size())));
  for (std::size_t k = 0; k < values.size(); ++k) REAL(vals)[k] = values[k];
  SEXP out = PROTECT(Rf_allocVector(VECSXP, 2));
  SET_VECTOR_ELT(out, 0, index);
  SET_VECTOR_ELT(out, 1, vals);
  SEXP nm = PROTECT(Rf_allocVector(STRSXP, 2));
  SET_STRING_ELT(nm, 0, Rf_mkChar("index"));
  SET_STRING_ELT(nm, 1, Rf_mkChar("values"));
  Rf_setAttrib(out, R_NamesSymbol, nm);
  UNPROTECT(4);
  return out;
}

// R's mean() of v[0], ..., v[n - 1] (n > 0, finite values of at most 1 in
// magnitude): a sum in long double, then its correction, so the same
// number as in R.
static double r_mean(const double* v, R_xlen_t n) {
  long double s = 0.0;
  for (R_xlen_t t = 0; t < n; ++t) s += v[t];
  s /= n;
  long double c = 0.0;
  for (R_xlen_t t = 0; t < n; ++t) c += (v[t] - s);
  s += c / n;
  return double(s);
}

// xtrans (a finite double matrix) -> list(centre, scale), per column as
// xtrans_scaling_r() forms them.
SEXP quorval_xtrans_scaling(SEXP x) {
  if (TYPEOF(x) != REALSXP || !Rf_isMatrix(x)) Rf_error("'x' must be a double matrix");
  const R_xlen_t n = Rf_nrows(x);
  const int q = Rf_ncols(x);
  SEXP centre = PROTECT(Rf_allocVector(REALSXP, q));
  SEXP scale = PROTECT(Rf_allocVector(REALSXP, q));
  std::vector<double> u(n);
  for (int c = 0; c < q; ++c) {
    const double* v = REAL(x) + R_xlen_t(c) * n;
    double a = 0.0;
    for (R_xlen_t t = 0; t < n; ++t) a = std::max(a, std::fabs(v[t]));
    double mu = 0.0;
    if (a > 0.0 && n > 0) {
      for (R_xlen_t t = 0; t < n; ++t) u[t] = v[t] / a;
      mu = r_mean(u.data(), n) * a;
    }
    double b = 0.0;
    for (R_xlen_t t = 0; t < n; ++t) b = std::max(b, std::fabs(v[t] - mu));
    double sc = 0.0;
    if (b > 0.0) {
      for (R_xlen_t t = 0; t < n; ++t) {
        const double r = (v[t] - mu) / b;
        u[t] = r * r;
      }
      sc = std::sqrt(r_mean(u.data(), n)) * b;
    }
    REAL(centre)[c] = mu;
    REAL(scale)[c] = sc;
  }
  SEXP out = PROTECT(Rf_allocVector(VECSXP, 2));
  SET_VECTOR_ELT(out, 0, centre);
  SET_VECTOR_ELT(out, 1, scale);
  UNPROTECT(3);
  return out;
}

// cbind(1, (x[, c] - centre[c]) / scale[c]) without dimnames.
SEXP quorval_xtrans_design(SEXP x, SEXP centre, SEXP scale) {
  if (TYPEOF(x) != REALSXP || !Rf_isMatrix(x)) Rf_error("'x' must be a double matrix");
  const R_xlen_t n = Rf_nrows(x);
  const int q = Rf_ncols(x);
  if (TYPEOF(centre) != REALSXP || Rf_xlength(centre) != q || TYPEOF(scale) != REALSXP ||
      Rf_xlength(scale) != q)
    Rf_error("'centre' and 'scale' must have one number per column of 'x'");
  SEXP out = PROTECT(Rf_allocMatrix(REALSXP, int(n), q + 1));
  double* o = REAL(out);
  for (R_xlen_t t = 0; t < n; ++t) o[t] = 1.0;
  for (int c = 0; c < q; ++c) {
    const double* v = REAL(x) + R_xlen_t(c) * n;
    const double m = REAL(centre)[c], s = REAL(scale)[c];
    double* d = o + R_xlen_t(c + 1) * n;
    for (R_xlen_t t = 0; t < n; ++t) d[t] = (v[t] - m) / s;
  }
  UNPROTECT(1);
  return out;
}

// TRUE when every non-missing value of v lies in [lo, hi] and is whole,
// without the temporaries of the same test written in R.
SEXP quorval_whole_in(SEXP v, SEXP lo, SEXP hi) {
  if (TYPEOF(v) != REALSXP) Rf_error("'v' must be a double vector");
  if (TYPEOF(lo) != REALSXP || Rf_xlength(lo) != 1 || TYPEOF(hi) != REALSXP ||
      Rf_xlength(hi) != 1)
    Rf_error("'lo' and 'hi' must be numbers");
  const R_xlen_t n = Rf_xlength(v);
  const double* x = REAL(v);
  const double a = REAL(lo)[0], b = REAL(hi)[0];
  for (R_xlen_t t = 0; t < n; ++t) {
    const double y = x[t];
    if (std::isnan(y)) continue;
    if (!(y >= a && y <= b && is_whole(y))) return Rf_ScalarLogical(FALSE);
  }
  return Rf_ScalarLogical(TRUE);
}
}
