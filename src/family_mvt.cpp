// Multivariate Student-t emissions for the fitting engine: state locations
// linear in z_t = (1, x_t), one scale matrix and one degrees of freedom nu
// per state, and missing components.
//
// The t is a normal whose precision is scaled by u ~ Gamma(nu / 2, nu / 2).
// A row's density is that of its observed part y_o, a t with the same nu and
// the scale block S_oo. The E step gives, per row and state, the expected
// weight u = (nu + n_o) / (nu + delta) (delta the Mahalanobis distance of
// y_o) and E log u; the statistics are those of the normal family with
// weights W u, the missing block replaced by its conditional mean and the
// second moment given the conditional scale (whose expectation times u is
// the scale itself, so it enters with the weight W). With nu = Inf the state
// is normal.
#include <algorithm>
#include <cmath>
#include <limits>

#include "engine.h"
#include "family_mvn_parts.h"

namespace quorval {
namespace engine {

namespace {

// lgamma(x + a) - lgamma(x) for x > 0, a >= 0, to full relative precision
// also where x is huge and the two terms would cancel.
double lgamma_ratio(double x, double a) {
  if (a == 0.0) return 0.0;
  if (x < 10.0) return std::lgamma(x + a) - std::lgamma(x);
  // Stirling: lgamma(y) = (y - 1/2) log y - y + log(2 pi) / 2 + c(y).
  auto corr = [](double y) {
    const double r = 1.0 / y, r2 = r * r;
    return r * (1.0 / 12 -
                r2 * (1.0 / 360 - r2 * (1.0 / 1260 - r2 * (1.0 / 1680 - r2 / 1188))));
  };
  return (x - 0.5) * std::log1p(a / x) + a * std::log(x + a) - a + corr(x + a) - corr(x);
}

// The normal family's factor (C is the missing block's residual scale) and
// digamma((nu + no) / 2) for E log u.
struct factor : mvn_parts::pattern_factor {
  double dig = 0.0;
};

class mvt_family : public family {
 public:
  mvt_family(const data_view& data, SEXP model);
  idx nstate() const override { return m_; }
  idx scratch_size() const override { return 3 * d_ + p_; }
  void logdens(idx r0, idx r1, double* out, double* scratch) const override;
  idx stat_size() const override { return m_ * stride_; }
  void accumulate(idx r0, idx r1, const double* W, double* acc,
                  double* scratch) const override;
  SEXP wrap_stats(const double* acc) const override;

 private:
  // Mahalanobis distance of row t's observed part under state j; the
  // observed residuals into res, L^-1 res into z.
  double distance(idx t, idx j, const factor& f, double* res, double* z) const;
  double mean(idx t, idx j, idx k) const {
    return mvn_parts::state_mean(B_, x_, T_, p_, d_, t, j, k);
  }
  const factor& fac(idx t, idx j) const {
    return fac_[idx(pattern_ ? pattern_[t] : 0) * m_ + j];
  }

