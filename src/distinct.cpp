// The distinct values of a univariate response in one pass: for a discrete
// family's table statistics and for its range check, without the copies
// and hashing of R's unique() and match() on millions of rows.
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
