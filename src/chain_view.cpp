// The hidden chain as the R layer hands it to the compiled kernels: "indexed"
// slices of transition matrices with a slice per row, the structure of the
// expanded chain of a semi-Markov model, or transition matrices formed per row
// from covariates. Read once, checked once, for every kernel that takes a
// chain; each kernel words the faults its own way.
#include <cmath>
#include <cstring>
#include <limits>

#include "engine.h"
#include "quorval.h"

namespace quorval {

namespace engine {

void read_xtrans(SEXP model, idx T, idx m, xtrans_rows& rows,
                 std::vector<double>& delta) {
  idx nd = 0;
  const double* d = real_elem(model, "delta", nd);
  if (nd != m) bad_list("delta", "a vector with one entry per state");
  delta.assign(d, d + nd);
  SEXP beta = list_elem(model, "beta");
  const std::vector<idx> bd = dims_of(beta, 3, "beta");
  if (bd[0] != m || bd[1] != m || bd[2] < 1) bad_list("beta", "an m x m x k array");
  SEXP X = list_elem(model, "X");
  if (TYPEOF(X) != REALSXP || !Rf_isMatrix(X) || idx(Rf_nrows(X)) != T ||
      idx(Rf_ncols(X)) != bd[2])
    bad_list("X", "a matrix with one row per row and one column per slice of beta");
  SEXP fixed = list_elem(model, "fixed");
  const double* fx = nullptr;
  if (fixed != R_NilValue) {
    const std::vector<idx> fd = dims_of(fixed, 2, "fixed");
    if (fd[0] != m || fd[1] != m) bad_list("fixed", "NULL or an m x m matrix");
    fx = REAL_RO(quorval::readable(fixed));
  }
  rows.m = m;
  rows.k = bd[2];
  rows.T = T;
  rows.beta = REAL_RO(quorval::readable(beta));
  rows.X = REAL_RO(quorval::readable(X));
  rows.setup(fx);
}

}  // namespace engine

namespace {

bool nonneg_finite(const double* x, std::size_t n) {
  for (std::size_t i = 0; i < n; ++i)
    if (!(x[i] >= 0.0 && std::isfinite(x[i]))) return false;
  return true;
}

class reader {
 public:
  reader(SEXP chain, const chain_rules& rules) : L_(chain), rules_(rules) {}
  [[noreturn]] void fail(chain_part p, const char* name, bool missing = false) const {
    rules_.fault(p, name, missing);
    err::logic("a chain fault returned");
  }
  SEXP element(chain_part p, const char* name) const {
    if (TYPEOF(L_) == VECSXP) {
      SEXP nm = Rf_getAttrib(L_, R_NamesSymbol);
      if (TYPEOF(nm) == STRSXP)
        for (R_xlen_t i = 0; i < Rf_xlength(L_) && i < Rf_xlength(nm); ++i)
          if (std::strcmp(CHAR(STRING_ELT(nm, i)), name) == 0) return VECTOR_ELT(L_, i);
    }
    fail(p, name, true);
  }
  // A numeric vector or array as doubles, coerced under unwind protection
  // (so that R's allocation error unwinds the C++ frames first).
  Rcpp::NumericVector doubles(chain_part p, const char* name) const {
    SEXP x = element(p, name);
    if (TYPEOF(x) != REALSXP && TYPEOF(x) != INTSXP && TYPEOF(x) != LGLSXP) fail(p, name);
    // Rcpp reads the data pointer as it wraps the object.
    return Rcpp::NumericVector(protected_doubles(x));
  }
  bool checks() const { return rules_.check_values; }
  void values(const double* x, std::size_t n, chain_part p, const char* name) const {
    if (rules_.check_values && !nonneg_finite(x, n)) fail(p, name);
  }

