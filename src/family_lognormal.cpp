// Log-normal responses by the mean and standard deviation of their log; covariates act
// on the mean.
#include "family_uni.h"

namespace quorval {
namespace engine {

namespace {

struct lognormal_kernel {
  static constexpr idx npar = 2, ncol = 1, nmom = 3;
  static constexpr bool discrete = false;
  struct state {
    double ml, sl, lsl;
  };
  static state prepare(const double* p, idx) { return state{p[0], p[1], std::log(p[1])}; }
  // mu: the row's meanlog, the state's own without covariates.
  static double logd(const state& s, double y, double, double mu) {
    if (!(y > 0)) return dens::neg_inf;
    const double z = (std::log(y) - mu) / s.sl;
    return -(dens::ln_sqrt_2pi + 0.5 * z * z + std::log(y * s.sl));
  }
  static void moments(double y, double c, double* g) {
    const double l = std::log(y) - c;
    g[0] = 1.0;
    g[1] = l;
    g[2] = l * l;
  }
};

}  // namespace

family* make_lognormal(const data_view& data, SEXP model) {
  return new uni_family<lognormal_kernel>(data, model);
}

}  // namespace engine
}  // namespace quorval
