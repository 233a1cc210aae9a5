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
#include "family_mvn_parts.h"
#include "linalg.h"

namespace quorval {
namespace engine {

namespace {

constexpr idx block_rows = 64;

using linalg::cholesky_lower;
using linalg::invert_lower;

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

// Rows are taken a lane at a time in the quadratic forms: a fixed trip count
// lets the compiler keep a lane's sums in vector registers.
constexpr idx lane = 4;

// q[r] = |L d_r|^2 for the rows r < nr of diff (block_rows x n by column),
// L lower triangular n x n (diagonal: its diagonal only). Whole lanes first,
// then the last rows one at a time.
void quad_form(const double* L, idx n, bool diagonal, const double* diff, idx nr,
               double* q) {
  idx r0 = 0;
  for (; r0 + lane <= nr; r0 += lane) {
    double acc[lane] = {0.0};
    for (idx a = 0; a < n; ++a) {
      double z[lane];
      if (diagonal) {
        const double l = L[a + a * n];
        const double* da = diff + a * block_rows + r0;
        for (idx r = 0; r < lane; ++r) z[r] = l * da[r];
      } else {
        const double l0 = L[a];
        const double* d0 = diff + r0;
        for (idx r = 0; r < lane; ++r) z[r] = l0 * d0[r];
        for (idx c = 1; c <= a; ++c) {
          const double l = L[a + c * n];
          const double* dc = diff + c * block_rows + r0;
          for (idx r = 0; r < lane; ++r) z[r] += l * dc[r];
        }
      }
      for (idx r = 0; r < lane; ++r) acc[r] += z[r] * z[r];
    }
    for (idx r = 0; r < lane; ++r) q[r0 + r] = acc[r];
  }
  for (; r0 < nr; ++r0) {
    double acc = 0.0;
    for (idx a = 0; a < n; ++a) {
      double z;
      if (diagonal) {
        z = L[a + a * n] * diff[a * block_rows + r0];
      } else {
        z = L[a] * diff[r0];
        for (idx c = 1; c <= a; ++c) z += L[a + c * n] * diff[c * block_rows + r0];
      }
      acc += z * z;
    }
    q[r0] = acc;
  }
}

using factor = mvn_parts::pattern_factor;

// The rows of one block of a call, grouped by missingness pattern.
struct groups {
  idx n = 0;
  int pat[block_rows];
  idx start[block_rows + 1];
  idx rows[block_rows];
};

class mvn_family : public family {
 public:
  mvn_family(const data_view& data, SEXP model);
  idx nstate() const override { return m_; }
  idx scratch_size() const override { return block_rows * (2 * d_ + 2); }
  void logdens(idx r0, idx r1, double* out, double* scratch) const override;
  idx stat_size() const override { return m_ * stride_; }
  void accumulate(idx r0, idx r1, const double* W, double* acc,
                  double* scratch) const override;
  SEXP wrap_stats(const double* acc) const override;

