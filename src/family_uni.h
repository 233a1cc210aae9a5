// Univariate emission families for the engine, one kernel each
// (src/family_<name>.cpp). A kernel gives the log density of one row under a
// state's parameters and, for a family with sufficient statistics, the
// row's contributions to them; this template does the rest:
//   - the response comes in the model list (`obs`, T x 1, or T x 2 for
//     successes and failures), as the R layer prepared it;
//   - a family with covariates gets each row's mean under each state
//     (`mean`, T x m, through the link), else the mean is the state's first
//     parameter (or its K::main);
//   - a discrete response without covariates comes as indices into its
//     distinct values (`index`, `values`): the log densities are a table
//     formed once per call and the statistics are the states' weights on
//     each value (`stats` = "table");
//   - "moments" sums the kernel's statistics of each row, "none" leaves the
//     M step to the posterior weights;
//   - `zero` (one probability per state) adds zeros: mixed into a count
//     distribution, a point mass beside a positive one.
// A missing response has density 1 and adds nothing.
#ifndef QUORVAL_FAMILY_UNI_H
#define QUORVAL_FAMILY_UNI_H

#include <algorithm>
#include <cmath>
#include <cstring>
#include <vector>

#include "densities.h"
#include "engine.h"

namespace quorval {
namespace engine {

// What every univariate family reads of its model list.
struct uni_input {
  const double* obs = nullptr;
  idx T = 0, ncol = 0;
  const double* par = nullptr;
  idx npar = 0, m = 0;
  const double* mean = nullptr;
  const double* zero = nullptr;
  const int* index = nullptr;
  const double* values = nullptr;
  idx nvalues = 0;
  int stats = 0;  // 0 none, 1 table, 2 moments
  double centre = 0.0;
};

uni_input read_uni(const data_view& data, SEXP model, idx npar, idx ncol);

// The parameter a kernel reads as the row's mean (`K::main`, else the first).
template <class...>
using void_t = void;
template <class K, class = void>
struct main_par {
  static constexpr idx value = 0;
};
template <class K>
struct main_par<K, void_t<decltype(K::main)>> {
  static constexpr idx value = K::main;
};

template <class K>
class uni_family : public family {
 public:
  uni_family(const data_view& data, SEXP model)
      : in_(read_uni(data, model, K::npar, K::ncol)) {
    for (idx j = 0; j < in_.m; ++j)
      st_.push_back(K::prepare(in_.par + j * in_.npar, in_.npar));
    if (in_.zero)
      for (idx j = 0; j < in_.m; ++j) {
        const double p = in_.zero[j];
        lz_.push_back(std::log(p));
        lnz_.push_back(std::log1p(-p));
      }
    if (in_.index) {
      table_.resize(in_.nvalues * in_.m);
      for (idx k = 0; k < in_.nvalues; ++k)
        for (idx j = 0; j < in_.m; ++j)
          table_[k * in_.m + j] = dens(j, in_.values[k], in_.values[k + in_.nvalues],
                                       in_.par[j * in_.npar + mp]);
      // The engine's scaling of a row, once per distinct value.
      scaled_.resize(in_.nvalues * in_.m);
      top_.resize(in_.nvalues);
      for (idx k = 0; k < in_.nvalues; ++k) {
        const double* tab = table_.data() + k * in_.m;
        double mx = tab[0];
        for (idx j = 1; j < in_.m; ++j) mx = std::max(mx, tab[j]);
        if (!std::isfinite(mx)) mx = 0.0;
        for (idx j = 0; j < in_.m; ++j) scaled_[k * in_.m + j] = std::exp(tab[j] - mx);
        top_[k] = mx;
      }
    }
  }
  bool shifted(idx r0, idx r1, double* out, double& shift) const override {
    if (!in_.index) return false;
    const idx m = in_.m;
    double s = 0.0;
    for (idx t = r0; t < r1; ++t) {
      const int k = in_.index[t];
      double* o = out + (t - r0) * m;
      if (k < 0) {
        for (idx j = 0; j < m; ++j) o[j] = 1.0;
      } else {
        const double* tab = scaled_.data() + idx(k) * m;
        for (idx j = 0; j < m; ++j) o[j] = tab[j];
        s += top_[idx(k)];
      }
    }
    shift = s;
    return true;
  }
  idx nstate() const override { return in_.m; }
  idx scratch_size() const override { return 0; }
  void logdens(idx r0, idx r1, double* out, double* /*scratch*/) const override {
    const idx m = in_.m;
    if (in_.index) {
      for (idx t = r0; t < r1; ++t) {
        const int k = in_.index[t];
        double* o = out + (t - r0) * m;
        if (k < 0) {
          for (idx j = 0; j < m; ++j) o[j] = 0.0;
        } else {
          const double* tab = table_.data() + idx(k) * m;
          for (idx j = 0; j < m; ++j) o[j] = tab[j];
        }
      }
      return;
    }
    for (idx t = r0; t < r1; ++t) {
      const double y0 = in_.obs[t], y1 = K::ncol > 1 ? in_.obs[t + in_.T] : 0.0;
      double* o = out + (t - r0) * m;
      if (std::isnan(y0) || std::isnan(y1)) {
        for (idx j = 0; j < m; ++j) o[j] = 0.0;
        continue;
      }
      for (idx j = 0; j < m; ++j)
        o[j] = dens(j, y0, y1,
                    in_.mean ? in_.mean[t + j * in_.T] : in_.par[j * in_.npar + mp]);
    }
  }
  // Per state: the table's weights, or the weight on zeros (with `zero`)
  // and the kernel's sums.
  idx stat_size() const override { return in_.m * stride(); }
  void accumulate(idx r0, idx r1, const double* W, double* acc,
                  double* /*scratch*/) const override {
    const idx m = in_.m, s = stride();
    if (in_.stats == 1) {
      for (idx t = r0; t < r1; ++t) {
        const int k = in_.index[t];
        if (k < 0) continue;
        const double* w = W + (t - r0) * m;
        for (idx j = 0; j < m; ++j) acc[j * s + idx(k)] += w[j];
      }
    } else if (in_.stats == 2) {
      double g[K::nmom > 0 ? K::nmom : 1];
      const idx off = in_.zero ? 1 : 0;
      for (idx t = r0; t < r1; ++t) {
        const double y0 = in_.obs[t];
        if (std::isnan(y0)) continue;
        const double* w = W + (t - r0) * m;
        if (in_.zero && y0 == 0.0) {
          for (idx j = 0; j < m; ++j) acc[j * s] += w[j];
          continue;
        }
        K::moments(y0, in_.centre, g);
        for (idx j = 0; j < m; ++j) {
          double* a = acc + j * s + off;
          for (idx k = 0; k < K::nmom; ++k) a[k] += w[j] * g[k];
        }
      }
    }
  }
  SEXP wrap_stats(const double* acc) const override {
    const idx s = stride();
    Rcpp::NumericMatrix S(int(s), int(in_.m));
    std::copy(acc, acc + s * in_.m, S.begin());
    return S;
  }

