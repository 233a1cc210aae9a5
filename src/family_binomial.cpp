// Binomial successes out of successes + failures (one trial for 0/1 data).
#include "family_uni.h"

namespace quorval {
namespace engine {

namespace {

struct binomial_kernel {
  static constexpr idx npar = 1, ncol = 2, nmom = 0;
  static constexpr bool discrete = true;
  struct state {};
  static state prepare(const double*, idx) { return state(); }
  static double logd(const state&, double s, double f, double p) {
    return dens::lbinom(s, s + f, p);
  }
  static void moments(double, double, double*) {}
};

}  // namespace

family* make_binomial(const data_view& data, SEXP model) {
  return new uni_family<binomial_kernel>(data, model);
}

}  // namespace engine
}  // namespace quorval
