// Beta responses on (0, 1) by their two shapes.
#include "family_uni.h"

namespace quorval {
namespace engine {

namespace {

// npar and nmom must agree with the bodies below: prepare() reads p[0] and p[1], moments() writes
// g[0] to g[2].
struct beta_kernel {
  static constexpr idx npar = 2, ncol = 1, nmom = 3;
  static constexpr bool discrete = false;
  struct state {
    double a, b;
  };
  static state prepare(const double* p, idx) { return state{p[0], p[1]}; }
  static double logd(const state& s, double y, double, double) {
    return dens::lbeta_dens(y, s.a, s.b);
  }
  static void moments(double y, double, double* g) {
    g[0] = 1.0;
    g[1] = std::log(y);
    // log1p keeps precision near zero: for y = 1e-20, 1 - y rounds to 1 and its log to 0.
    g[2] = std::log1p(-y);
  }
};

}  // namespace

family* make_beta(const data_view& data, SEXP model) {
  return new uni_family<beta_kernel>(data, model);
}

}  // namespace engine
}  // namespace quorval