 private:
  void group_rows(idx b0, idx nb, groups& G) const;
  void complete_rows(idx j, idx b0, const groups& G, const double* w, double* yh,
                     double* res, double* Syy) const;
  double mean(idx t, idx j, idx k) const {
    return mvn_parts::state_mean(B_, x_, T_, p_, d_, t, j, k);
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

mvn_family::mvn_family(const data_view& data, SEXP model)
    : y_(data.y), x_(data.x), T_(data.T), d_(data.d), q_(data.q), p_(data.q + 1) {
  const double* S = nullptr;
  m_ = mvn_parts::read_states(model, p_, d_, B_, S);
  diagonal_ = flag_elem(model, "diagonal");
  stride_ = 1 + p_ * p_ + p_ * d_ + d_ * d_;

  const std::vector<std::vector<bool>> observed =
      mvn_parts::read_patterns(model, T_, d_, pattern_);
  npattern_ = observed.size();

  fac_.resize(npattern_ * m_);
  std::vector<double> A;
  for (idx g = 0; g < npattern_; ++g) {
    for (idx j = 0; j < m_; ++j) {
      factor& f = fac_[g * m_ + j];
      const double* Sj = S + j * d_ * d_;
      for (idx k = 0; k < d_; ++k) (observed[g][k] ? f.obs : f.mis).push_back(k);
      const idx no = f.obs.size(), nm = f.mis.size();
      auto s = [&](idx a, idx b) { return mvn_parts::cov_elem(Sj, d_, diagonal_, a, b); };
      A.assign(no * no, 0.0);
      for (idx a = 0; a < no; ++a)
        for (idx b = 0; b < no; ++b) A[a + b * no] = s(f.obs[a], f.obs[b]);
      if (!cholesky_lower(A.data(), no)) not_pd(j);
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

// The rows of a block grouped by missingness pattern, so that each
// (pattern, state) factor is applied to many rows at a time: group i is
// rows[start[i]] .. rows[start[i + 1] - 1], all of pattern pat[i], in row
// order. Complete rows come first; the few patterns of the other rows are
// found by a short search, the one of the previous row being tried first.
void mvn_family::group_rows(idx b0, idx nb, groups& G) const {
  idx part[block_rows], gid[block_rows], cnt[block_rows];
  int seen[block_rows];
  idx nc = 0, np = 0, ng = 0, last = 0;
  for (idx r = 0; r < nb; ++r) {
    const int g = pattern_of(b0 + r);
    if (g == 0) {
      G.rows[nc++] = b0 + r;
      continue;
    }
    if (ng == 0 || seen[last] != g) {
      last = 0;
      while (last < ng && seen[last] != g) ++last;
      if (last == ng) {
        seen[ng] = g;
        cnt[ng++] = 0;
      }
    }
    ++cnt[last];
    gid[np] = last;
    part[np++] = b0 + r;
  }
  G.n = 0;
  if (nc > 0) {
    G.pat[0] = 0;
    G.start[0] = 0;
    G.n = 1;
  }
  idx off[block_rows];
  for (idx k = 0, o = nc; k < ng; ++k) {
    G.pat[G.n + k] = seen[k];
    G.start[G.n + k] = o;
    off[k] = o;
    o += cnt[k];
  }
  for (idx i = 0; i < np; ++i) G.rows[off[gid[i]]++] = part[i];
  G.n += ng;
  G.start[G.n] = nb;
}

void mvn_family::logdens(idx r0, idx r1, double* out, double* scratch) const {
  double* diff = scratch;              // block_rows x d, by column
  double* q = diff + block_rows * d_;  // block_rows
  groups G;
  for (idx b0 = r0; b0 < r1; b0 += block_rows) {
    const idx nb = std::min(block_rows, r1 - b0);
    group_rows(b0, nb, G);
    for (idx i = 0; i < G.n; ++i) {
      const idx* rows = G.rows + G.start[i];
      const idx n = G.start[i + 1] - G.start[i];
      for (idx j = 0; j < m_; ++j) {
        const factor& f = fac(idx(G.pat[i]), j);
        const idx no = f.obs.size();
        for (idx a = 0; a < no; ++a) {
          const idx k = f.obs[a];
          const double* yk = y_ + k * T_;
          double* dk = diff + a * block_rows;
          if (p_ > 1) {
            for (idx r = 0; r < n; ++r) dk[r] = yk[rows[r]] - mean(rows[r], j, k);
          } else if (n == nb) {
            const double mu = B_[j * d_ + k];
            const double* yb = yk + b0;
            for (idx r = 0; r < n; ++r) dk[r] = yb[r] - mu;
          } else {
            const double mu = B_[j * d_ + k];
            for (idx r = 0; r < n; ++r) dk[r] = yk[rows[r]] - mu;
          }
        }
        quad_form(f.rooti.data(), no, diagonal_, diff, n, q);
        for (idx r = 0; r < n; ++r)
          out[(rows[r] - r0) * m_ + j] = f.constant - 0.5 * q[r];
      }
    }
  }
}

// The block's rows completed under state j: observed components as they are,
// missing ones replaced by their conditional means, into yh (block_rows x d,
// by column, indexed by row - b0). The conditional covariances go straight
// into Syy (upper triangle), weighted by each group's total weight.
void mvn_family::complete_rows(idx j, idx b0, const groups& G, const double* w,
                               double* yh, double* res, double* Syy) const {
  for (idx i = 0; i < G.n; ++i) {
    const idx* rows = G.rows + G.start[i];
    const idx n = G.start[i + 1] - G.start[i];
    if (G.pat[i] == 0) {
      for (idx k = 0; k < d_; ++k) {
        const double* yk = y_ + k * T_;
        double* hk = yh + k * block_rows - b0;
        for (idx r = 0; r < n; ++r) hk[rows[r]] = yk[rows[r]];
      }
      continue;
    }
    const factor& f = fac(idx(G.pat[i]), j);
    const idx no = f.obs.size(), nm = f.mis.size();
    for (idx a = 0; a < no; ++a) {
      const idx k = f.obs[a];
      const double* yk = y_ + k * T_;
      double* hk = yh + k * block_rows - b0;
      double* ra = res + a * block_rows;
      for (idx r = 0; r < n; ++r) {
        const double v = yk[rows[r]];
        hk[rows[r]] = v;
        ra[r] = v - mean(rows[r], j, k);
      }
    }
    for (idx a = 0; a < nm; ++a) {
      const idx k = f.mis[a];
      double* hk = yh + k * block_rows - b0;
      for (idx r = 0; r < n; ++r) {
        double v = mean(rows[r], j, k);
        for (idx c = 0; c < no; ++c) v += f.K[a + c * nm] * res[c * block_rows + r];
        hk[rows[r]] = v;
      }
    }
    double gw = 0.0;
    for (idx r = 0; r < n; ++r) gw += w[rows[r] - b0];
    mvn_parts::add_missing_cov(f, gw, Syy, d_);
  }
}

// Per state: sw, Szz (p x p), Szy (p x d), Syy (d x d), by column. Only the
// upper triangles of the symmetric blocks are summed; wrap_stats mirrors them.
// Every sum is a dot product over a block's rows: over the columns of y for
// a block of complete rows, over the completed rows otherwise.
void mvn_family::accumulate(idx r0, idx r1, const double* W, double* acc,
                            double* scratch) const {
  double* w = scratch;                 // block_rows: the state's weights
  double* wy = w + block_rows;         // block_rows
  double* yh = wy + block_rows;        // block_rows x d
  double* res = yh + block_rows * d_;  // block_rows x d: observed residuals
  groups G;
  for (idx b0 = r0; b0 < r1; b0 += block_rows) {
    const idx nb = std::min(block_rows, r1 - b0);
    group_rows(b0, nb, G);
    const bool complete = G.n == 1 && G.pat[0] == 0;
    const double* Wb = W + (b0 - r0) * m_;
    for (idx j = 0; j < m_; ++j) {
      double* s = acc + j * stride_;
      double* Szz = s + 1;
      double* Szy = Szz + p_ * p_;
      double* Syy = Szy + p_ * d_;
      for (idx r = 0; r < nb; ++r) w[r] = Wb[r * m_ + j];
      if (!complete) complete_rows(j, b0, G, w, yh, res, Syy);
      auto ycol = [&](idx k) {
        return complete ? y_ + k * T_ + b0 : yh + k * block_rows;
      };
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
        const double* yk = ycol(k);
        for (idx r = 0; r < nb; ++r) wy[r] = w[r] * yk[r];
        Szy[k * p_] += sum(wy, nb);
        for (idx a = 1; a < p_; ++a) Szy[a + k * p_] += dot(wy, zcol(a), nb);
        for (idx a = 0; a <= k; ++a) Syy[a + k * d_] += dot(wy, ycol(a), nb);
      }
    }
  }
}

SEXP mvn_family::wrap_stats(const double* acc) const {
  Rcpp::NumericVector sw(m_);
  for (idx j = 0; j < m_; ++j) sw[j] = acc[j * stride_];
  const mvn_parts::moments M = mvn_parts::wrap_moments(acc, m_, stride_, 1, p_, d_);
  return Rcpp::List::create(Rcpp::Named("sw") = sw, Rcpp::Named("Szz") = M.Szz,
                            Rcpp::Named("Szy") = M.Szy, Rcpp::Named("Syy") = M.Syy);
}

}  // namespace

family* make_mvn(const data_view& data, SEXP model) {
  return new mvn_family(data, model);
}

}  // namespace engine
}  // namespace quorval
