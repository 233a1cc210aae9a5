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
//
// "xtrans": covariates on the transitions; the matrix of each step is formed
// from the coefficients and the row's design (xtrans_rows.h) as the pass
// reaches it. Its statistics are what the M step needs: the pair counts
// weighted by each column of the design (m x m x k), and per row the pairs
// out of each origin over its free moves (T x m).
#include <algorithm>
#include <atomic>

#include "engine.h"
#include "xtrans_rows.h"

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
    M = 0;
    for (idx i = 0; i < m; ++i) {
      if (size[i] < 1) bad_list("size", "whole numbers of at least 1");
      entry_[i] = M;
      M += idx(size[i]);
    }
    if (nh != M) bad_list("hazard", "a vector of length sum(size)");
    block.resize(M);
    next_.resize(M);
    for (idx i = 0; i < m; ++i)
      for (idx r = entry_[i]; r < entry_[i] + idx(size[i]); ++r) {
        block[r] = i;
        next_[r] = (r + 1 < entry_[i] + idx(size[i])) ? r + 1 : r;
      }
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
  void forward(idx, const double* prev, double* out) const override {
    double E[64];
    std::vector<double> big;
    double* e = m <= 64 ? E : (big.resize(m), big.data());
    for (idx i = 0; i < m; ++i) e[i] = 0.0;
    for (idx r = 0; r < M; ++r) {
      e[block[r]] += prev[r] * h_[r];
      out[r] = 0.0;
    }
    for (idx r = 0; r < M; ++r) out[next_[r]] += prev[r] * s_[r];
    for (idx k = 0; k < m; ++k) {
      double v = 0.0;
      for (idx i = 0; i < m; ++i) v += e[i] * omega_[i + k * m];
      out[entry_[k]] += v;
    }
  }
  void backward(idx, const double* w, double* out) const override {
    double F[64];
    std::vector<double> big;
    double* f = m <= 64 ? F : (big.resize(m), big.data());
    for (idx i = 0; i < m; ++i) {
      double v = 0.0;
      for (idx k = 0; k < m; ++k) v += omega_[i + k * m] * w[entry_[k]];
      f[i] = v;
    }
    for (idx r = 0; r < M; ++r) out[r] = s_[r] * w[next_[r]] + h_[r] * f[block[r]];
  }
  // fixed: stay (M), exit (M), switch (m x m).
  void pairs(idx, const double* a, const double* w, double scale,
             chain_acc& acc) const override {
    double* stay = acc.fixed.data();
    double* exit = stay + M;
    double* sw = exit + M;
    double E[64], F[64];
    std::vector<double> big;
    double *e = E, *f = F;
    if (m > 64) {
      big.resize(2 * m);
      e = big.data();
      f = e + m;
    }
    for (idx i = 0; i < m; ++i) {
      double v = 0.0;
      for (idx k = 0; k < m; ++k) v += omega_[i + k * m] * w[entry_[k]];
      f[i] = v;
      e[i] = 0.0;
    }
    for (idx r = 0; r < M; ++r) {
      const double ah = a[r] * h_[r];
      stay[r] += a[r] * s_[r] * w[next_[r]] * scale;
      exit[r] += ah * f[block[r]] * scale;
      e[block[r]] += ah;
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
  std::vector<idx> entry_, next_;
  std::vector<double> h_, s_, omega_, delta_;
};

class xtrans_chain : public chain {
 public:
  xtrans_chain(SEXP model, idx T, idx m_emis) : id_(++count_) {
    read_xtrans(model, T, m_emis, rows_, delta_);
    M = m = m_emis;
    block.resize(M);
    for (idx r = 0; r < M; ++r) block[r] = r;
    // Rows that start a series have no pairs: they stay 0.
    origin_ = Rcpp::NumericMatrix(quorval::r_alloc_matrix(REALSXP, int(T), int(m)));
    origin_ptr_ = origin_.begin();
    std::fill(origin_ptr_, origin_ptr_ + T * m, 0.0);
  }
  void first(double* a) const override { std::copy(delta_.begin(), delta_.end(), a); }
  void forward(idx t, const double* prev, double* out) const override {
    const double* P = step(t);
    for (idx j = 0; j < M; ++j) {
      const double* c = P + j * M;
      double s = 0.0;
      for (idx i = 0; i < M; ++i) s += prev[i] * c[i];
      out[j] = s;
    }
  }
  void backward(idx t, const double* w, double* out) const override {
    const double* P = step(t);
    for (idx i = 0; i < M; ++i) out[i] = 0.0;
    for (idx j = 0; j < M; ++j) {
      const double* c = P + j * M;
      const double wj = w[j];
      for (idx i = 0; i < M; ++i) out[i] += c[i] * wj;
    }
  }
  // fixed: the pair counts times each column of the design, (i, j, c).
  void pairs(idx t, const double* a, const double* w, double scale,
             chain_acc& acc) const override {
    const double* P = step(t);
    double* x = scratch().xi.data();
    const idx MM = M * M;
    for (idx j = 0; j < M; ++j) {
      const double c = w[j] * scale;
      for (idx i = 0; i < M; ++i) x[i + j * M] = a[i] * P[i + j * M] * c;
    }
    for (idx c = 0; c < rows_.k; ++c) {
      const double v = rows_.X[t + c * rows_.T];
      double* dst = acc.fixed.data() + c * MM;
      for (idx e = 0; e < MM; ++e) dst[e] += x[e] * v;
    }
    // Each row belongs to one job, so the rows are written by one thread.
    for (idx i = 0; i < M; ++i) {
      double s = 0.0;
      for (idx j = 0; j < M; ++j)
        if (rows_.free[i + j * M]) s += x[i + j * M];
      origin_ptr_[t + i * rows_.T] = s;
    }
  }
  void init_acc(chain_acc& acc) const override {
    acc.fixed.assign(M * M * rows_.k, 0.0);
    acc.cls.clear();
    acc.slots.clear();
  }
  SEXP wrap_trans(const chain_acc& total) const override {
    Rcpp::NumericVector counts(Rcpp::Dimension(M, M, rows_.k));
    std::copy(total.fixed.begin(), total.fixed.end(), counts.begin());
    return Rcpp::List::create(Rcpp::Named("counts") = counts,
                              Rcpp::Named("origin") = origin_);
  }

 private:
  // The matrix of row t in the thread's own buffer; the backward step and the
  // pairs of a row, called in turn, form it once.
  struct cache {
    unsigned long owner = 0;
    idx t = 0;
    std::vector<double> P, eta, xi;
  };
  cache& scratch() const {
    static thread_local cache c;
    return c;
  }
  const double* step(idx t) const {
    cache& c = scratch();
    if (c.owner != id_ || c.t != t || c.P.size() != M * M) {
      c.P.resize(M * M);
      c.xi.resize(M * M);
      c.eta.resize(M * M + 2 * M);
      rows_.fill(t, c.P.data(), c.eta.data());
      c.owner = id_;
      c.t = t;
    }
    return c.P.data();
  }

  xtrans_rows rows_;
  std::vector<double> delta_;
  Rcpp::NumericMatrix origin_;
  double* origin_ptr_ = nullptr;
  unsigned long id_;
  static std::atomic<unsigned long> count_;
};

std::atomic<unsigned long> xtrans_chain::count_(0);

}  // namespace

