// The .Call entry points. Each one is a single line built from one frame, so
// every kernel gets the same random-number scope, conversions and error path.
#include "quorval.h"

// R_interrupts_suspended, the flag R's own allocator and graphics devices use.
#include <R_ext/GraphicsEngine.h>

#include <tuple>
#include <utility>

namespace {

// R raises its errors by a long jump, which would skip the destructors of the
// arguments converted so far. So the R side of a conversion runs first, under
// unwind protection: the coercion (whose warnings may be errors), the length
// of a long vector (which R refuses) and the expansion of a compact sequence
// (which may not fit). An R error there unwinds the C++ frames as an
// exception and is resumed as the same R error once they are gone. Objects
// that Rcpp rejects before reading them are passed on untouched, so that Rcpp
// raises its own message. `dims`: 0 for a scalar, 1 for a vector, 2 for a
// matrix, 3 for a cube (which is coerced before its dimensions are looked at).
SEXP prepare(SEXP x, int type, int dims) {
  // An object of the right type needs no R call at all (the common case, and
  // one per time step for per-state list elements).
  if (TYPEOF(x) == type && !ALTREP(x) && Rf_xlength(x) <= R_LEN_T_MAX) return x;
  return Rcpp::unwindProtect([&]() -> SEXP {
    switch (TYPEOF(x)) {
      case LGLSXP:
      case INTSXP:
      case REALSXP:
      case CPLXSXP:
      case RAWSXP:
        break;
      default:
        return x;
    }
    if (dims == 2 && Rf_length(Rf_getAttrib(x, R_DimSymbol)) != 2) return x;
    if (Rf_xlength(x) > R_LEN_T_MAX) (void)Rf_length(x);
    if (dims == 0 && Rf_xlength(x) != 1) return x;
    SEXP y = TYPEOF(x) == type ? x : Rf_coerceVector(x, type);
    if (ALTREP(y)) {
      PROTECT(y);
      (void)DATAPTR(y);
      UNPROTECT(1);
    }
    return y;
  });
}

// clang-format off
template <typename T> struct kind;
template <> struct kind<int> { enum { type = INTSXP, dims = 0 }; };
template <> struct kind<long> { enum { type = REALSXP, dims = 0 }; };
template <> struct kind<double> { enum { type = REALSXP, dims = 0 }; };
template <> struct kind<bool> { enum { type = LGLSXP, dims = 0 }; };
template <> struct kind<arma::vec> { enum { type = REALSXP, dims = 1 }; };
template <> struct kind<arma::rowvec> { enum { type = REALSXP, dims = 1 }; };
template <> struct kind<arma::mat> { enum { type = REALSXP, dims = 2 }; };
template <> struct kind<arma::cube> { enum { type = REALSXP, dims = 3 }; };
// clang-format on

template <typename T>
T convert(SEXP x) {
  Rcpp::Shield<SEXP> y(prepare(x, kind<T>::type, kind<T>::dims));
  return Rcpp::as<T>(y);
}

// Rcpp's exporters zero-fill a new matrix and then copy into it; a prepared
// double object is copied once. Anything else still gets Rcpp's own message.
template <>
arma::mat convert<arma::mat>(SEXP x) {
  Rcpp::Shield<SEXP> y(prepare(x, REALSXP, 2));
  SEXP dim = Rf_getAttrib(y, R_DimSymbol);
  if (TYPEOF(y) != REALSXP || Rf_length(dim) != 2) return Rcpp::as<arma::mat>(y);
  return arma::mat(REAL(y), INTEGER(dim)[0], INTEGER(dim)[1]);
}

template <typename V>
V convert_vector(SEXP x) {
  Rcpp::Shield<SEXP> y(prepare(x, REALSXP, 1));
  if (TYPEOF(y) != REALSXP) return Rcpp::as<V>(y);
  return V(REAL(y), Rf_length(y));
}
template <>
arma::vec convert<arma::vec>(SEXP x) {
  return convert_vector<arma::vec>(x);
}
template <>
arma::rowvec convert<arma::rowvec>(SEXP x) {
  return convert_vector<arma::rowvec>(x);
}

// Whether interrupts were held back by the caller of the innermost
// interrupt_scope (see quorval.h).
Rboolean outer_suspended = FALSE;

}  // namespace

