// The hidden chain as the R layer hands it to the compiled kernels: "indexed"
// slices of transition matrices with a slice per row, or the structure of the
// expanded chain of a semi-Markov model. Read once, checked once.
#include <cmath>
#include <limits>

#include "engine.h"
#include "quorval.h"

namespace quorval {

namespace {

SEXP element(const Rcpp::List& L, const char* name) {
  if (!L.containsElementNamed(name)) err::user(err::chain_missing(name));
  return L[name];
}

bool nonneg_finite(const double* x, std::size_t n) {
  for (std::size_t i = 0; i < n; ++i)
    if (!(x[i] >= 0.0 && std::isfinite(x[i]))) return false;
  return true;
}

// A double vector or array of R, coerced when it holds integers. The
// coercion (or the expansion of a compact sequence) runs under unwind
// protection: R's allocation error then unwinds the C++ frames first.
Rcpp::NumericVector doubles(SEXP x, const char* what) {
  if (TYPEOF(x) != REALSXP && TYPEOF(x) != INTSXP && TYPEOF(x) != LGLSXP) err::user(what);
  // Rcpp reads the data pointer as it wraps the object.
  return Rcpp::NumericVector(protected_doubles(x));
}

}  // namespace

chain_view read_chain(const Rcpp::List& chain, arma::uword T) {
  chain_view ch;
  SEXP type = element(chain, "type");
  if (TYPEOF(type) != STRSXP || Rf_length(type) != 1) err::user(err::chain_type);
  const std::string kind = CHAR(STRING_ELT(type, 0));
  if (kind == "xtrans") {
    // Read as the fitting engine reads it; its m from delta.
    SEXP d = element(chain, "delta");
    if (TYPEOF(d) != REALSXP || Rf_xlength(d) < 1) err::user(err::chain_delta);
    std::vector<double> delta;
    engine::read_xtrans(chain, T, arma::uword(Rf_xlength(d)), ch.xt, delta);
    if (!nonneg_finite(delta.data(), delta.size())) err::user(err::chain_delta);
    ch.xtrans = true;
    ch.M = ch.m = delta.size();
    ch.delta = arma::vec(delta);
    ch.G = 1;
    return ch;
  }
  if (kind != "indexed" && kind != "hsmm") err::user(err::chain_type);
  ch.hsmm = kind == "hsmm";

  Rcpp::NumericVector delta = doubles(element(chain, "delta"), err::chain_delta);
  if (delta.size() == 0 || !nonneg_finite(delta.begin(), delta.size()))
    err::user(err::chain_delta);
  ch.delta = arma::vec(delta.begin(), delta.size());

  if (!ch.hsmm) {
    ch.M = ch.m = ch.delta.n_elem;
    ch.P_store = doubles(element(chain, "P"), err::chain_P);
    SEXP dim = Rf_getAttrib(ch.P_store, R_DimSymbol);
    if (Rf_length(dim) != 3) err::user(err::chain_P);
    const int* d = INTEGER(dim);
    if (arma::uword(d[0]) != ch.M || arma::uword(d[1]) != ch.M || d[2] < 1)
      err::user(err::chain_P);
    ch.G = d[2];
    ch.P = ch.P_store.begin();
    if (!nonneg_finite(ch.P, ch.P_store.size())) err::user(err::chain_P);
    SEXP index = element(chain, "index");
    if (!Rf_isNull(index)) {
      Rcpp::NumericVector idx = doubles(index, err::chain_index);
      if (arma::uword(idx.size()) != T) err::user(err::chain_index);
      ch.index.resize(T);
      for (arma::uword t = 0; t < T; ++t) {
        const double g = idx[t];
        if (!(g >= 1.0 && g <= double(ch.G)) || g != std::floor(g))
          err::user(err::chain_index);
        ch.index[t] = static_cast<arma::uword>(g) - 1;
      }
    }
    return ch;
  }

  ch.m = ch.delta.n_elem;
  Rcpp::NumericVector size = doubles(element(chain, "size"), err::chain_size);
  if (arma::uword(size.size()) != ch.m) err::user(err::chain_size);
  double total = 0.0;
  for (arma::uword i = 0; i < ch.m; ++i) {
    const double s = size[i];
    if (!(s >= 1.0 && std::isfinite(s)) || s != std::floor(s)) err::user(err::chain_size);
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

  Rcpp::NumericVector omega = doubles(element(chain, "omega"), err::chain_omega);
  SEXP odim = Rf_getAttrib(omega, R_DimSymbol);
  if (Rf_length(odim) != 2 || arma::uword(INTEGER(odim)[0]) != ch.m ||
      arma::uword(INTEGER(odim)[1]) != ch.m)
    err::user(err::chain_omega);
  ch.omega = arma::mat(omega.begin(), ch.m, ch.m);
  // The diagonal is never read.
  ch.omega.diag().zeros();
  if (!nonneg_finite(ch.omega.memptr(), ch.omega.n_elem)) err::user(err::chain_omega);

  Rcpp::NumericVector hazard = doubles(element(chain, "hazard"), err::chain_hazard);
  if (arma::uword(hazard.size()) != ch.M) err::user(err::chain_hazard);
  ch.hazard = arma::vec(hazard.begin(), ch.M);
  for (arma::uword r = 0; r < ch.M; ++r)
    if (!(ch.hazard[r] >= 0.0 && ch.hazard[r] <= 1.0)) err::user(err::chain_hazard);
  return ch;
}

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
