// Emissions given by their log densities alone: the T x m matrix that a
// family written in R computes. Such a family's M step takes the posterior
// weights, so there are no statistics to accumulate.
#include <algorithm>

#include "engine.h"

namespace quorval {
namespace engine {

namespace {

class logdens_family : public family {
 public:
  logdens_family(const data_view& data, SEXP model) : T_(data.T) {
    SEXP L = list_elem(model, "logdens");
    const std::vector<idx> dim = dims_of(L, 2, "logdens");
    if (dim[0] != T_ || dim[1] < 1)
      bad_list("logdens", "a matrix of log densities with one row per row of y");
    m_ = dim[1];
    L_ = REAL_RO(L);
  }
  idx nstate() const override { return m_; }
  idx scratch_size() const override { return 0; }
  void logdens(idx r0, idx r1, double* out, double*) const override {
    for (idx t = r0; t < r1; ++t)
      for (idx j = 0; j < m_; ++j) out[(t - r0) * m_ + j] = L_[t + j * T_];
  }
  idx stat_size() const override { return 0; }
  void accumulate(idx, idx, const double*, double*, double*) const override {}
  SEXP wrap_stats(const double*) const override { return R_NilValue; }

 private:
  idx T_, m_ = 1;
  const double* L_ = nullptr;
};

}  // namespace

family* make_logdens(const data_view& data, SEXP model) {
  return new logdens_family(data, model);
}

}  // namespace engine
}  // namespace quorval