namespace quorval {

interrupt_scope::interrupt_scope()
    : state_(R_interrupts_suspended), outer_(outer_suspended) {
  outer_suspended = R_interrupts_suspended;
  R_interrupts_suspended = TRUE;
}

interrupt_scope::~interrupt_scope() {
  R_interrupts_suspended = state_;
  outer_suspended = outer_;
}

void check_interrupt() {
  // Where the caller had interrupts held back, they stay so.
  if (outer_suspended) return;
  const Rboolean held = R_interrupts_suspended;
  R_interrupts_suspended = FALSE;
  try {
    Rcpp::checkUserInterrupt();
  } catch (...) {
    R_interrupts_suspended = held;
    throw;
  }
  R_interrupts_suspended = held;
}

arma::mat as_mat(SEXP x) { return convert<arma::mat>(x); }
arma::vec as_vec(SEXP x) { return convert<arma::vec>(x); }
arma::rowvec as_rowvec(SEXP x) { return convert<arma::rowvec>(x); }
}  // namespace quorval

namespace {

// Argument conversion. Plain types go through Rcpp/RcppArmadillo's as<>().
template <typename T>
struct arg {
  T value;
  explicit arg(SEXP x) : value(convert<T>(x)) {}
  T take() { return std::move(value); }
};

// A long is coerced to double as Rcpp does and truncated toward zero. NaN and
// values outside long's range give LONG_MIN, what the x86 conversion yields,
// without the undefined behaviour of a plain cast.
template <>
struct arg<long> {
  long value;
  explicit arg(SEXP x) : value(truncate(convert<double>(x))) {}
  static long truncate(double d) {
    if (!(d >= -9223372036854775808.0 && d < 9223372036854775808.0)) return LONG_MIN;
    return static_cast<long>(d);
  }
  long take() { return value; }
};

// A cube over an array that does not hold doubles is laid over a coerced copy;
// keep that copy protected until the kernel has returned.
template <>
struct arg<arma::cube> {
  Rcpp::NumericVector store;
  arma::cube value;
  explicit arg(SEXP x) : store(Rcpp::Shield<SEXP>(prepare(x, REALSXP, 3))) {
    // A missing dim attribute fails as the integer conversion of NULL does.
    Rcpp::IntegerVector dim = store.attr("dim");
    if (dim.size() != 3)
      Rcpp::stop(
          "Error converting object to arma::Cube<T>:\n"
          "Input array must have exactly 3 dimensions.\n");
    value = arma::cube(store.begin(), dim[0], dim[1], dim[2], false, true);
  }
  arma::cube take() { return std::move(value); }
};

// A list argument that is not a list goes through as.list(). The object is
// quoted so that as.list() sees its value: a call or a symbol passed from R is
// never evaluated.
template <>
struct arg<Rcpp::List> {
  Rcpp::List value;
  explicit arg(SEXP x) : value(to_list(x)) {}
  static SEXP to_list(SEXP x) {
    if (TYPEOF(x) == VECSXP) return x;
    Rcpp::Shield<SEXP> quoted(Rf_lang2(Rf_install("quote"), x));
    Rcpp::Shield<SEXP> call(Rf_lang2(Rf_install("as.list"), quoted));
    int failed = 0;
    SEXP res = R_tryEvalSilent(call, R_GlobalEnv, &failed);
    if (failed || TYPEOF(res) != VECSXP)
      throw Rcpp::not_compatible("Could not convert using R function: %s.", "as.list");
    return res;
  }
  Rcpp::List take() { return value; }
};

// Matrix-library failures are shown on R's error console first and reach R in
// the package's wording; Rcpp's own conversion errors pass unchanged.
template <typename E>
[[noreturn]] void rethrow_matrix_error(const E& e) {
  const std::string msg = quorval::err::canonical(e.what());
  quorval::err::report(msg);
  throw E(msg);
}

template <typename R, typename Args, typename K, std::size_t... I>
R invoke(K kernel, Args& args, std::index_sequence<I...>) {
  return kernel(std::get<I>(args).take()...);
}

template <typename S>
struct sexp_of {
  typedef SEXP type;
};

template <typename Sig, Sig* K>
struct frame;

template <typename R, typename... A, R (*K)(A...)>
struct frame<R(A...), K> {
  static SEXP call(typename sexp_of<A>::type... x) {
    BEGIN_RCPP
    // Declared first, so that it is lifted last: the random-number scope and
    // the result are released while interrupts still wait.
    quorval::interrupt_scope no_jumps;
    Rcpp::RObject result;
    Rcpp::RNGScope rng_scope;
    try {
      // Braced initialisation converts the arguments left to right.
      std::tuple<arg<typename std::decay<A>::type>...> args{
          arg<typename std::decay<A>::type>(x)...};
      result = Rcpp::wrap(invoke<R>(K, args, std::index_sequence_for<A...>()));
    } catch (Rcpp::exception&) {
      throw;
    } catch (std::bad_alloc&) {
      quorval::err::report("std::bad_alloc");
      throw;
    } catch (std::runtime_error& e) {
      rethrow_matrix_error(std::runtime_error(e.what()));
    } catch (std::logic_error& e) {
      rethrow_matrix_error(std::logic_error(e.what()));
    }
    return result;
    END_RCPP
  }
};

}  // namespace

