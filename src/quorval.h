// Every kernel of the library, plus the few helpers that several subsystems share.
#ifndef QUORVAL_H
#define QUORVAL_H

#include <RcppArmadillo.h>

#include <climits>
#include <string>
#include <vector>

#include "xtrans_rows.h"

namespace quorval {

// ---- matrix toolkit (matrix_toolkit.cpp) ----------------------------------
arma::mat vectorize(arma::mat A, int byrow);
arma::vec colsum(arma::mat A);
arma::vec rowsum(arma::mat A);
arma::mat subsetmatrix(arma::mat A, arma::vec rows, arma::vec cols);
double matrixsum(arma::mat A, arma::mat B);
arma::mat matrixpower(arma::mat A, int power);
arma::mat matrixpower_squaring(arma::mat A, double power);
arma::mat matrixexp(arma::mat Q, double t);
arma::mat matrixintegral(arma::mat Q, double t, int i, int j);

// ---- distributions and sampling (distributions.cpp) -----------------------
double dgeometric(int dwell, double leaveprob, bool logd);
arma::vec rgeometric(int n, double leaveprob);
arma::vec rmultinomial(int n, int k, arma::vec prob, arma::vec labels);
arma::vec mvdnorm(arma::mat y, arma::rowvec mean, arma::mat sigma, bool logd);
arma::mat mvrnorm(int n, arma::vec mean, arma::mat sigma);

// ---- semi-Markov expansion (semi_markov.cpp) ------------------------------
arma::mat hsmm_hmm(arma::mat omega, arma::mat dwellprob, arma::vec aggsize);

// ---- emission probabilities (emission.cpp) --------------------------------
arma::mat getnodeprob_nocov_mvn(arma::mat y, Rcpp::List mu, Rcpp::List sigma, int m,
                                int p, int mode, Rcpp::List aux);
arma::mat getnodeprob_part2(arma::mat y, arma::mat x, arma::cube coef,
                            arma::cube intercept, Rcpp::List sigma, int m, int p);

// ---- discrete-time inference (discrete_inference.cpp) ---------------------
double hmmllk(arma::vec delta, arma::mat gamma, arma::mat nodeprob, arma::vec unused,
              arma::vec ntimes, arma::vec times, int timeflag);
Rcpp::List forwardbackward(arma::vec delta, arma::mat gamma, arma::mat nodeprob, long T,
                           arma::vec ntimes);

// ---- continuous-time inference (continuous_inference.cpp) -----------------
double hmmllk_cont(arma::vec delta, arma::mat Q, arma::mat nodeprob, arma::vec unused,
                   arma::vec ntimes, arma::vec times);
Rcpp::List fb_cont(arma::vec delta, arma::mat Q, arma::mat nodeprob, long T,
                   arma::vec ntimes, arma::vec times);

// ---- simulation (simulation.cpp) ------------------------------------------
Rcpp::List mvnhmm_gen(long n, int m, int p, arma::vec delta, arma::mat gamma,
                      Rcpp::List mu, Rcpp::List sigma);

// ---- decoding (decoding.cpp) ----------------------------------------------
arma::vec viterbi(arma::vec delta, arma::mat gamma, arma::mat nodeprob, arma::vec ntimes);

// ---- hidden chains as the fitting engine takes them (chain_view.cpp) -------
// "indexed": delta (M), P (M x M x G), a 0-based slice per row (empty: all 0).
// "hsmm": delta (m), omega (m x m, zero diagonal), block sizes and the hazard
// of every expanded state; M = sum(size). "xtrans": delta (M) and the matrix
// of every row formed from coefficients and the row's design (xt). Rcpp
// storage is kept alive here.
struct chain_view {
  bool hsmm = false, xtrans = false;
  xtrans_rows xt;
  arma::uword M = 0, m = 0;
  arma::vec delta;
  Rcpp::NumericVector P_store;
  const double* P = nullptr;
  arma::uword G = 0;
  std::vector<arma::uword> index;
  arma::mat omega;
  arma::vec hazard;
  std::vector<arma::uword> first, size, block;
  arma::uword slice(arma::uword t) const { return index.empty() ? 0 : index[t]; }
};
chain_view read_chain(const Rcpp::List& chain, arma::uword T);
// Checks the series lengths against T rows (rows_msg when they do not add up)
// and fills the 0-based first row of each series plus T; returns the longest.
arma::uword check_series(const arma::vec& ntimes, arma::uword T, const char* rows_msg,
                         std::vector<arma::uword>& start);

// ---- decoding and sampling on a chain (decoding_log.cpp, chain_sampling.cpp)
Rcpp::IntegerVector viterbi_log(Rcpp::List chain, arma::mat logdens, arma::vec ntimes);
Rcpp::IntegerVector chain_sample(Rcpp::List chain, arma::vec ntimes);

// ---- continuous time on real elapsed times (ct_steps.cpp) ------------------
Rcpp::NumericVector ct_transitions(arma::mat Q, arma::vec dt);
Rcpp::List ct_counts(arma::mat Q, arma::vec dt, arma::cube trans);

// ---- fast forward pass (fast_forward.cpp) ----------------------------------
// Log-likelihood (and optionally the one-step predictive state probabilities
// and the filtered probabilities at the end of each series) from log
// densities and a chain in the engine's native form.
Rcpp::List fast_forward(SEXP logdens, SEXP chain, SEXP ntimes, SEXP control);

// ---- shared helpers --------------------------------------------------------

// Double to 32-bit int, truncating toward zero. NaN and out-of-range values
// give INT_MIN, what the x86 conversion yields, without undefined behaviour.
inline int trunc_int(double x) {
  if (!(x > -2147483649.0 && x < 2147483648.0)) return INT_MIN;
  return static_cast<int>(x);
}

// Upper Cholesky factor of sigma turned into the lower-triangular rooti with
// rooti' rooti = sigma^-1, and sum(log(diag(rooti))). Only the upper triangle
// of sigma is read. Raises the chol()/inv() failures.
struct mvn_root {
  arma::mat rooti;
  double rootisum;
};
mvn_root mvn_factor(const arma::mat& sigma);

// Per-state list elements converted as the entry points convert arguments:
// R's own errors during the conversion (a long vector, a coercion warning
// turned into an error) unwind the kernel's frames before R sees them.
arma::mat as_mat(SEXP x);
arma::vec as_vec(SEXP x);
arma::rowvec as_rowvec(SEXP x);

// R's allocator takes a pending interrupt (after a garbage collection) by a
// long jump, which would skip the destructors of every C++ object alive at
// that point: the converted arguments, a kernel's working matrices, the
// result being copied into R. So an entry point holds interrupts back while
// it lives (the call frame of interface.cpp has one of these; an entry point
// written by hand declares one before any C++ object it owns), and the
// kernels take them between blocks through check_interrupt(). A pending
// interrupt left at the end is taken by R once the call has returned.
class interrupt_scope {
 public:
  interrupt_scope();
  ~interrupt_scope();
  interrupt_scope(const interrupt_scope&) = delete;
  interrupt_scope& operator=(const interrupt_scope&) = delete;

