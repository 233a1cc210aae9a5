// Hidden chains of the fitting engine.
//
// "indexed": every step uses one of G transition matrices, picked per row.
// G = 1 is the homogeneous chain; one matrix per distinct gap serves time
// gaps and continuous time; one per row serves transition covariates. Pair
// statistics are kept per matrix.
//
// "hsmm": the Markov chain of a semi-Markov chain, by its structure. State r of
// a block either moves on to r + 1 (stays, for the last of its block) or ends
// the dwell and enters the first state of another block through omega, so a
// step costs O(M + m^2) instead of O(M^2).
#include <algorithm>

#include "engine.h"

namespace quorval {
namespace engine {

namespace {

class indexed_chain : public chain {
 public:
  indexed_chain(SEXP model, idx T, idx m_emis) {
    idx nd = 0;
    const double* delta = real_elem(model, "delta", nd);
    SEXP P = list_elem(model, "P");
    const std::vector<idx> pd = dims_of(P, 3, "P");
    M = idx(pd[0]);
    if (idx(pd[1]) != M || M < 1) bad_list("P", "an M x M x G array");
    if (nd != M) bad_list("delta", "a vector with one entry per row of P");
    G_ = idx(pd[2]);
    if (G_ < 1) bad_list("P", "an array with at least one slice");
    m = m_emis;
    if (M != m) bad_list("P", "one row per state of the emission family");
    block.resize(M);
    for (idx r = 0; r < M; ++r) block[r] = r;
    delta_.assign(delta, delta + nd);
    P_ = REAL_RO(quorval::readable(P));
    SEXP index = list_elem(model, "index");
    if (index != R_NilValue) {
      if (TYPEOF(index) != INTSXP || idx(Rf_xlength(index)) != T)
        bad_list("index", "an integer vector with one entry per row");
      index_ = INTEGER_RO(quorval::readable(index));
      // Entries at the first rows of series are never read; others must be valid.
      for (idx t = 0; t < T; ++t)
        if (index_[t] != NA_INTEGER && (index_[t] < 1 || idx(index_[t]) > G_))
          bad_list("index", "slice numbers of P");
    } else if (G_ != 1) {
      bad_list("index", "given when P has more than one slice");
    }
  }
  void first(double* a) const override { std::copy(delta_.begin(), delta_.end(), a); }
  const double* slice(idx t) const {
    if (!index_) return P_;
    const int g = index_[t];
    return P_ + idx(g == NA_INTEGER ? 0 : g - 1) * M * M;
  }
  idx klass(idx t) const {
    if (!index_) return 0;
    const int g = index_[t];
    return g == NA_INTEGER ? 0 : idx(g - 1);
  }
  void forward(idx t, const double* prev, double* out) const override {
    const double* P = slice(t);
    for (idx j = 0; j < M; ++j) {
      const double* c = P + j * M;
      double s = 0.0;
      for (idx i = 0; i < M; ++i) s += prev[i] * c[i];
      out[j] = s;
    }
  }
  void backward(idx t, const double* w, double* out) const override {
    const double* P = slice(t);
    for (idx i = 0; i < M; ++i) out[i] = 0.0;
    for (idx j = 0; j < M; ++j) {
      const double* c = P + j * M;
      const double wj = w[j];
      for (idx i = 0; i < M; ++i) out[i] += c[i] * wj;
    }
  }
  void pairs(idx t, const double* a, const double* w, double scale,
             chain_acc& acc) const override {
    const idx g = klass(t);
    std::vector<int>& slot_of = *acc.slot_of;
    int s = slot_of[g];
    if (s < 0) {
      s = int(acc.cls.size());
      slot_of[g] = s;
      acc.cls.push_back(int(g));
      acc.slots.resize(acc.slots.size() + M * M, 0.0);
    }
    double* X = acc.slots.data() + idx(s) * M * M;
    const double* P = slice(t);
    for (idx j = 0; j < M; ++j) {
      const double c = w[j] * scale;
      const double* pc = P + j * M;
      double* xc = X + j * M;
      for (idx i = 0; i < M; ++i) xc[i] += a[i] * pc[i] * c;
    }
  }
  void init_acc(chain_acc& acc) const override {
    acc.fixed.clear();
    acc.cls.clear();
    acc.slots.clear();
  }
  idx nclass() const override { return G_; }
  SEXP wrap_trans(const chain_acc& total) const override {
    Rcpp::NumericVector out(Rcpp::Dimension(M, M, G_));
    std::fill(out.begin(), out.end(), 0.0);
    for (idx s = 0; s < total.cls.size(); ++s)
      std::copy(total.slots.begin() + s * M * M, total.slots.begin() + (s + 1) * M * M,
                out.begin() + idx(total.cls[s]) * M * M);
    return out;
  }

