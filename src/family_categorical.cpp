// A categorical response: level codes 1, ..., K and one probability per level.
#include "family_uni.h"

namespace quorval {
namespace engine {

namespace {

struct categorical_kernel {
  static constexpr idx npar = 0, ncol = 1, nmom = 0;
  static constexpr bool discrete = true;
  struct state {
    std::vector<double> lp;
  };
  static state prepare(const double* p, idx n) {
    state s;
    for (idx k = 0; k < n; ++k) s.lp.push_back(std::log(p[k]));
    return s;
  }
  static double logd(const state& s, double y, double, double) {
    if (!(y >= 1 && y <= double(s.lp.size()) && y == std::floor(y))) return dens::neg_inf;
    return s.lp[idx(y) - 1];
  }
  static void moments(double, double, double*) {}
};

}  // namespace

family* make_categorical(const data_view& data, SEXP model) {
  return new uni_family<categorical_kernel>(data, model);
}

}  // namespace engine
}  // namespace quorval
