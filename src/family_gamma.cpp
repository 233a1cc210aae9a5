// Gamma responses by mean and shape (scale = mean / shape); statistics on the response
// over a typical value c.
#include "family_uni.h"

namespace quorval {
namespace engine {

namespace {

struct gamma_kernel {
  static constexpr idx npar = 2, ncol = 1, nmom = 3;
  static constexpr bool discrete = false;
  struct state {
    double shape;
  };
  static state prepare(const double* p, idx) { return state{p[1]}; }
  static double logd(const state& s, double y, double, double mu) {
    return dens::lgamma_dens(y, s.shape, mu / s.shape);
  }
  static void moments(double y, double c, double* g) {
    g[0] = 1.0;
    g[1] = y / c;
    g[2] = std::log(y / c);
  }
};

}  // namespace

family* make_gamma(const data_view& data, SEXP model) {
  return new uni_family<gamma_kernel>(data, model);
}

}  // namespace engine
}  // namespace quorval
