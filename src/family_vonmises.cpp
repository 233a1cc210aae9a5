// Von Mises angles (radians) by mean direction and concentration.
#include "family_uni.h"

namespace quorval {
namespace engine {

namespace {

struct vonmises_kernel {
  static constexpr idx npar = 2, ncol = 1, nmom = 3;
  static constexpr bool discrete = false;
  struct state {
    double kappa, c;
  };
  static state prepare(const double* p, idx) {
    return state{p[1], -std::log(2 * M_PI * dens::bessel_i0e(p[1]))};
  }
  // kappa (cos(y - mu) - 1) as a square of a sine: no cancellation for a
  // large kappa.
  static double logd(const state& s, double y, double, double mu) {
    const double h = std::sin(0.5 * (y - mu));
    return -2.0 * s.kappa * h * h + s.c;
  }
  static void moments(double y, double, double* g) {
    g[0] = 1.0;
    g[1] = std::cos(y);
    g[2] = std::sin(y);
  }
};

}  // namespace

family* make_vonmises(const data_view& data, SEXP model) {
  return new uni_family<vonmises_kernel>(data, model);
}

}  // namespace engine
}  // namespace quorval