void read_xtrans(SEXP model, idx T, idx m, xtrans_rows& rows,
                 std::vector<double>& delta) {
  idx nd = 0;
  const double* d = real_elem(model, "delta", nd);
  if (nd != m) bad_list("delta", "a vector with one entry per state");
  delta.assign(d, d + nd);
  SEXP beta = list_elem(model, "beta");
  const std::vector<idx> bd = dims_of(beta, 3, "beta");
  if (bd[0] != m || bd[1] != m || bd[2] < 1) bad_list("beta", "an m x m x k array");
  SEXP X = list_elem(model, "X");
  if (TYPEOF(X) != REALSXP || !Rf_isMatrix(X) || idx(Rf_nrows(X)) != T ||
      idx(Rf_ncols(X)) != bd[2])
    bad_list("X", "a matrix with one row per row and one column per slice of beta");
  SEXP fixed = list_elem(model, "fixed");
  const double* fx = nullptr;
  if (fixed != R_NilValue) {
    const std::vector<idx> fd = dims_of(fixed, 2, "fixed");
    if (fd[0] != m || fd[1] != m) bad_list("fixed", "NULL or an m x m matrix");
    fx = REAL_RO(quorval::readable(fixed));
  }
  rows.m = m;
  rows.k = bd[2];
  rows.T = T;
  rows.beta = REAL_RO(quorval::readable(beta));
  rows.X = REAL_RO(quorval::readable(X));
  rows.setup(fx);
}

chain* make_chain(SEXP model, idx T, idx m) {
  const std::string type = string_elem(model, "type");
  if (type == "indexed") return new indexed_chain(model, T, m);
  if (type == "hsmm") return new hsmm_chain(model, m);
  if (type == "xtrans") return new xtrans_chain(model, T, m);
  bad_list("type", "\"indexed\", \"hsmm\" or \"xtrans\"");
}

}  // namespace engine
}  // namespace quorval