 private:
  SEXP L_;
  const chain_rules& rules_;
};

void read_indexed(const reader& rd, SEXP chain, arma::uword T,
                  const std::vector<arma::uword>& start, chain_view& ch) {
  ch.M = ch.m = ch.delta.n_elem;
  if (ch.ct) {
    Rcpp::NumericVector Q = rd.doubles(chain_part::rates, "Q");
    SEXP qd = Rf_getAttrib(Q, R_DimSymbol);
    if (Rf_length(qd) != 2 || arma::uword(INTEGER(qd)[0]) != ch.M ||
        arma::uword(INTEGER(qd)[1]) != ch.M)
      rd.fail(chain_part::rates, "Q");
    Rcpp::NumericVector dt = rd.doubles(chain_part::rates, "dt");
    if (dt.size() < 1) rd.fail(chain_part::rates, "dt");
    ch.Q = arma::mat(Q.begin(), ch.M, ch.M);
    ch.dt = arma::vec(dt.begin(), dt.size());
    // Its own checks of the rates and gaps.
    ch.P_store = ct_transitions(ch.Q, ch.dt);
  } else {
    ch.P_store = rd.doubles(chain_part::P, "P");
  }
  SEXP dim = Rf_getAttrib(ch.P_store, R_DimSymbol);
  const int nd = Rf_length(dim);
  if (nd < 2 || nd > 3) rd.fail(chain_part::P, "P");
  const int* d = INTEGER(dim);
  if (arma::uword(d[0]) != ch.M || arma::uword(d[1]) != ch.M || (nd == 3 && d[2] < 1))
    rd.fail(chain_part::P, "P");
  ch.G = nd == 3 ? arma::uword(d[2]) : 1;
  ch.P = ch.P_store.begin();
  rd.values(ch.P, ch.P_store.size(), chain_part::P, "P");
  SEXP index = rd.element(chain_part::index, "index");
  if (Rf_isNull(index)) return;
  if ((TYPEOF(index) != INTSXP && TYPEOF(index) != REALSXP) ||
      arma::uword(Rf_xlength(index)) != T)
    rd.fail(chain_part::index, "index");
  if (TYPEOF(index) == INTSXP) {
    ch.index = INTEGER_RO(readable(index));
  } else {
    const double* g = REAL_RO(readable(index));
    ch.index_store.assign(T, 1);
    for (arma::uword t = 0; t < T; ++t)
      if (g[t] >= 1.0 && g[t] <= double(ch.G) && g[t] == std::floor(g[t]))
        ch.index_store[t] = int(g[t]);
      else
        ch.index_store[t] = 0;  // refused below unless it starts a series
    ch.index = ch.index_store.data();
  }
  for (std::size_t k = 0; k + 1 < start.size(); ++k)
    for (arma::uword t = start[k] + 1; t < start[k + 1]; ++t)
      if (ch.index[t] < 1 || arma::uword(ch.index[t]) > ch.G)
        rd.fail(chain_part::index, "index");
}

void read_hsmm(const reader& rd, chain_view& ch) {
  ch.m = ch.delta.n_elem;
  Rcpp::NumericVector size = rd.doubles(chain_part::size, "size");
  if (arma::uword(size.size()) != ch.m) rd.fail(chain_part::size, "size");
  double total = 0.0;
  for (arma::uword i = 0; i < ch.m; ++i) {
    const double s = size[i];
    if (!(s >= 1.0 && std::isfinite(s)) || s != std::floor(s))
      rd.fail(chain_part::size, "size");
    total += s;
  }
  if (total >= 4294967295.0) err::logic(err::size_too_large);
  ch.M = static_cast<arma::uword>(total);
  ch.first.resize(ch.m);
  ch.size.resize(ch.m);
  ch.block.resize(ch.M);
  arma::uword run = 0;
  for (arma::uword i = 0; i < ch.m; ++i) {
    ch.first[i] = run;
    ch.size[i] = static_cast<arma::uword>(size[i]);
    for (arma::uword r = 0; r < ch.size[i]; ++r) ch.block[run + r] = i;
    run += ch.size[i];
  }

  Rcpp::NumericVector omega = rd.doubles(chain_part::omega, "omega");
  SEXP odim = Rf_getAttrib(omega, R_DimSymbol);
  if (Rf_length(odim) != 2 || arma::uword(INTEGER(odim)[0]) != ch.m ||
      arma::uword(INTEGER(odim)[1]) != ch.m)
    rd.fail(chain_part::omega, "omega");
  ch.omega = arma::mat(omega.begin(), ch.m, ch.m);
  // The diagonal is never read.
  ch.omega.diag().zeros();
  rd.values(ch.omega.memptr(), ch.omega.n_elem, chain_part::omega, "omega");

  Rcpp::NumericVector hazard = rd.doubles(chain_part::hazard, "hazard");
  if (arma::uword(hazard.size()) != ch.M) rd.fail(chain_part::hazard, "hazard");
  ch.hazard = arma::vec(hazard.begin(), ch.M);
  for (arma::uword r = 0; r < ch.M; ++r)
    if (rd.checks() && !(ch.hazard[r] >= 0.0 && ch.hazard[r] <= 1.0))
      rd.fail(chain_part::hazard, "hazard");
}

}  // namespace

chain_view read_chain(SEXP chain, arma::uword T, const std::vector<arma::uword>& start,
                      const chain_rules& rules) {
  const reader rd(chain, rules);
  chain_view ch;
  if (TYPEOF(chain) != VECSXP) rd.fail(chain_part::type, "type");
  SEXP type = rd.element(chain_part::type, "type");
  if (TYPEOF(type) != STRSXP || Rf_length(type) != 1 || STRING_ELT(type, 0) == NA_STRING)
    rd.fail(chain_part::type, "type");
  const std::string kind = CHAR(STRING_ELT(type, 0));
  if (kind == "xtrans") {
    // Its m from delta; the coefficients and the design are read (and
    // worded) by read_xtrans().
    SEXP d = rd.element(chain_part::delta, "delta");
    if (TYPEOF(d) != REALSXP || Rf_xlength(d) < 1) rd.fail(chain_part::delta, "delta");
    std::vector<double> delta;
    engine::read_xtrans(chain, T, arma::uword(Rf_xlength(d)), ch.xt, delta);
    rd.values(delta.data(), delta.size(), chain_part::delta, "delta");
    ch.xtrans = true;
    ch.M = ch.m = delta.size();
    ch.delta = arma::vec(delta);
    ch.G = 1;
    return ch;
  }
  if (kind != "indexed" && kind != "hsmm" && kind != "ct")
    rd.fail(chain_part::type, "type");
  ch.hsmm = kind == "hsmm";
  ch.ct = kind == "ct";

  Rcpp::NumericVector delta = rd.doubles(chain_part::delta, "delta");
  if (delta.size() == 0) rd.fail(chain_part::delta, "delta");
  rd.values(delta.begin(), delta.size(), chain_part::delta, "delta");
  ch.delta = arma::vec(delta.begin(), delta.size());
  if (ch.hsmm)
    read_hsmm(rd, ch);
  else
    read_indexed(rd, chain, T, start, ch);
  return ch;
}

namespace {
[[noreturn]] void kernel_fault(chain_part p, const char* name, bool missing) {
  if (missing) err::user(err::chain_missing(name));
  switch (p) {
    case chain_part::type:
      err::user(err::chain_type);
    case chain_part::delta:
      err::user(err::chain_delta);
    case chain_part::P:
      err::user(err::chain_P);
    case chain_part::index:
      err::user(err::chain_index);
    case chain_part::size:
      err::user(err::chain_size);
    case chain_part::omega:
      err::user(err::chain_omega);
    case chain_part::rates:
      err::user(err::chain_rates);
    default:
      err::user(err::chain_hazard);
  }
}
}  // namespace

const chain_rules kernel_chain_rules = {kernel_fault, true};

arma::uword check_series(const arma::vec& ntimes, arma::uword T, const char* rows_msg,
                         std::vector<arma::uword>& start) {
  if (ntimes.n_elem == 0) err::user(err::ntimes_empty);
  double total = 0.0, longest = 0.0;
  start.resize(ntimes.n_elem + 1);
  start[0] = 0;
  for (arma::uword k = 0; k < ntimes.n_elem; ++k) {
    const double n = ntimes[k];
    if (!(n >= 1.0) || n != std::floor(n) || !std::isfinite(n))
      err::user(err::ntimes_whole);
    total += n;
    if (total > double(T)) err::user(rows_msg);
    start[k + 1] = static_cast<arma::uword>(total);
    if (n > longest) longest = n;
  }
  if (total != double(T)) err::user(rows_msg);
  return static_cast<arma::uword>(longest);
}

}  // namespace quorval
