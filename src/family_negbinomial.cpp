// Negative binomial counts by their mean and size (variance mu + mu^2 / size).
#include "family_uni.h"

namespace quorval {
namespace engine {

namespace {

struct negbinomial_kernel {
  static constexpr idx npar = 2, ncol = 1, nmom = 0;
  static constexpr bool discrete = true;
  struct state {
    double size;
  };
  static state prepare(const double* p, idx) { return state{p[1]}; }
  static double logd(const state& s, double y, double, double mu) {
    return dens::lnbinom_mu(y, s.size, mu);
  }
  static void moments(double, double, double*) {}
};

}  // namespace

family* make_negbinomial(const data_view& data, SEXP model) {
  return new uni_family<negbinomial_kernel>(data, model);
}

}  // namespace engine
}  // namespace quorval