 private:
  Rboolean state_, outer_;
};

// Takes a pending user interrupt as an exception (Rcpp's), which unwinds the
// C++ frames on its way to R. Main thread only (it calls R), never inside an
// OpenMP region.
void check_interrupt();

// A new R vector or matrix for a kernel's result. R's allocation error is
// carried through the C++ frames as an exception (so their destructors run)
// and resumed as R's error once they are gone.
inline SEXP r_alloc(SEXPTYPE type, R_xlen_t n) {
  return Rcpp::unwindProtect([&] { return Rf_allocVector(type, n); });
}
inline SEXP r_alloc_matrix(SEXPTYPE type, int nrow, int ncol) {
  return Rcpp::unwindProtect([&] { return Rf_allocMatrix(type, nrow, ncol); });
}

// The data of an R vector for reading. A compact sequence or a wrapper is
// expanded under unwind protection, so that R's allocation error (a long
// sequence) unwinds the C++ frames first; nothing is copied otherwise.
inline SEXP readable(SEXP x) {
  if (ALTREP(x))
    Rcpp::unwindProtect([&] {
      (void)DATAPTR_RO(x);
      return R_NilValue;
    });
  return x;
}

// x as doubles, coerced (and a compact sequence expanded) under unwind
// protection. The caller keeps the result protected (an Rcpp vector does).
inline SEXP protected_doubles(SEXP x) {
  if (TYPEOF(x) != REALSXP)
    x = Rcpp::unwindProtect([&] { return Rf_coerceVector(x, REALSXP); });
  return readable(x);
}

// log(2 pi) as the nearest double.
constexpr double log_2pi = 1.8378770664093453;

namespace err {

// Texts of the matrix library's failures, in the wording R users see whatever
// Armadillo version the package is built against.
extern const char* const row_oob;
extern const char* const elem_oob;
extern const char* const slice_oob;
extern const char* const chol_square;
extern const char* const chol_failed;
extern const char* const inv_singular;
extern const char* const expmat_square;
extern const char* const expmat_illcond;
extern const char* const size_too_large;

// Texts of the package's own argument checks.
extern const char* const subset_negative;
extern const char* const ntimes_empty;
extern const char* const ntimes_whole;
extern const char* const T_exceeds_ntimes;
extern const char* const aggsize_length;
extern const char* const aggsize_whole;
extern const char* const power_whole;
extern const char* const n_negative;
extern const char* const k_negative;
extern const char* const m_negative;
extern const char* const p_negative;
extern const char* const viterbi_states;
extern const char* const viterbi_delta;
extern const char* const viterbi_gamma;
extern const char* const viterbi_rows;
extern const char* const viterbi_negative;
extern const char* const viterbi_impossible;
extern const char* const fwd_logdens;
extern const char* const fwd_chain;
extern const char* const fwd_control;
extern const char* const fwd_ntimes;
extern const char* const fwd_delta;
extern const char* const fwd_P;
extern const char* const fwd_index;
extern const char* const fwd_size;
extern const char* const fwd_omega;
extern const char* const fwd_hazard;
// The fitting engine's checks of its model lists (printf formats).
extern const char* const engine_arg;
extern const char* const engine_not_pd;
extern const char* const chain_type;
extern const char* const chain_delta;
extern const char* const chain_P;
extern const char* const chain_index;
extern const char* const chain_size;
extern const char* const chain_omega;
extern const char* const chain_hazard;
extern const char* const decode_rows;
extern const char* const decode_cols;
extern const char* const decode_values;
extern const char* const decode_impossible;
extern const char* const sample_rows;
extern const char* const sample_stuck;
extern const char* const ct_rate;
extern const char* const ct_gaps;
extern const char* const ct_slices;
// "'chain' has no element '<name>'"
std::string chain_missing(const char* name);

// "<op>: incompatible matrix dimensions: <r1>x<c1> and <r2>x<c2>"
std::string dims(const char* op, arma::uword r1, arma::uword c1, arma::uword r2,
                 arma::uword c2);

// A failed index or shape check of the matrix library (std::logic_error).
[[noreturn]] void logic(const std::string& msg);
// A failed decomposition or exponential (std::runtime_error).
[[noreturn]] void runtime(const std::string& msg);
// A call outside the kernels' contract, caught by the package's own checks.
[[noreturn]] void user(const std::string& msg);

// Maps a matrix-library message to the wording above (identity otherwise).
std::string canonical(const std::string& msg);
// Writes an empty line, "error: " and msg on R's error console.
void report(const std::string& msg);

// A count used as a matrix extent. Extents are 32-bit here, so a larger count
// would wrap silently; it raises the matrix library's size error instead, as
// does a negative one.
arma::uword extent(long n);

}  // namespace err
}  // namespace quorval

#endif
