// Multivariate normal emissions for the fitting engine: state means linear in
// z_t = (1, x_t), one covariance per state, and missing components.
//
// A row's missingness pattern picks the observed components o. Its density
// under state j is that of y_o with mean mu_o and covariance S_oo; in the
// statistics the missing block is replaced by its conditional mean, and the
// second moment gets the conditional covariance, which makes the EM exact for
// values missing at random. Each (pattern, state) is factorised once per call.
#include <algorithm>
#include <cmath>
#include <cstring>

#include "engine.h"

namespace quorval {
namespace engine {

namespace {

constexpr idx block_rows = 64;

// Lower Cholesky factor of the n x n matrix A (column-major, leading
// dimension n), in place; false when A is not positive definite.
bool cholesky(double* A, idx n) {
  for (idx j = 0; j < n; ++j) {
    double s = A[j + j * n];
    for (idx k = 0; k < j; ++k) s -= A[j + k * n] * A[j + k * n];
    if (!(s > 0.0) || !std::isfinite(s)) return false;
    const double l = std::sqrt(s);
    A[j + j * n] = l;
    for (idx i = j + 1; i < n; ++i) {
      double t = A[i + j * n];
      for (idx k = 0; k < j; ++k) t -= A[i + k * n] * A[j + k * n];
      A[i + j * n] = t / l;
    }
    for (idx i = 0; i < j; ++i) A[i + j * n] = 0.0;
  }
  return true;
}

// Inverse of a lower-triangular L in place.
void invert_lower(double* L, idx n) {
  for (idx j = 0; j < n; ++j) {
    L[j + j * n] = 1.0 / L[j + j * n];
    for (idx i = j + 1; i < n; ++i) {
      double s = 0.0;
      for (idx k = j; k < i; ++k) s -= L[i + k * n] * L[k + j * n];
      L[i + j * n] = s / L[i + i * n];
    }
  }
}

// sum_r a[r] b[r] with four running sums, so that the additions overlap; the
// order is fixed, so the result does not depend on anything but the input.
inline double dot(const double* a, const double* b, idx n) {
  idx r = 0;
#if defined(__GNUC__)
  typedef double pair_t __attribute__((vector_size(16)));
  pair_t u = {0.0, 0.0}, v = {0.0, 0.0};
  for (; r + 4 <= n; r += 4) {
    pair_t a0, a1, b0, b1;
    std::memcpy(&a0, a + r, sizeof a0);
    std::memcpy(&a1, a + r + 2, sizeof a1);
    std::memcpy(&b0, b + r, sizeof b0);
    std::memcpy(&b1, b + r + 2, sizeof b1);
    u += a0 * b0;
    v += a1 * b1;
  }
  double s0 = u[0], s1 = u[1], s2 = v[0], s3 = v[1];
#else
  double s0 = 0.0, s1 = 0.0, s2 = 0.0, s3 = 0.0;
  for (; r + 4 <= n; r += 4) {
    s0 += a[r] * b[r];
    s1 += a[r + 1] * b[r + 1];
    s2 += a[r + 2] * b[r + 2];
    s3 += a[r + 3] * b[r + 3];
  }
#endif
  for (; r < n; ++r) s0 += a[r] * b[r];
  return (s0 + s2) + (s1 + s3);
}

inline double sum(const double* a, idx n) {
  double s0 = 0.0, s1 = 0.0, s2 = 0.0, s3 = 0.0;
  idx r = 0;
  for (; r + 4 <= n; r += 4) {
    s0 += a[r];
    s1 += a[r + 1];
    s2 += a[r + 2];
    s3 += a[r + 3];
  }
  for (; r < n; ++r) s0 += a[r];
  return (s0 + s1) + (s2 + s3);
}

// What a (pattern, state) pair needs: the observed and missing components,
// L^-1 of S_oo (no x no, lower), the density's constant, the regression of
// the missing block on the observed one (nm x no) and its residual
// covariance (nm x nm).
struct factor {
  std::vector<idx> obs, mis;
  std::vector<double> rooti, K, C;
  double constant = 0.0;
};

class mvn_family : public family {
 public:
  mvn_family(const data_view& data, Rcpp::List spec);
  idx nstate() const override { return m_; }
  idx scratch_size() const override {
    return block_rows * (2 * d_ + 4) + 2 * d_ + p_ + block_rows * m_;
  }
  void logdens(idx r0, idx r1, double* out, double* scratch) const override;
  idx stat_size() const override { return m_ * stride_; }
  void accumulate(idx r0, idx r1, const double* W, double* acc,
                  double* scratch) const override;
  SEXP wrap_stats(const double* acc) const override;