  const double* y_;
  const double* x_;
  idx T_, d_, q_, p_, m_, stride_;
  const double* B_;
  std::vector<double> nu_;
  bool diagonal_;
  const int* pattern_ = nullptr;
  std::vector<factor> fac_;
};

mvt_family::mvt_family(const data_view& data, SEXP model)
    : y_(data.y), x_(data.x), T_(data.T), d_(data.d), q_(data.q), p_(data.q + 1) {
  const double* S = nullptr;
  m_ = mvn_parts::read_states(model, p_, d_, B_, S);
  idx nn = 0;
  const double* nu = real_elem(model, "nu", nn);
  if (nn != m_) bad_list("nu", "one degrees of freedom per state");
  nu_.assign(nu, nu + m_);
  for (double v : nu_)
    if (!(v > 0.0))
      bad_list("nu", "positive degrees of freedom (Inf for a normal state)");
  diagonal_ = flag_elem(model, "diagonal");
  stride_ = 2 + p_ * p_ + p_ * d_ + d_ * d_;

  const std::vector<std::vector<bool>> observed =
      mvn_parts::read_patterns(model, T_, d_, pattern_);

  const idx npattern = observed.size();
  fac_.resize(npattern * m_);
  for (idx g = 0; g < npattern; ++g) {
    for (idx j = 0; j < m_; ++j) {
      factor& f = fac_[g * m_ + j];
      const double* Sj = S + j * d_ * d_;
      for (idx k = 0; k < d_; ++k) (observed[g][k] ? f.obs : f.mis).push_back(k);
      const idx no = f.obs.size(), nm = f.mis.size();
      auto s = [&](idx a, idx b) { return mvn_parts::cov_elem(Sj, d_, diagonal_, a, b); };
      arma::mat Soo(no, no), Smo(nm, no), Smm(nm, nm);
      for (idx a = 0; a < no; ++a)
        for (idx b = 0; b < no; ++b) Soo(a, b) = s(f.obs[a], f.obs[b]);
      for (idx a = 0; a < nm; ++a) {
        for (idx b = 0; b < no; ++b) Smo(a, b) = s(f.mis[a], f.obs[b]);
        for (idx b = 0; b < nm; ++b) Smm(a, b) = s(f.mis[a], f.mis[b]);
      }
      arma::mat L;
      if (no > 0 && (!Soo.is_finite() || !arma::chol(L, Soo, "lower"))) not_pd(j);
      double logdet = 0.0;
      for (idx a = 0; a < no; ++a) logdet += std::log(L(a, a));
      const arma::mat Li = no > 0 ? arma::mat(arma::inv(arma::trimatl(L))) : arma::mat();
      f.rooti.assign(Li.begin(), Li.end());
      const double v = nu_[j], h = 0.5 * double(no);
      if (std::isinf(v)) {
        f.constant = -h * log_2pi - logdet;
      } else {
        // lgamma((v + no) / 2) - lgamma(v / 2) - no / 2 log(v pi) - log|L|.
        f.constant = lgamma_ratio(0.5 * v, h) - h * std::log(v * M_PI) - logdet;
        f.dig = R::digamma(0.5 * v + h);
      }
      if (nm == 0) continue;
      const arma::mat K = no > 0 ? arma::mat(Smo * Li.t() * Li) : arma::mat(nm, 0);
      const arma::mat C = no > 0 ? arma::mat(Smm - K * Smo.t()) : Smm;
      f.K.assign(K.begin(), K.end());
      f.C.assign(C.begin(), C.end());
    }
  }
}

double mvt_family::distance(idx t, idx j, const factor& f, double* res, double* z) const {
  const idx no = f.obs.size();
  for (idx a = 0; a < no; ++a) res[a] = y_[t + f.obs[a] * T_] - mean(t, j, f.obs[a]);
  double q = 0.0;
  for (idx a = 0; a < no; ++a) {
    double v = 0.0;
    if (diagonal_) {
      v = f.rooti[a + a * no] * res[a];
    } else {
      for (idx c = 0; c <= a; ++c) v += f.rooti[a + c * no] * res[c];
    }
    z[a] = v;
    q += v * v;
  }
  return q;
}

void mvt_family::logdens(idx r0, idx r1, double* out, double* scratch) const {
  double* res = scratch;
  double* z = res + d_;
  for (idx t = r0; t < r1; ++t)
    for (idx j = 0; j < m_; ++j) {
      const factor& f = fac(t, j);
      const double q = distance(t, j, f, res, z), v = nu_[j];
      const double no = double(f.obs.size());
      out[(t - r0) * m_ + j] =
          f.constant - (std::isinf(v) ? 0.5 * q : 0.5 * (v + no) * std::log1p(q / v));
    }
}

// Per state: sw (sum of W), slu (sum of W (E log u - u)), then Szz (p x p),
// Szy (p x d), Syy (d x d) weighted by W u, by column. Only the upper
// triangles of the symmetric blocks are summed; wrap_stats mirrors them.
void mvt_family::accumulate(idx r0, idx r1, const double* W, double* acc,
                            double* scratch) const {
  double* res = scratch;
  double* z = res + d_;
  double* yh = z + d_;
  double* zz = yh + d_;
  for (idx t = r0; t < r1; ++t) {
    zz[0] = 1.0;
    for (idx l = 1; l < p_; ++l) zz[l] = x_[t + (l - 1) * T_];
    for (idx j = 0; j < m_; ++j) {
      const double w = W[(t - r0) * m_ + j];
      if (w == 0.0) continue;
      const factor& f = fac(t, j);
      const idx no = f.obs.size(), nm = f.mis.size();
      const double q = distance(t, j, f, res, z), v = nu_[j];
      double u = 1.0, lu = 0.0;
      if (!std::isinf(v)) {
        u = (v + double(no)) / (v + q);
        lu = f.dig - std::log(0.5 * (v + q));
      }
      const double wu = w * u;
      double* s = acc + j * stride_;
      double* Szz = s + 2;
      double* Szy = Szz + p_ * p_;
      double* Syy = Szy + p_ * d_;
      s[0] += w;
      s[1] += w * (lu - u);
      for (idx a = 0; a < no; ++a) yh[f.obs[a]] = y_[t + f.obs[a] * T_];
      for (idx a = 0; a < nm; ++a) {
        double e = mean(t, j, f.mis[a]);
        for (idx c = 0; c < no; ++c) e += f.K[a + c * nm] * res[c];
        yh[f.mis[a]] = e;
      }
      for (idx b = 0; b < p_; ++b)
        for (idx a = 0; a <= b; ++a) Szz[a + b * p_] += wu * zz[a] * zz[b];
      for (idx k = 0; k < d_; ++k) {
        const double wy = wu * yh[k];
        for (idx a = 0; a < p_; ++a) Szy[a + k * p_] += wy * zz[a];
        for (idx a = 0; a <= k; ++a) Syy[a + k * d_] += wy * yh[a];
      }
      mvn_parts::add_missing_cov(f, w, Syy, d_);
    }
  }
}

SEXP mvt_family::wrap_stats(const double* acc) const {
  Rcpp::NumericVector sw(m_), slu(m_);
  for (idx j = 0; j < m_; ++j) {
    sw[j] = acc[j * stride_];
    slu[j] = acc[j * stride_ + 1];
  }
  const mvn_parts::moments M = mvn_parts::wrap_moments(acc, m_, stride_, 2, p_, d_);
  return Rcpp::List::create(Rcpp::Named("sw") = sw, Rcpp::Named("slu") = slu,
                            Rcpp::Named("Szz") = M.Szz, Rcpp::Named("Szy") = M.Szy,
                            Rcpp::Named("Syy") = M.Syy);
}

}  // namespace

family* make_mvt(const data_view& data, SEXP model) {
  return new mvt_family(data, model);
}

}  // namespace engine
}  // namespace quorval