#define QV_P1 SEXP a1
#define QV_P2 QV_P1, SEXP a2
#define QV_P3 QV_P2, SEXP a3
#define QV_P4 QV_P3, SEXP a4
#define QV_P5 QV_P4, SEXP a5
#define QV_P6 QV_P5, SEXP a6
#define QV_P7 QV_P6, SEXP a7
#define QV_A1 a1
#define QV_A2 QV_A1, a2
#define QV_A3 QV_A2, a3
#define QV_A4 QV_A3, a4
#define QV_A5 QV_A4, a5
#define QV_A6 QV_A5, a6
#define QV_A7 QV_A6, a7

// The arity must match the kernel's: the frame's call() takes one SEXP per
// kernel parameter, so a wrong count does not compile.
#define QV_ENTRY(kernel, n)                                                   \
  extern "C" SEXP quorval_##kernel(QV_P##n) {                                 \
    return frame<decltype(quorval::kernel), &quorval::kernel>::call(QV_A##n); \
  }

QV_ENTRY(vectorize, 2)
QV_ENTRY(colsum, 1)
QV_ENTRY(rowsum, 1)
QV_ENTRY(subsetmatrix, 3)
QV_ENTRY(matrixsum, 2)
QV_ENTRY(matrixpower, 2)
QV_ENTRY(matrixexp, 2)
QV_ENTRY(matrixintegral, 4)
QV_ENTRY(dgeometric, 3)
QV_ENTRY(rgeometric, 2)
QV_ENTRY(rmultinomial, 4)
QV_ENTRY(mvdnorm, 4)
QV_ENTRY(mvrnorm, 3)
QV_ENTRY(hsmm_hmm, 3)
QV_ENTRY(getnodeprob_nocov_mvn, 7)
QV_ENTRY(getnodeprob_part2, 7)
QV_ENTRY(hmmllk, 7)
QV_ENTRY(forwardbackward, 5)
QV_ENTRY(hmmllk_cont, 6)
QV_ENTRY(fb_cont, 6)
QV_ENTRY(mvnhmm_gen, 7)
QV_ENTRY(viterbi, 4)

// Powers for long horizons.
QV_ENTRY(matrixpower_squaring, 2)

// Kernels on the chains of the fitting engine.
QV_ENTRY(viterbi_log, 3)
QV_ENTRY(chain_sample, 2)
QV_ENTRY(ct_transitions, 2)
QV_ENTRY(ct_counts, 3)
