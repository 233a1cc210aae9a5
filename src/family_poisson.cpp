// Poisson counts; the rate is the mean (through a link with covariates).
#include "family_uni.h"

namespace quorval {
namespace engine {

namespace {

struct poisson_kernel {
  static constexpr idx npar = 1, ncol = 1, nmom = 0;
  static constexpr bool discrete = true;
  struct state {};
  static state prepare(const double*, idx) { return state(); }
  static double logd(const state&, double y, double, double mu) {
    return dens::lpois(y, mu);
  }
  static void moments(double, double, double*) {}
};

}  // namespace

family* make_poisson(const data_view& data, SEXP model) {
  return new uni_family<poisson_kernel>(data, model);
}

}  // namespace engine
}  // namespace quorval
