// Beta responses on (0, 1) by mean and precision (shapes mu phi and
// (1 - mu) phi): the family of beta regression, its mean through a link with
// covariates.
#include "family_uni.h"

namespace quorval {
namespace engine {

namespace {

struct beta_mean_kernel {
  static constexpr idx npar = 2, ncol = 1, nmom = 0;
  static constexpr bool discrete = false;
  struct state {
    double phi;
  };
  static state prepare(const double* p, idx) { return state{p[1]}; }
  static double logd(const state& s, double y, double, double mu) {
    return dens::lbeta_dens(y, mu * s.phi, (1.0 - mu) * s.phi);
  }
  static void moments(double, double, double*) {}
};

}  // namespace

family* make_beta_mean(const data_view& data, SEXP model) {
  return new uni_family<beta_mean_kernel>(data, model);
}

}  // namespace engine
}  // namespace quorval