 private:
  // Rows one at a time: those with missing components.
  void accumulate_rows(idx r0, idx r1, const double* W, double* acc,
                       double* scratch) const;
  double mean(idx t, idx j, idx k) const {
    const double* b = B_ + j * p_ * d_ + k * p_;
    double s = b[0];
    for (idx l = 1; l < p_; ++l) s += b[l] * x_[t + (l - 1) * T_];
    return s;
  }
  const factor& fac(idx pattern, idx j) const { return fac_[pattern * m_ + j]; }
  int pattern_of(idx t) const { return pattern_ ? pattern_[t] : 0; }

  const double* y_;
  const double* x_;
  idx T_, d_, q_, p_, m_, stride_;
  const double* B_;
  bool diagonal_;
  const int* pattern_ = nullptr;
  idx npattern_ = 1;
  std::vector<factor> fac_;
};

mvn_family::mvn_family(const data_view& data, Rcpp::List spec)
    : y_(data.y), x_(data.x), T_(data.T), d_(data.d), q_(data.q), p_(data.q + 1) {
  Rcpp::NumericVector B = list_elem(spec, "B");
  Rcpp::NumericVector S = list_elem(spec, "sigma");
  B_ = B.begin();
  const Rcpp::IntegerVector bd = dims_of(B, 3, "B");
  const Rcpp::IntegerVector sd = dims_of(S, 3, "sigma");
  if (idx(bd[0]) != p_ || idx(bd[1]) != d_)
    bad_list("B", "a p x d x m array, p = 1 + ncol(x)");
  m_ = idx(bd[2]);
  if (m_ < 1) bad_list("B", "at least one state");
  if (idx(sd[0]) != d_ || idx(sd[1]) != d_ || idx(sd[2]) != m_)
    bad_list("sigma", "a d x d x m array");
  diagonal_ = Rcpp::as<bool>(list_elem(spec, "diagonal"));
  stride_ = 1 + p_ * p_ + p_ * d_ + d_ * d_;

  // Patterns: row 0 of the table is the complete pattern.
  std::vector<std::vector<bool>> observed(1, std::vector<bool>(d_, true));
  SEXP pat = list_elem(spec, "pattern");
  if (pat != R_NilValue) {
    if (TYPEOF(pat) != INTSXP || idx(Rf_xlength(pat)) != T_)
      bad_list("pattern", "an integer vector with one entry per row");
    Rcpp::LogicalMatrix obs(list_elem(spec, "observed"));
    if (idx(obs.ncol()) != d_) bad_list("observed", "a logical matrix with d columns");
    pattern_ = INTEGER(pat);
    npattern_ = idx(obs.nrow()) + 1;
    for (idx t = 0; t < T_; ++t)
      if (pattern_[t] < 0 || idx(pattern_[t]) >= npattern_)
        bad_list("pattern", "indices of rows of 'observed' (0 for complete rows)");
    for (idx g = 1; g < npattern_; ++g) {
      std::vector<bool> o(d_);
      for (idx k = 0; k < d_; ++k) o[k] = obs(int(g - 1), int(k)) == TRUE;
      observed.push_back(o);
    }
  }

  fac_.resize(npattern_ * m_);
  std::vector<double> A;
  for (idx g = 0; g < npattern_; ++g) {
    for (idx j = 0; j < m_; ++j) {
      factor& f = fac_[g * m_ + j];
      const double* Sj = S.begin() + j * d_ * d_;
      for (idx k = 0; k < d_; ++k) (observed[g][k] ? f.obs : f.mis).push_back(k);
      const idx no = f.obs.size(), nm = f.mis.size();
      auto s = [&](idx a, idx b) {
        if (diagonal_ && a != b) return 0.0;
        return a <= b ? Sj[a + b * d_] : Sj[b + a * d_];  // upper triangle
      };
      A.assign(no * no, 0.0);
      for (idx a = 0; a < no; ++a)
        for (idx b = 0; b < no; ++b) A[a + b * no] = s(f.obs[a], f.obs[b]);
      if (!cholesky(A.data(), no)) not_pd(j);
      double logdet = 0.0;
      for (idx a = 0; a < no; ++a) logdet += std::log(A[a + a * no]);
      f.constant = -0.5 * double(no) * log_2pi - logdet;
      invert_lower(A.data(), no);
      f.rooti = A;
      if (nm == 0) continue;
      // K = S_mo S_oo^-1 = (S_mo L^-T) L^-1.
      std::vector<double> H(nm * no, 0.0);  // S_mo L^-T
      for (idx a = 0; a < nm; ++a)
        for (idx b = 0; b < no; ++b) {
          double v = 0.0;
          for (idx c = 0; c <= b; ++c) v += s(f.mis[a], f.obs[c]) * A[b + c * no];
          H[a + b * nm] = v;
        }
      f.K.assign(nm * no, 0.0);
      for (idx a = 0; a < nm; ++a)
        for (idx c = 0; c < no; ++c) {
          double v = 0.0;
          for (idx b = c; b < no; ++b) v += H[a + b * nm] * A[b + c * no];
          f.K[a + c * nm] = v;
        }
      f.C.assign(nm * nm, 0.0);
      for (idx a = 0; a < nm; ++a)
        for (idx b = 0; b < nm; ++b) {
          double v = s(f.mis[a], f.mis[b]);
          for (idx c = 0; c < no; ++c) v -= H[a + c * nm] * H[b + c * nm];
          f.C[a + b * nm] = v;
        }
    }
  }
}

// Rows are taken in blocks; within a block, the rows of one pattern are
// gathered so that the triangular product runs over many rows at a time.
void mvn_family::logdens(idx r0, idx r1, double* out, double* scratch) const {
  double* diff = scratch;              // block_rows x d, by column
  double* z = diff + block_rows * d_;  // block_rows
  double* q = z + block_rows;          // block_rows
  idx rows[block_rows];
  for (idx b0 = r0; b0 < r1; b0 += block_rows) {
    const idx nb = std::min(block_rows, r1 - b0);
    for (idx g = 0; g < npattern_; ++g) {
      idx n = 0;
      for (idx r = 0; r < nb; ++r)
        if (idx(pattern_of(b0 + r)) == g) rows[n++] = b0 + r;
      if (n == 0) continue;
      for (idx j = 0; j < m_; ++j) {
        const factor& f = fac(g, j);
        const idx no = f.obs.size();
        for (idx a = 0; a < no; ++a) {
          const idx k = f.obs[a];
          const double* yk = y_ + k * T_;
          double* dk = diff + a * block_rows;
          if (p_ == 1) {
            const double mu = B_[j * d_ + k];
            for (idx r = 0; r < n; ++r) dk[r] = yk[rows[r]] - mu;
          } else {
            for (idx r = 0; r < n; ++r) dk[r] = yk[rows[r]] - mean(rows[r], j, k);
          }
        }
        for (idx r = 0; r < n; ++r) q[r] = 0.0;
        const double* L = f.rooti.data();
        for (idx a = 0; a < no; ++a) {
          if (diagonal_) {
            const double l = L[a + a * no];
            const double* da = diff + a * block_rows;
            for (idx r = 0; r < n; ++r) z[r] = l * da[r];
          } else {
            for (idx r = 0; r < n; ++r) z[r] = 0.0;
            for (idx c = 0; c <= a; ++c) {
              const double l = L[a + c * no];
              const double* dc = diff + c * block_rows;
              for (idx r = 0; r < n; ++r) z[r] += l * dc[r];
            }
          }
          for (idx r = 0; r < n; ++r) q[r] += z[r] * z[r];
        }
        for (idx r = 0; r < n; ++r)
          out[(rows[r] - r0) * m_ + j] = f.constant - 0.5 * q[r];
      }
    }
  }
}

// Per state: sw, Szz (p x p), Szy (p x d), Syy (d x d), by column. Only the
// upper triangles of the symmetric blocks are summed; wrap_stats mirrors them.
void mvn_family::accumulate(idx r0, idx r1, const double* W, double* acc,
                            double* scratch) const {
  double* yh = scratch;  // d
  double* z = yh + d_;   // p
  double* r = z + p_;    // d: observed residuals
  double* wy = r + d_;   // block_rows
  // Blocks of complete rows: every sum is a dot product over the block's
  // rows, which runs over contiguous columns.
  for (idx b0 = r0; b0 < r1; b0 += block_rows) {
    const idx nb = std::min(block_rows, r1 - b0);
    bool complete = true;
    for (idx t = b0; t < b0 + nb && complete; ++t) complete = pattern_of(t) == 0;
    if (!complete) {
      accumulate_rows(b0, b0 + nb, W + (b0 - r0) * m_, acc, scratch);
      continue;
    }
    const double* Wb = W + (b0 - r0) * m_;
    for (idx j = 0; j < m_; ++j) {
      double* s = acc + j * stride_;
      double* Szz = s + 1;
      double* Szy = Szz + p_ * p_;
      double* Syy = Szy + p_ * d_;
      double* w = wy + block_rows;  // the state's weights, contiguous
      for (idx r = 0; r < nb; ++r) w[r] = Wb[r * m_ + j];
      const double sw = sum(w, nb);
      s[0] += sw;
      // Covariate columns: l = 0 is the constant.
      auto zcol = [&](idx l) { return x_ + (l - 1) * T_ + b0; };
      Szz[0] += sw;
      for (idx b = 1; b < p_; ++b) {
        const double* xb = zcol(b);
        for (idx r = 0; r < nb; ++r) wy[r] = w[r] * xb[r];
        Szz[b * p_] += sum(wy, nb);
        for (idx a = 1; a <= b; ++a) Szz[a + b * p_] += dot(wy, zcol(a), nb);
      }
      for (idx k = 0; k < d_; ++k) {
        const double* yk = y_ + k * T_ + b0;
        for (idx r = 0; r < nb; ++r) wy[r] = w[r] * yk[r];
        Szy[k * p_] += sum(wy, nb);
        for (idx a = 1; a < p_; ++a) Szy[a + k * p_] += dot(wy, zcol(a), nb);
        for (idx a = 0; a <= k; ++a) Syy[a + k * d_] += dot(wy, y_ + a * T_ + b0, nb);
      }
    }
  }
}

void mvn_family::accumulate_rows(idx r0, idx r1, const double* W, double* acc,
                                 double* scratch) const {
  double* yh = scratch;
  double* z = yh + d_;
  double* r = z + p_;
  for (idx t = r0; t < r1; ++t) {
    const int g = pattern_of(t);
    const double* w = W + (t - r0) * m_;
    z[0] = 1.0;
    for (idx l = 1; l < p_; ++l) z[l] = x_[t + (l - 1) * T_];
    for (idx j = 0; j < m_; ++j) {
      const double wj = w[j];
      if (wj == 0.0) continue;
      const factor& f = fac(idx(g), j);
      if (g == 0) {
        for (idx k = 0; k < d_; ++k) yh[k] = y_[t + k * T_];
      } else {
        const idx no = f.obs.size(), nm = f.mis.size();
        for (idx a = 0; a < no; ++a) {
          const idx k = f.obs[a];
          yh[k] = y_[t + k * T_];
          r[a] = yh[k] - mean(t, j, k);
        }
        for (idx a = 0; a < nm; ++a) {
          double v = mean(t, j, f.mis[a]);
          for (idx c = 0; c < no; ++c) v += f.K[a + c * nm] * r[c];
          yh[f.mis[a]] = v;
        }
      }
      double* s = acc + j * stride_;
      double* Szz = s + 1;
      double* Szy = Szz + p_ * p_;
      double* Syy = Szy + p_ * d_;
      s[0] += wj;
      for (idx b = 0; b < p_; ++b) {
        const double wz = wj * z[b];
        for (idx a = 0; a <= b; ++a) Szz[a + b * p_] += wz * z[a];
      }
      for (idx k = 0; k < d_; ++k) {
        const double wy = wj * yh[k];
        for (idx a = 0; a < p_; ++a) Szy[a + k * p_] += wy * z[a];
        for (idx a = 0; a <= k; ++a) Syy[a + k * d_] += wy * yh[a];
      }
      if (g != 0) {
        const idx nm = f.mis.size();
        for (idx b = 0; b < nm; ++b)
          for (idx a = 0; a < nm; ++a) {
            const idx ka = f.mis[a], kb = f.mis[b];
            if (ka <= kb) Syy[ka + kb * d_] += wj * f.C[a + b * nm];
          }
      }
    }
  }
}

SEXP mvn_family::wrap_stats(const double* acc) const {
  Rcpp::NumericVector sw(m_);
  Rcpp::NumericVector Szz(Rcpp::Dimension(p_, p_, m_));
  Rcpp::NumericVector Szy(Rcpp::Dimension(p_, d_, m_));
  Rcpp::NumericVector Syy(Rcpp::Dimension(d_, d_, m_));
  for (idx j = 0; j < m_; ++j) {
    const double* s = acc + j * stride_;
    sw[j] = s[0];
    const double* zz = s + 1;
    const double* zy = zz + p_ * p_;
    const double* yy = zy + p_ * d_;
    for (idx b = 0; b < p_; ++b)
      for (idx a = 0; a < p_; ++a)
        Szz[j * p_ * p_ + a + b * p_] = a <= b ? zz[a + b * p_] : zz[b + a * p_];
    for (idx k = 0; k < p_ * d_; ++k) Szy[j * p_ * d_ + k] = zy[k];
    for (idx b = 0; b < d_; ++b)
      for (idx a = 0; a < d_; ++a)
        Syy[j * d_ * d_ + a + b * d_] = a <= b ? yy[a + b * d_] : yy[b + a * d_];
  }
  return Rcpp::List::create(Rcpp::Named("sw") = sw, Rcpp::Named("Szz") = Szz,
                            Rcpp::Named("Szy") = Szy, Rcpp::Named("Syy") = Syy);
}

}  // namespace

family* make_mvn(const data_view& data, Rcpp::List spec) {
  return new mvn_family(data, spec);
}

}  // namespace engine
}  // namespace quorval
