// Normal responses by mean and standard deviation; the statistics are the moments about a
// centre the R layer picks.
#include "family_uni.h"

namespace quorval {
namespace engine {

namespace {

struct gaussian_kernel {
  static constexpr idx npar = 2, ncol = 1, nmom = 3;
  static constexpr bool discrete = false;
  struct state {
    double sd, lsd;
  };
  static state prepare(const double* p, idx) { return state{p[1], std::log(p[1])}; }
  static double logd(const state& s, double y, double, double mu) {
    const double z = (y - mu) / s.sd;
    return -(dens::ln_sqrt_2pi + 0.5 * z * z + s.lsd);
  }
  static void moments(double y, double c, double* g) {
    g[0] = 1.0;
    g[1] = y - c;
    g[2] = (y - c) * (y - c);
  }
};

}  // namespace

family* make_gaussian(const data_view& data, SEXP model) {
  return new uni_family<gaussian_kernel>(data, model);
}

}  // namespace engine
}  // namespace quorval
