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
// "ct": "indexed" with the slices exp(Q dt) formed here from the rate matrix
// and the distinct gaps; its statistics add the expected times and jumps of
// the M step of Q, so that an iteration crosses to C++ once.
//
// "xtrans": covariates on the transitions; the matrix of each step is formed
// from the coefficients and the row's design (xtrans_rows.h) as the forward
// pass reaches it, and kept for the backward pass. Its statistics are what
// the M step needs: the pair counts weighted by each column of the design
// (m x m x k), and per row the pairs out of each origin over its free moves
// (T x m).
#include <algorithm>
#include <atomic>
#include <cstring>
#include <memory>

#include "engine.h"
#include "xtrans_rows.h"

namespace quorval {
namespace engine {

namespace {

class indexed_chain : public chain {
 public:
  indexed_chain(chain_view v, idx m_emis) : v_(std::move(v)) {
    M = m = v_.M;
    if (M != m_emis) bad_list("P", "one row per state of the emission family");
    if (v_.G != 1 && !v_.index) bad_list("index", "given when P has more than one slice");
    block.resize(M);
    for (idx r = 0; r < M; ++r) block[r] = r;
    delta_.assign(v_.delta.begin(), v_.delta.end());
    P_ = v_.P;
    index_ = v_.index;
    G_ = v_.G;
  }
  void first(double* a) const override { std::copy(delta_.begin(), delta_.end(), a); }
  // Only rows that do not start a series are asked for, and the reader has
  // checked their slices.
  const double* slice(idx t) const { return P_ + klass(t) * M * M; }
  idx klass(idx t) const { return index_ ? idx(index_[t] - 1) : 0; }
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
  const double* fixed_step() const override { return G_ == 1 ? P_ : nullptr; }
  SEXP wrap_trans(const chain_acc& total) const override {
    Rcpp::NumericVector out(Rcpp::Dimension(M, M, G_));
    std::fill(out.begin(), out.end(), 0.0);
    for (idx s = 0; s < total.cls.size(); ++s)
      std::copy(total.slots.begin() + s * M * M, total.slots.begin() + (s + 1) * M * M,
                out.begin() + idx(total.cls[s]) * M * M);
    if (!v_.ct) return out;
    // Continuous time: the expected times and jumps that the M step of Q
    // takes, at the Q of this pass. Left as the integrals give them (the M
    // step clears what rounding made negative), so that the counts of
    // shards add up to those of the whole.
    const arma::cube W(out.begin(), M, M, G_, false, true);
    const arma::mat J = ct_integrals(v_.Q, v_.dt, W);
    Rcpp::NumericVector time(M);
    const int Mi = int(M);
    Rcpp::NumericMatrix jumps(Mi, Mi);
    for (idx i = 0; i < M; ++i) {
      time[i] = J.at(i, i);
      for (idx j = 0; j < M; ++j)
        jumps[i + j * M] = i == j ? 0.0 : v_.Q.at(i, j) * J.at(i, j);
    }
    return Rcpp::List::create(Rcpp::Named("pairs") = out, Rcpp::Named("time") = time,
                              Rcpp::Named("jumps") = jumps);
  }

