// Emissions that are a mixture of k normals in every state. The m k
// components are the states of a normal family (component c of state j is
// its state j k + c), which gives their log densities, with missing
// components integrated out, and their statistics. A state's density is
// the sum of its components' weighted densities; the E step splits each
// row's posterior weight of a state over its components in proportion to
// their shares of that density.
#include <algorithm>
#include <cmath>
#include <limits>
#include <memory>

#include "engine.h"

namespace quorval {
namespace engine {

namespace {

// Rows taken at a time: the components' log densities of a chunk live in
// scratch.
constexpr idx chunk_rows = 64;

class mixture_family : public family {
 public:
  mixture_family(const data_view& data, SEXP model) : inner_(make_mvn(data, model)) {
    idx n = 0;
    const int* kk = int_elem(model, "k", n);
    if (n != 1 || kk[0] < 1) bad_list("k", "the number of components per state");
    k_ = idx(kk[0]);
    if (inner_->nstate() % k_ != 0) bad_list("B", "k components for every state");
    m_ = inner_->nstate() / k_;
    const double* lw = real_elem(model, "logw", n);
    if (n != m_ * k_) bad_list("logw", "one log weight per component of every state");
    logw_.assign(lw, lw + n);
  }
  idx nstate() const override { return m_; }
  idx scratch_size() const override {
    return inner_->scratch_size() + 2 * chunk_rows * m_ * k_;
  }
  void logdens(idx r0, idx r1, double* out, double* scratch) const override {
    double* lc = scratch + inner_->scratch_size();
    for (idx b0 = r0; b0 < r1; b0 += chunk_rows) {
      const idx b1 = std::min(r1, b0 + chunk_rows);
      inner_->logdens(b0, b1, lc, scratch);
      for (idx t = 0; t < b1 - b0; ++t)
        for (idx j = 0; j < m_; ++j) out[(b0 - r0 + t) * m_ + j] = state_log(lc, t, j);
    }
  }
  idx stat_size() const override { return inner_->stat_size(); }
  void accumulate(idx r0, idx r1, const double* W, double* acc,
                  double* scratch) const override {
    const idx mk = m_ * k_;
    double* lc = scratch + inner_->scratch_size();
    double* wc = lc + chunk_rows * mk;
    for (idx b0 = r0; b0 < r1; b0 += chunk_rows) {
      const idx b1 = std::min(r1, b0 + chunk_rows);
      inner_->logdens(b0, b1, lc, scratch);
      for (idx t = 0; t < b1 - b0; ++t)
        for (idx j = 0; j < m_; ++j) {
          const double w = W[(b0 - r0 + t) * m_ + j];
          const double lf = state_log(lc, t, j);
          for (idx c = 0; c < k_; ++c) {
            const idx s = j * k_ + c;
            // A state whose density is 0 at a row has no weight there.
            wc[t * mk + s] = w == 0.0 || !std::isfinite(lf)
                                 ? 0.0
                                 : w * std::exp(logw_[s] + lc[t * mk + s] - lf);
          }
        }
      inner_->accumulate(b0, b1, wc, acc, scratch);
    }
  }
  SEXP wrap_stats(const double* acc) const override { return inner_->wrap_stats(acc); }

 private:
  // log sum_c w_jc f_jc(y_t) from the components' log densities lc.
  double state_log(const double* lc, idx t, idx j) const {
    const idx mk = m_ * k_;
    double mx = -std::numeric_limits<double>::infinity();
    for (idx c = 0; c < k_; ++c)
      mx = std::max(mx, logw_[j * k_ + c] + lc[t * mk + j * k_ + c]);
    if (!std::isfinite(mx)) return mx;
    double s = 0.0;
    for (idx c = 0; c < k_; ++c)
      s += std::exp(logw_[j * k_ + c] + lc[t * mk + j * k_ + c] - mx);
    return mx + std::log(s);
  }

  std::unique_ptr<family> inner_;
  idx k_ = 1, m_ = 1;
  std::vector<double> logw_;
};

}  // namespace

family* make_mvn_mixture(const data_view& data, SEXP model) {
  return new mixture_family(data, model);
}

}  // namespace engine
}  // namespace quorval
