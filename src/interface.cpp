// The .Call entry points. Each one is a single line built from one frame, so
// every kernel gets the same random-number scope, conversions and error path.
#include "quorval.h"

#include <tuple>
#include <utility>

namespace {

// Argument conversion. Plain types go through Rcpp/RcppArmadillo's as<>().
template <typename T>
struct arg {
  T value;
  explicit arg(SEXP x) : value(Rcpp::as<T>(x)) {}
  T take() { return std::move(value); }
};

// A long is coerced to double as Rcpp does and truncated toward zero. NaN and
// values outside long's range give LONG_MIN, what the x86 conversion yields,
// without the undefined behaviour of a plain cast.
template <>
struct arg<long> {
  long value;
  explicit arg(SEXP x) : value(truncate(Rcpp::as<double>(x))) {}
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
  explicit arg(SEXP x) : store(x) {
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
#define QV_ENTRY(kernel, n)                                                    \
  extern "C" SEXP quorval_##kernel(QV_P##n) {                                  \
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