 private:
  chain_view v_;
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

// A dot product and a sum two rows at a time where the compiler has vector
// types, for the blocks of xtrans_chain::flush(): each of their sums is
// over up to 64 rows.
#if defined(__GNUC__)
double dot_held(const double* p, const double* h, idx n) {
  xt_v2d s0 = {0.0, 0.0}, s1 = {0.0, 0.0};
  idx r = 0;
  for (; r + 4 <= n; r += 4) {
    xt_v2d a, b, c, d;
    std::memcpy(&a, p + r, sizeof a);
    std::memcpy(&b, h + r, sizeof b);
    std::memcpy(&c, p + r + 2, sizeof c);
    std::memcpy(&d, h + r + 2, sizeof d);
    s0 += a * b;
    s1 += c * d;
  }
  s0 += s1;
  double s = s0[0] + s0[1];
  for (; r < n; ++r) s += p[r] * h[r];
  return s;
}
double sum_held(const double* p, idx n) {
  xt_v2d s0 = {0.0, 0.0}, s1 = {0.0, 0.0};
  idx r = 0;
  for (; r + 4 <= n; r += 4) {
    xt_v2d a, c;
    std::memcpy(&a, p + r, sizeof a);
    std::memcpy(&c, p + r + 2, sizeof c);
    s0 += a;
    s1 += c;
  }
  s0 += s1;
  double s = s0[0] + s0[1];
  for (; r < n; ++r) s += p[r];
  return s;
}
#else
double dot_held(const double* p, const double* h, idx n) { return dot_run(p, h, n); }
double sum_held(const double* p, idx n) {
  double s = 0.0;
  for (idx r = 0; r < n; ++r) s += p[r];
  return s;
}
#endif

class hsmm_chain : public chain {
 public:
  hsmm_chain(const chain_view& v, idx m_emis) {
    m = v.m;
    if (m != m_emis)
      bad_list("size", "one aggregate size per state of the emission family");
    M = v.M;
    entry_.assign(v.first.begin(), v.first.end());
    block.assign(v.block.begin(), v.block.end());
    size_.resize(m);
    for (idx i = 0; i < m; ++i) size_[i] = idx(v.size[i]);
    h_.assign(v.hazard.begin(), v.hazard.end());
    s_.resize(M);
    for (idx r = 0; r < M; ++r) s_[r] = (1.0 - h_[r] > 0.0) ? 1.0 - h_[r] : 0.0;
    // The reader zeroed the diagonal.
    omega_.assign(v.omega.begin(), v.omega.end());
    delta_.assign(v.delta.begin(), v.delta.end());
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

class xtrans_chain : public chain {
 public:
  xtrans_chain(const chain_view& v, idx T, idx m_emis, std::vector<double>* reuse)
      : rows_(v.xt), id_(++count_) {
    if (v.M != m_emis) bad_list("delta", "a vector with one entry per state");
    delta_.assign(v.delta.begin(), v.delta.end());
    M = m = m_emis;
    block.resize(M);
    for (idx r = 0; r < M; ++r) block[r] = r;
    // Rows that start a series have no pairs: they stay 0.
    origin_ = Rcpp::NumericMatrix(quorval::r_alloc_matrix(REALSXP, int(T), int(m)));
    origin_ptr_ = origin_.begin();
    std::fill(origin_ptr_, origin_ptr_ + T * m, 0.0);
    // Per origin its non-reference free moves and where its Newton terms
    // start in the statistics, after the counts.
    const idx k = rows_.k;
    moves_.resize(m);
    base_.resize(m + 1);
    base_[0] = m * m * k;
    for (idx i = 0; i < m; ++i) {
      if (rows_.ref[i] != m && rows_.left[i] > 0.0)
        for (idx j = 0; j < m; ++j)
          if (rows_.free[i + j * m] && j != rows_.ref[i]) moves_[i].push_back(j);
      const idx p = moves_[i].size() * k;
      base_[i + 1] = base_[i] + (moves_[i].empty() ? 0 : 1 + p + p * p);
    }
    hold_.resize(m + 1);
    hold_[0] = k;
    for (idx i = 0; i < m; ++i)
      hold_[i + 1] = hold_[i] + (moves_[i].empty() ? 0 : 1 + 2 * moves_[i].size() * k);
    // Up to 256 MB (T = 2e6 at m = 4); longer series form each matrix twice.
    // Kept in the fit's workspace where there is one, so that later passes
    // find its memory mapped.
    const idx n = T * M * M;
    if (n > 0 && n <= store_cap) {
      if (reuse) {
        if (reuse->size() < n) reuse->resize(n);
        store_ = reuse->data();
      } else {
        own_store_.reset(new double[n]);
        store_ = own_store_.get();
      }
    }
  }
  void first(double* a) const override { std::copy(delta_.begin(), delta_.end(), a); }
  void forward(idx t, const double* prev, double* out) const override {
    const double* P = store_ ? keep(t) : step(t);
    for (idx j = 0; j < M; ++j) {
      const double* c = P + j * M;
      double s = 0.0;
      for (idx i = 0; i < M; ++i) s += prev[i] * c[i];
      out[j] = s;
    }
  }
  void backward(idx t, const double* w, double* out) const override {
    const double* P = kept(t);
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
    const double* P = kept(t);
    double* x = scratch().xi.data();
    const idx MM = M * M;
    for (idx j = 0; j < M; ++j) {
      const double c = w[j] * scale;
      for (idx i = 0; i < M; ++i) x[i + j * M] = a[i] * P[i + j * M] * c;
    }
    // Each row belongs to one job, so the rows are written by one thread.
    const idx k = rows_.k;
    cache& c = scratch();
    double* hx = c.held.data() + hold_.back() * held_rows + c.nheld;
    for (idx e = 0; e < MM; ++e) hx[e * held_rows] = x[e];
    double* xr = c.held.data() + c.nheld;
    for (idx cc = 0; cc < k; ++cc) xr[cc * held_rows] = rows_.X[t + cc * rows_.T];
    for (idx i = 0; i < M; ++i) {
      double s = 0.0;
      for (idx j = 0; j < M; ++j)
        if (rows_.free[i + j * M]) s += x[i + j * M];
      origin_ptr_[t + i * rows_.T] = s;
      // The weight, expected moves times X and information of origin i's
      // multinomial regression at the coefficients of this pass, for one
      // Newton step of the M step without a pass of its own: the row's
      // terms are held per block of rows and summed in flush().
      const std::vector<idx>& mv = moves_[i];
      if (mv.empty()) continue;
      const idx nk = mv.size(), p = nk * k;
      double* bs = c.held.data() + hold_[i] * held_rows + c.nheld;
      double* bu = bs + held_rows;
      double* bv = bu + p * held_rows;
      bs[0] = s;
      const double il = 1.0 / rows_.left[i];
      for (idx e = 0; e < nk; ++e) {
        const double q = P[i + mv[e] * M] * il;
        for (idx cc = 0; cc < k; ++cc) {
          const idx r = (e * k + cc) * held_rows;
          const double vr = q * xr[cc * held_rows];
          bv[r] = vr;
          bu[r] = s * vr;
        }
      }
    }
    if (++c.nheld == held_rows) flush(c, acc);
  }
  void close_acc(chain_acc& acc) const override { flush(scratch(), acc); }
  void init_acc(chain_acc& acc) const override {
    cache& c = scratch();
    size(c);
    c.nheld = 0;
    acc.fixed.assign(base_.back(), 0.0);
    acc.cls.clear();
    acc.slots.clear();
  }
  SEXP wrap_trans(const chain_acc& total) const override {
    Rcpp::NumericVector counts(Rcpp::Dimension(M, M, rows_.k));
    std::copy(total.fixed.begin(), total.fixed.begin() + base_[0], counts.begin());
    Rcpp::NumericVector info(total.fixed.begin() + base_[0], total.fixed.end());
    return Rcpp::List::create(Rcpp::Named("counts") = counts,
                              Rcpp::Named("origin") = origin_,
                              Rcpp::Named("info") = info);
  }

 private:
  // The matrix of row t in the thread's own buffer; the backward step and the
  // pairs of a row, called in turn, form it once.
  struct cache {
    unsigned long owner = 0;
    idx t = 0;
    std::vector<double> P, eta, xi;
    // Rows held for flush(), each term a run of held_rows: X, per origin s,
    // u and v, then the row's pairs.
    std::vector<double> held;
    idx nheld = 0;
  };
  cache& scratch() const {
    static thread_local cache c;
    return c;
  }
  void size(cache& c) const {
    c.P.resize(M * M);
    c.xi.resize(M * M);
    c.eta.resize(M * M + 2 * M);
    c.held.resize((hold_.back() + M * M) * held_rows);
  }
  // The held rows' terms into acc, each a sum over the block: the pair
  // counts times each column of X, then per origin its weight s, its
  // expected moves times X, u = s q x, and its information, the diagonal
  // blocks u x' less u v', v = q x.
  void flush(cache& c, chain_acc& acc) const {
    const idx n = c.nheld, k = rows_.k;
    c.nheld = 0;
    if (n == 0) return;
    const double* xr = c.held.data();
    const idx MM = M * M;
    const double* hx = xr + hold_.back() * held_rows;
    for (idx cc = 0; cc < k; ++cc) {
      double* dst = acc.fixed.data() + cc * MM;
      for (idx e = 0; e < MM; ++e)
        dst[e] += dot_held(hx + e * held_rows, xr + cc * held_rows, n);
    }
    for (idx i = 0; i < M; ++i) {
      const idx nk = moves_[i].size(), p = nk * k;
      if (nk == 0) continue;
      const double* bs = c.held.data() + hold_[i] * held_rows;
      const double* bu = bs + held_rows;
      const double* bv = bu + p * held_rows;
      double* a = acc.fixed.data() + base_[i];
      double* g = a + 1;
      double* H = g + p;
      a[0] += sum_held(bs, n);
      for (idx e = 0; e < nk; ++e)
        for (idx cc = 0; cc < k; ++cc) {
          const idx r = e * k + cc;
          const double* u = bu + r * held_rows;
          g[r] += sum_held(u, n);
          double* h = H + r * p;
          for (idx c2 = cc; c2 < k; ++c2)
            h[e * k + c2] += dot_held(u, xr + c2 * held_rows, n);
          for (idx c2 = r; c2 < p; ++c2) h[c2] -= dot_held(u, bv + c2 * held_rows, n);
        }
    }
  }
  const double* step(idx t) const {
    cache& c = scratch();
    if (c.owner != id_ || c.t != t || c.P.size() != M * M) {
      size(c);
      rows_.fill(t, c.P.data(), c.eta.data());
      c.owner = id_;
      c.t = t;
    }
    return c.P.data();
  }

  // With the store, the forward pass keeps each row's matrix for the
  // backward pass and the pairs of its row, so that it is formed once per
  // pass; every row is written and read by the one thread of its job, and
  // the forward pass writes every row that is read later.
  const double* keep(idx t) const {
    cache& c = scratch();
    size(c);
    double* P = store_ + t * M * M;
    rows_.fill(t, P, c.eta.data());
    return P;
  }
  const double* kept(idx t) const { return store_ ? store_ + t * M * M : step(t); }

  xtrans_rows rows_;
  double* store_ = nullptr;
  std::unique_ptr<double[]> own_store_;
  std::vector<std::vector<idx>> moves_;
  std::vector<idx> base_;
  std::vector<double> delta_;
  Rcpp::NumericMatrix origin_;
  double* origin_ptr_ = nullptr;
  unsigned long id_;
  static std::atomic<unsigned long> count_;
  static constexpr idx store_cap = idx(1) << 25;
  static constexpr idx held_rows = 64;
  std::vector<idx> hold_;  // per origin where its runs start in held, then their end
};

std::atomic<unsigned long> xtrans_chain::count_(0);

}  // namespace

namespace {
[[noreturn]] void engine_fault(chain_part p, const char* name, bool missing) {
  if (missing) bad_list(name, "an element of the model list");
  switch (p) {
    case chain_part::type:
      bad_list(name, "\"indexed\", \"hsmm\" or \"xtrans\"");
    case chain_part::delta:
      bad_list(name, "a vector with one entry per state");
    case chain_part::P:
      bad_list(name, "an M x M x G array, M = length(delta)");
    case chain_part::index:
      bad_list(name,
               "NULL or an integer vector with a slice of P for every row after "
               "the first of its series");
    case chain_part::size:
      bad_list(name, "whole numbers of at least 1, one per state");
    case chain_part::omega:
      bad_list(name, "an m x m matrix");
    case chain_part::rates:
      bad_list(name, std::strcmp(name, "Q") == 0
                         ? "an M x M rate matrix, M = length(delta)"
                         : "a non-empty vector of gaps");
    default:
      bad_list(name, "a vector of length sum(size)");
  }
}
const chain_rules engine_rules = {engine_fault, false};
}  // namespace

chain* make_chain(SEXP model, const std::vector<idx>& start, idx m,
                  std::vector<double>* keep) {
  const idx T = start.back();
  const std::vector<arma::uword> st(start.begin(), start.end());
  chain_view v = read_chain(model, T, st, engine_rules);
  if (v.xtrans) return new xtrans_chain(v, T, m, keep);
  if (v.hsmm) return new hsmm_chain(v, m);
  return new indexed_chain(std::move(v), m);
}

}  // namespace engine
}  // namespace quorval
