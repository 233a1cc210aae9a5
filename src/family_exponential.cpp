// Exponential responses by rate; statistics on the response over a typical value c.
#include "family_uni.h"

namespace quorval {
namespace engine {

namespace {

struct exponential_kernel {
  static constexpr idx npar = 1, ncol = 1, nmom = 2;
  static constexpr bool discrete = false;
  struct state {
    double rate, lr;
  };
  static state prepare(const double* p, idx) { return state{p[0], std::log(p[0])}; }
  // mu: the row's rate, the state's own (its log kept) without covariates.
  static double logd(const state& s, double y, double, double mu) {
    if (y < 0) return dens::neg_inf;
    return (mu == s.rate ? s.lr : std::log(mu)) - mu * y;
  }
  static void moments(double y, double c, double* g) {
    g[0] = 1.0;
    g[1] = y / c;
  }
};

}  // namespace

family* make_exponential(const data_view& data, SEXP model) {
  return new uni_family<exponential_kernel>(data, model);
}

}  // namespace engine
}  // namespace quorval