 private:
  static constexpr idx mp = main_par<K>::value;
  idx stride() const {
    if (in_.stats == 1) return in_.nvalues;
    if (in_.stats == 2) return K::nmom + (in_.zero ? 1 : 0);
    return 0;
  }
  double dens(idx j, double y0, double y1, double mu) const {
    if (!in_.zero) return K::logd(st_[j], y0, y1, mu);
    if (K::discrete) {
      const double l = K::logd(st_[j], y0, y1, mu) + lnz_[j];
      if (y0 != 0.0) return l;
      // log(p + (1 - p) f(0)), added in the log domain.
      const double a = std::max(lz_[j], l), b = std::min(lz_[j], l);
      return a == dens::neg_inf ? a : a + std::log1p(std::exp(b - a));
    }
    return y0 == 0.0 ? lz_[j] : lnz_[j] + K::logd(st_[j], y0, y1, mu);
  }

  uni_input in_;
  std::vector<double> scaled_, top_;
  std::vector<typename K::state> st_;
  std::vector<double> lz_, lnz_, table_;
};

// Each family file's maker, for make_univariate(), which chooses by the
// list's `family`.
family* make_poisson(const data_view& data, SEXP model);
family* make_binomial(const data_view& data, SEXP model);
family* make_gaussian(const data_view& data, SEXP model);
family* make_gamma(const data_view& data, SEXP model);
family* make_negbinomial(const data_view& data, SEXP model);
family* make_categorical(const data_view& data, SEXP model);
family* make_lognormal(const data_view& data, SEXP model);
family* make_weibull(const data_view& data, SEXP model);
family* make_exponential(const data_view& data, SEXP model);
family* make_beta(const data_view& data, SEXP model);
family* make_beta_mean(const data_view& data, SEXP model);
family* make_vonmises(const data_view& data, SEXP model);

}  // namespace engine
}  // namespace quorval

#endif
