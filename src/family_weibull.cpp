// Weibull responses by shape and scale; the M step works on the rows.
#include "family_uni.h"

namespace quorval {
namespace engine {

namespace {

struct weibull_kernel {
  static constexpr idx npar = 2, ncol = 1, nmom = 0;
  static constexpr bool discrete = false;
  // Covariates act on the scale.
  static constexpr idx main = 1;
  struct state {
    double shape, scale, lc;
  };
  static state prepare(const double* p, idx) {
    return state{p[0], p[1], std::log(p[0] / p[1])};
  }
  static double logd(const state& s, double y, double, double scale) {
    if (y < 0) return dens::neg_inf;
    const double lc = scale == s.scale ? s.lc : std::log(s.shape / scale);
    if (y == 0) return s.shape < 1 ? dens::pos_inf : s.shape > 1 ? dens::neg_inf : lc;
    const double r = y / scale;
    return -std::pow(r, s.shape) + lc + (s.shape - 1) * std::log(r);
  }
  static void moments(double, double, double*) {}
};

}  // namespace

family* make_weibull(const data_view& data, SEXP model) {
  return new uni_family<weibull_kernel>(data, model);
}

}  // namespace engine
}  // namespace quorval