 private:
  std::vector<double> delta_;
  const double* P_ = nullptr;
  const int* index_ = nullptr;
  idx G_ = 1;
};

// sum_r p[r] h[r] in four interleaved partial sums, so that a long block is
// not one chain of dependent additions.
double dot_run(const double* p, const double* h, idx n) {
  double s0 = 0.0, s1 = 0.0, s2 = 0.0, s3 = 0.0;
  idx r = 0;
  for (; r + 4 <= n; r += 4) {
    s0 += p[r] * h[r];
    s1 += p[r + 1] * h[r + 1];
    s2 += p[r + 2] * h[r + 2];
    s3 += p[r + 3] * h[r + 3];
  }
  for (; r < n; ++r) s0 += p[r] * h[r];
  return (s0 + s1) + (s2 + s3);
}

class hsmm_chain : public chain {
 public:
  hsmm_chain(SEXP model, idx m_emis) {
    idx nd = 0, ns = 0, nh = 0;
    const double* delta = real_elem(model, "delta", nd);
    SEXP omega_r = list_elem(model, "omega");
    const std::vector<idx> od = dims_of(omega_r, 2, "omega");
    const double* omega = REAL_RO(quorval::readable(omega_r));
    const int* size = int_elem(model, "size", ns);
    const double* hazard = real_elem(model, "hazard", nh);
    m = ns;
    if (m != m_emis)
      bad_list("size", "one aggregate size per state of the emission family");
    if (nd != m) bad_list("delta", "a vector with one entry per state");
    if (od[0] != m || od[1] != m) bad_list("omega", "an m x m matrix");
    entry_.resize(m);
    size_.resize(m);
    M = 0;
    for (idx i = 0; i < m; ++i) {
      if (size[i] < 1) bad_list("size", "whole numbers of at least 1");
      entry_[i] = M;
      size_[i] = idx(size[i]);
      M += idx(size[i]);
    }
    if (nh != M) bad_list("hazard", "a vector of length sum(size)");
    block.resize(M);
    for (idx i = 0; i < m; ++i)
      for (idx r = entry_[i]; r < entry_[i] + idx(size[i]); ++r) block[r] = i;
    h_.assign(hazard, hazard + nh);
    s_.resize(M);
    for (idx r = 0; r < M; ++r) s_[r] = (1.0 - h_[r] > 0.0) ? 1.0 - h_[r] : 0.0;
    omega_.assign(m * m, 0.0);
    for (idx i = 0; i < m; ++i)
      for (idx k = 0; k < m; ++k) omega_[i + k * m] = i == k ? 0.0 : omega[i + k * m];
    delta_.assign(delta, delta + nd);
  }
  void first(double* a) const override {
    std::fill(a, a + M, 0.0);
    for (idx i = 0; i < m; ++i) a[entry_[i]] = delta_[i];
  }
  // Each block is walked as one contiguous run (moves to the next state, the
  // last one stays), so the loops over the expanded states carry no index
  // vectors.
  void forward(idx, const double* prev, double* out) const override {
    double E[64];
    std::vector<double> big;
    double* e = m <= 64 ? E : (big.resize(m), big.data());
    for (idx i = 0; i < m; ++i) {
      const idx a = entry_[i], n = size_[i];
      const double* p = prev + a;
      const double* h = h_.data() + a;
      const double* s = s_.data() + a;
      double* o = out + a;
      e[i] = dot_run(p, h, n);
      for (idx r = 1; r < n; ++r) o[r] = p[r - 1] * s[r - 1];
      if (n > 1) {
        o[n - 1] += p[n - 1] * s[n - 1];
        o[0] = 0.0;
      } else {
        o[0] = p[0] * s[0];
      }
    }
    for (idx k = 0; k < m; ++k) {
      double v = 0.0;
      for (idx i = 0; i < m; ++i) v += e[i] * omega_[i + k * m];
      out[entry_[k]] += v;
    }
  }
  void backward(idx, const double* w, double* out) const override {
    for (idx i = 0; i < m; ++i) {
      double f = 0.0;
      for (idx k = 0; k < m; ++k) f += omega_[i + k * m] * w[entry_[k]];
      const idx a = entry_[i], n = size_[i];
      const double* h = h_.data() + a;
      const double* s = s_.data() + a;
      const double* ww = w + a;
      double* o = out + a;
      for (idx r = 0; r + 1 < n; ++r) o[r] = s[r] * ww[r + 1] + h[r] * f;
      o[n - 1] = s[n - 1] * ww[n - 1] + h[n - 1] * f;
    }
  }
  // fixed: stay (M), exit (M), switch (m x m).
  void pairs(idx, const double* a, const double* w, double scale,
             chain_acc& acc) const override {
    double* stay = acc.fixed.data();
    double* exit = stay + M;
    double* sw = exit + M;
    double E[64];
    std::vector<double> big;
    double* e = m <= 64 ? E : (big.resize(m), big.data());
    for (idx i = 0; i < m; ++i) {
      double f = 0.0;
      for (idx k = 0; k < m; ++k) f += omega_[i + k * m] * w[entry_[k]];
      const idx b = entry_[i], n = size_[i];
      const double* p = a + b;
      const double* h = h_.data() + b;
      const double* s = s_.data() + b;
      const double* ww = w + b;
      double* st = stay + b;
      double* ex = exit + b;
      for (idx r = 0; r + 1 < n; ++r) {
        st[r] += p[r] * s[r] * ww[r + 1] * scale;
        ex[r] += p[r] * h[r] * f * scale;
      }
      st[n - 1] += p[n - 1] * s[n - 1] * ww[n - 1] * scale;
      ex[n - 1] += p[n - 1] * h[n - 1] * f * scale;
      e[i] = dot_run(p, h, n);
    }
    for (idx k = 0; k < m; ++k) {
      const double c = w[entry_[k]] * scale;
      for (idx i = 0; i < m; ++i) sw[i + k * m] += e[i] * omega_[i + k * m] * c;
    }
  }
  void init_acc(chain_acc& acc) const override { acc.fixed.assign(2 * M + m * m, 0.0); }
  SEXP wrap_trans(const chain_acc& total) const override {
    Rcpp::NumericVector stay(total.fixed.begin(), total.fixed.begin() + M);
    Rcpp::NumericVector exit(total.fixed.begin() + M, total.fixed.begin() + 2 * M);
    const int mi = int(m);
    Rcpp::NumericMatrix sw(mi, mi, total.fixed.begin() + 2 * M);
    return Rcpp::List::create(Rcpp::Named("stay") = stay, Rcpp::Named("exit") = exit,
                              Rcpp::Named("switch") = sw);
  }

 private:
  std::vector<idx> entry_, size_;
  std::vector<double> h_, s_, omega_, delta_;
};

}  // namespace

chain* make_chain(SEXP model, idx T, idx m) {
  const std::string type = string_elem(model, "type");
  if (type == "indexed") return new indexed_chain(model, T, m);
  if (type == "hsmm") return new hsmm_chain(model, m);
  bad_list("type", "\"indexed\" or \"hsmm\"");
}

}  // namespace engine
}  // namespace quorval
