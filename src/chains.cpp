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
// from the coefficients and the row's design (xtrans_rows.h) per chunk of
// rows and kept for the backward pass, which only notes what each row's
// pairs need; the pairs are then formed and summed per chunk. For a job of
// one series the pass forms each chunk ahead of its forward steps and sums
// it behind the backward pass, on other threads where it has them; else
// the chunks are formed before the forward pass and summed after the
// backward pass over the job's threads. Its statistics are what the M step
// needs: the pair counts weighted by each column of the design (m x m x k),
// the Newton terms of every origin, and on request per row the pairs out of
// each origin over its free moves (T x m).
#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>

#ifdef _OPENMP
#include <omp.h>
#endif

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
#if defined(__x86_64__) || defined(__i386__)
// dot_held() four rows at a time: the same partial sums, so the same sum.
typedef double xt_v4d_ __attribute__((vector_size(32)));
__attribute__((target("avx2"))) double dot_held4(const double* p, const double* h,
                                                 idx n) {
  xt_v4d_ s4 = {0.0, 0.0, 0.0, 0.0};
  idx r = 0;
  for (; r + 4 <= n; r += 4) {
    xt_v4d_ a, b;
    std::memcpy(&a, p + r, sizeof a);
    std::memcpy(&b, h + r, sizeof b);
    s4 += a * b;
  }
  xt_v2d s0 = {s4[0], s4[1]}, s1 = {s4[2], s4[3]};
  s0 += s1;
  double s = s0[0] + s0[1];
  for (; r < n; ++r) s += p[r] * h[r];
  return s;
}
#define QUORVAL_DOT_WIDE 1
#endif
#else
double dot_held(const double* p, const double* h, idx n) { return dot_run(p, h, n); }
double sum_held(const double* p, idx n) {
  double s = 0.0;
  for (idx r = 0; r < n; ++r) s += p[r];
  return s;
}
#endif

typedef double (*dot_fn)(const double*, const double*, idx);
dot_fn held_dot() {
#ifdef QUORVAL_DOT_WIDE
  static const dot_fn f = __builtin_cpu_supports("avx2") ? dot_held4 : dot_held;
  return f;
#else
  return dot_held;
#endif
}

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

// The matrices of rows [t0, t1) into P + t M^2. At m = 4 on a processor
// with AVX2 the four entries of a column go side by side, with the same
// operations on the same values as xtrans_rows::fill(), so that the
// matrices are the same on any processor.
#if defined(__GNUC__) && (defined(__x86_64__) || defined(__i386__))
#define QUORVAL_XT_WIDE 1
typedef double xt_v4d __attribute__((vector_size(32)));
typedef long long xt_v4i __attribute__((vector_size(32)));
typedef unsigned long long xt_v4u __attribute__((vector_size(32)));

__attribute__((target("avx2"))) void fill4_wide(const xtrans_rows& rw, idx t0, idx t1,
                                                double* P) {
  const idx k = rw.k, T = rw.T;
  xt_v4d ng[4], vl[4], b[64][4], lf;
  for (idx j = 0; j < 4; ++j) {
    std::memcpy(&ng[j], rw.neg.data() + 4 * j, sizeof lf);
    std::memcpy(&vl[j], rw.value.data() + 4 * j, sizeof lf);
    for (idx l = 0; l < k; ++l)
      std::memcpy(&b[l][j], rw.beta + l * 16 + 4 * j, sizeof lf);
  }
  std::memcpy(&lf, rw.left.data(), sizeof lf);
  const xt_v4d ninf = xt_v4d{} - INFINITY, zero = xt_v4d{};
  for (idx t = t0; t < t1; ++t) {
    xt_v4d e0 = zero, e1 = zero, e2 = zero, e3 = zero;
    for (idx l = 0; l < k; ++l) {
      const double x = rw.X[t + l * T];
      e0 += b[l][0] * x;
      e1 += b[l][1] * x;
      e2 += b[l][2] * x;
      e3 += b[l][3] * x;
    }
    xt_v4d mx = ninf, v;
    v = e0 + ng[0];
    mx = v > mx ? v : mx;
    v = e1 + ng[1];
    mx = v > mx ? v : mx;
    v = e2 + ng[2];
    mx = v > mx ? v : mx;
    v = e3 + ng[3];
    mx = v > mx ? v : mx;
    mx = mx > ninf ? mx : zero;
    e0 = e0 - mx + ng[0];
    exp_nonpos_lanes<xt_v4d, xt_v4i, xt_v4u>(e0);
    e1 = e1 - mx + ng[1];
    exp_nonpos_lanes<xt_v4d, xt_v4i, xt_v4u>(e1);
    e2 = e2 - mx + ng[2];
    exp_nonpos_lanes<xt_v4d, xt_v4i, xt_v4u>(e2);
    e3 = e3 - mx + ng[3];
    exp_nonpos_lanes<xt_v4d, xt_v4i, xt_v4u>(e3);
    xt_v4d c = zero;
    c += e0;
    c += e1;
    c += e2;
    c += e3;
    c = c > 0.0 ? lf / c : zero;
    e0 = e0 * c + vl[0];
    e1 = e1 * c + vl[1];
    e2 = e2 * c + vl[2];
    e3 = e3 * c + vl[3];
    double* o = P + t * 16;
    std::memcpy(o, &e0, sizeof e0);
    std::memcpy(o + 4, &e1, sizeof e1);
    std::memcpy(o + 8, &e2, sizeof e2);
    std::memcpy(o + 12, &e3, sizeof e3);
  }
}

bool wide_cpu() {
  static const bool w = __builtin_cpu_supports("avx2");
  return w;
}
#endif

void fill_rows(const xtrans_rows& rw, idx t0, idx t1, double* P, double* eta) {
#ifdef QUORVAL_XT_WIDE
  if (rw.m == 4 && rw.k <= 64 && wide_cpu()) return fill4_wide(rw, t0, t1, P);
#endif
  const idx mm = rw.m * rw.m;
  for (idx t = t0; t < t1; ++t) rw.fill(t, P + t * mm, eta);
}

// o[q] = f(o[q], a[q], b[q]) for q < n, sizeof(V) / 8 rows at a time, then
// one at a time: the same operations on every row, so the same numbers for
// any V. Vectors go by reference, so that no function takes one by value.
template <typename V, typename F>
QUORVAL_ALWAYS_INLINE void lanes(double* o, idx n, F f, const double* a,
                                 const double* b) {
  constexpr idx L = sizeof(V) / sizeof(double);
  idx q = 0;
  for (; q + L <= n; q += L) {
    V r, x, y;
    std::memcpy(&r, o + q, sizeof r);
    std::memcpy(&x, a + q, sizeof x);
    std::memcpy(&y, b + q, sizeof y);
    f(r, x, y);
    std::memcpy(o + q, &r, sizeof r);
  }
  for (; q < n; ++q) f(o[q], a[q], b[q]);
}

class xtrans_chain : public chain {
 public:
  // with_origin: whether the statistics carry the per-row pairs out of each
  // origin, which only the checked M step and the score take.
  xtrans_chain(const chain_view& v, const std::vector<idx>& start, chain_keep* reuse,
               bool with_origin)
      : rows_(v.xt), id_(++count_) {
    const idx T = start.back(), m_emis = v.M;
    delta_.assign(v.delta.begin(), v.delta.end());
    M = m = m_emis;
    block.resize(M);
    for (idx r = 0; r < M; ++r) block[r] = r;
    // Rows that start a series have no pairs: they stay 0.
    if (with_origin) {
      origin_ = Rcpp::NumericMatrix(quorval::r_alloc_matrix(REALSXP, int(T), int(m)));
      origin_ptr_ = origin_.begin();
    }
    // Per origin its non-reference free moves and where its Newton terms
    // start in the statistics, after the counts.
    const idx k = rows_.k;
    moves_.resize(m);
    base_.resize(m + 1);
    base_[0] = m * m * k;
    for (idx i = 0; i < m; ++i) {
      rows_.newton_moves(i, moves_[i]);
      const idx p = moves_[i].size() * k;
      base_[i + 1] = base_[i] + (moves_[i].empty() ? 0 : 1 + p + p * p);
    }
    qbase_.assign(1, 0);
    ileft_.resize(m);
    for (idx i = 0; i < m; ++i) {
      qbase_.push_back(qbase_.back() + moves_[i].size());
      ileft_[i] = 1.0 / rows_.left[i];
    }
    hold_.resize(m + 1);
    hold_[0] = k;
    for (idx i = 0; i < m; ++i)
      hold_[i + 1] = hold_[i] + (moves_[i].empty() ? 0 : 1 + 2 * moves_[i].size() * k);
#ifdef QUORVAL_XT_WIDE
    plan_by_origin();
#endif
    // Each row's matrix, then what its pairs need, a and w * scale: 192 MB
    // at T = 1e6 and m = 4, up to 384 MB. Longer series form each matrix
    // twice and add their pairs as the backward pass makes them. Kept in the
    // fit's workspace where there is one, so that later passes find its
    // memory mapped.
    const idx n = T * (M * M + 2 * M);
    if (n > 0 && n <= store_cap) {
      if (reuse) {
        store_ = reuse->get(n, &fresh_);
      } else {
        own_store_.reset(new double[n]);
        store_ = own_store_.get();
      }
      rec_ = store_ + T * M * M;
      first_.assign(T, 0);
      for (idx s = 0; s + 1 < start.size(); ++s) first_[start[s]] = 1;
      done_.reset(new unsigned char[T]());
    } else if (origin_ptr_) {
      std::fill(origin_ptr_, origin_ptr_ + T * m, 0.0);
    }
  }
  void first(double* a) const override { std::copy(delta_.begin(), delta_.end(), a); }
  bool stored_steps(const double*& steps, double*& notes,
                    unsigned char*& noted) const override {
    if (!store_) return false;
    steps = store_;
    notes = rec_;
    noted = done_.get();
    return true;
  }
  // With the store every matrix of the job is formed here, over the
  // job's threads, before the forward pass needs it.
  void prepare(idx r0, idx r1, int threads) const override {
    cache& c = scratch();
    size(c);
    c.r0 = r0;
    c.r1 = r1;
    c.threads = threads;
    if (!store_) return;
    const idx nb = (r1 - r0 + chunk_rows_ - 1) / chunk_rows_;
    c.sums.assign(nb * base_.back(), 0.0);
    c.settled.assign(nb, 0);
    // A job of one series on one thread sums each chunk as soon as the
    // backward pass has left it, while its rows are still in the cache.
    c.inline_settle = threads == 1 && nb > 1;
    for (idx t = r0 + 1; c.inline_settle && t < r1; ++t)
      if (first_[t]) c.inline_settle = false;
    if (threads > 1 && nb > 1) {
#ifdef _OPENMP
#pragma omp parallel for num_threads(threads) schedule(static)
#endif
      for (long b = 0; b < long(nb); ++b) form_chunk(r0, r1, idx(b));
    } else {
      fill_rows(rows_, r0, r1, store_, c.eta.data());
    }
  }
  idx chunk_rows() const override { return store_ ? chunk_rows_ : 0; }
  void form_chunk(idx r0, idx r1, idx b) const override {
    const idx a = r0 + b * chunk_rows_, e = std::min(r1, a + chunk_rows_);
    cache& w = scratch();
    size(w);
    fill_rows(rows_, a, e, store_, w.eta.data());
    // New memory is mapped here, on the thread that forms the chunk, not
    // page by page in the backward pass.
    if (fresh_) std::fill(rec_ + a * 2 * M, rec_ + e * 2 * M, 0.0);
  }
  void sum_chunk(idx r0, idx r1, idx b, double* out) const override {
    settle(b, r0, r1, out);
  }
  void forward(idx t, const double* prev, double* out) const override {
    const double* P = kept(t);
    for (idx j = 0; j < M; ++j) {
      const double* c = P + j * M;
      double s = 0.0;
      for (idx i = 0; i < M; ++i) s += prev[i] * c[i];
      out[j] = s;
    }
  }
  void backward(idx t, const double* w, double* out) const override {
    const double* P = kept(t);
#if defined(__GNUC__)
    // The backward pass walks the store downwards, where the processor
    // is slower to fetch ahead by itself.
    if (store_ && t >= ahead) {
      const double* next = store_ + (t - ahead) * M * M;
      for (idx e = 0; e < M * M; e += 8) __builtin_prefetch(next + e);
      __builtin_prefetch(rec_ + (t - ahead) * 2 * M, 1);
    }
#endif
    for (idx i = 0; i < M; ++i) out[i] = 0.0;
    for (idx j = 0; j < M; ++j) {
      const double* c = P + j * M;
      const double wj = w[j];
      for (idx i = 0; i < M; ++i) out[i] += c[i] * wj;
    }
  }
  // fixed: the pair counts times each column of the design, (i, j, c), then
  // per origin its Newton terms. With the store a row's pairs are only
  // noted here, and formed and summed in close_acc() over the job's threads.
  void pairs(idx t, const double* a, const double* w, double scale,
             chain_acc& acc) const override {
    if (store_) {
      double* r = rec_ + t * 2 * M;
      for (idx i = 0; i < M; ++i) r[i] = a[i];
      for (idx j = 0; j < M; ++j) r[M + j] = w[j] * scale;
      done_[t] = 1;
      cache& c = scratch();
      if (c.inline_settle && (t == c.r0 + 1 || (t - c.r0) % chunk_rows_ == 0)) {
        const idx b = (t - c.r0) / chunk_rows_;
        settle(b, c.r0, c.r1, c.sums.data() + b * acc.fixed.size());
        c.settled[b] = 1;
      }
      return;
    }
    cache& c = scratch();
    double* x = c.xi.data();
    const double* P = kept(t);
    for (idx j = 0; j < M; ++j) {
      const double cw = w[j] * scale;
      for (idx i = 0; i < M; ++i) x[i + j * M] = a[i] * P[i + j * M] * cw;
    }
    hold(c, t, P, x);
    if (c.nheld == held_rows) flush(c, acc.fixed.data());
  }
  void close_acc(chain_acc& acc) const override {
    cache& c = scratch();
    if (!store_) return flush(c, acc.fixed.data());
    // The job's rows in chunks, each summed on its own and the chunks added
    // in order, so that the sums do not depend on the number of threads.
    const idx r0 = c.r0, r1 = c.r1, width = acc.fixed.size();
    const idx nb = (r1 - r0 + chunk_rows_ - 1) / chunk_rows_;
    double* sums = c.sums.data();
    const unsigned char* done = c.settled.data();
    const int threads = c.threads;
    if (threads > 1 && nb > 1) {
#ifdef _OPENMP
#pragma omp parallel for num_threads(threads) schedule(static)
#endif
      for (long b = 0; b < long(nb); ++b)
        if (!done[b]) settle(idx(b), r0, r1, sums + idx(b) * width);
    } else {
      for (idx b = 0; b < nb; ++b)
        if (!done[b]) settle(b, r0, r1, sums + b * width);
    }
    for (idx b = 0; b < nb; ++b) {
      const double* s = sums + b * width;
      for (idx e = 0; e < width; ++e) acc.fixed[e] += s[e];
    }
  }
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
    return Rcpp::List::create(
        Rcpp::Named("counts") = counts,
        Rcpp::Named("origin") = origin_ptr_ ? SEXP(origin_) : R_NilValue,
        Rcpp::Named("info") = info);
  }

 private:
  // The thread's own: the matrix of a row without the store, the job that
  // prepare() announced, and the rows held for flush().
  struct cache {
    unsigned long owner = 0;
    idx t = 0, r0 = 0, r1 = 0;
    int threads = 1;
    std::vector<double> P, eta, xi;
    // Rows held for flush(), each term a run of held_rows: X, per origin s,
    // u and v, then the row's pairs.
    std::vector<double> held, block, dsum;
    idx nheld = 0;
    // Per chunk of the job its sums, and whether they are made.
    std::vector<double> sums;
    std::vector<unsigned char> settled;
    bool inline_settle = false;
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
  // Chunk b of the job's rows [r0, r1): each row's pairs from its matrix
  // and what pairs() noted, summed into out over blocks of up to held_rows
  // rows. A block's terms are laid out one run per term: the columns of X,
  // their products x_c x_c2 (c <= c2), the pairs, every origin's q over its
  // moves (the move's share of what the fixed moves leave), then for the
  // origin at hand its weight s, s q_a and w_ab = s q_a (1[a = b] - q_b).
  // The information of an origin, sum w_ab x_c x_c2, takes one sum per
  // (a <= b, c <= c2).
  void settle(idx b, idx r0, idx r1, double* out) const {
#ifdef QUORVAL_XT_WIDE
    if (by_origin_)
      return wide_cpu() ? settle4_wide(b, r0, r1, out) : settle4(b, r0, r1, out);
    if (wide_cpu()) return settle_wide(b, r0, r1, out);
#endif
#if defined(__GNUC__)
    settle_with<xt_v2d>(b, r0, r1, out);
#else
    settle_with<double>(b, r0, r1, out);
#endif
  }
#ifdef QUORVAL_XT_WIDE
  // The same, its loops over the rows of a block compiled four wide: each
  // term of a row is formed alone, so the same numbers.
  __attribute__((target("avx2"))) void settle_wide(idx b, idx r0, idx r1,
                                                   double* out) const {
    settle_with<xt_v4d>(b, r0, r1, out);
  }
#endif
#ifdef QUORVAL_XT_WIDE
  // At m = 4 with the same number of moves from every origin, a row's terms
  // go four origins side by side, summed row after row into the chunk's own
  // accumulators: no terms laid out in runs first. The same operations on
  // any processor, four wide or as two halves.
  void plan_by_origin() {
    const idx k = rows_.k, nk = moves_[0].size();
    by_origin_ = M == 4 && k <= 8 && nk > 0;
    for (idx i = 0; i < M; ++i) by_origin_ = by_origin_ && moves_[i].size() == nk;
    if (!by_origin_) return;
    for (idx e = 0; e < nk; ++e)
      for (idx i = 0; i < M; ++i) q_at_[e][i] = i + moves_[i][e] * M;
    // Each entry of the information (upper triangle) and the product of
    // x_c x_c2 that it sums: x_lo x_hi sits at lo k - lo (lo - 1) / 2 + (hi - lo).
    const idx p = nk * k;
    h_to_.clear();
    for (idx e = 0, o = 0; e < nk; ++e)
      for (idx e2 = e; e2 < nk; ++e2, ++o)
        for (idx cc = 0; cc < k; ++cc)
          for (idx c2 = 0; c2 < k; ++c2) {
            if (e == e2 && c2 < cc) continue;
            const idx lo = std::min(cc, c2), hi = std::max(cc, c2);
            const idx u = lo * k - lo * (lo - 1) / 2 + (hi - lo);
            h_to_.push_back({o * 36 + u, 1 + p + (e * k + cc) * p + e2 * k + c2});
          }
  }
  void settle4(idx b, idx r0, idx r1, double* out) const {
    settle4_sizes<xt_v4d, xt_v4i>(b, r0, r1, out);
  }
  __attribute__((target("avx2"))) void settle4_wide(idx b, idx r0, idx r1,
                                                    double* out) const {
    settle4_sizes<xt_v4d, xt_v4i>(b, r0, r1, out);
  }
  // Every move free and one to three columns of the design: with the sizes
  // known to the compiler its loops over them unroll.
  template <typename V, typename VI>
  QUORVAL_ALWAYS_INLINE void settle4_sizes(idx b, idx r0, idx r1, double* out) const {
    if (moves_[0].size() == 3) switch (rows_.k) {
        case 1:
          return settle4_with<V, VI, 1, 3>(b, r0, r1, out);
        case 2:
          return settle4_with<V, VI, 2, 3>(b, r0, r1, out);
        case 3:
          return settle4_with<V, VI, 3, 3>(b, r0, r1, out);
      }
    settle4_with<V, VI, 0, 0>(b, r0, r1, out);
  }
  // K, NK: the columns of the design and moves of every origin (0: as the
  // chain has them).
  template <typename V, typename VI, idx K, idx NK>
  QUORVAL_ALWAYS_INLINE void settle4_with(idx b, idx r0, idx r1, double* out) const {
    const idx a0 = r0 + b * chunk_rows_, a1 = std::min(r1, a0 + chunk_rows_), T = rows_.T;
    const idx k = K ? K : rows_.k, nk = NK ? NK : moves_[0].size(),
              nmono = k * (k + 1) / 2;
    const V zero = V{};
    // Lane i: origin i. Counts times X per column j of the pairs, weights,
    // expected moves times X per move, information terms per pair of moves
    // and product of columns.
    V cnt[8][4], wt = zero, g[3][8], h[6][36];
    for (idx c = 0; c < k; ++c)
      for (idx j = 0; j < 4; ++j) cnt[c][j] = zero;
    for (idx e = 0; e < nk; ++e)
      for (idx c = 0; c < k; ++c) g[e][c] = zero;
    for (idx o = 0; o < nk * (nk + 1) / 2; ++o)
      for (idx u = 0; u < nmono; ++u) h[o][u] = zero;
    VI fr[4];
    V il;
    for (idx i = 0; i < 4; ++i) {
      il[i] = ileft_[i];
      for (idx j = 0; j < 4; ++j) fr[j][i] = rows_.free[i + j * M] ? -1 : 0;
    }
    for (idx t = a0; t < a1; ++t) {
      if (first_[t] || !done_[t]) {
        for (idx i = 0; origin_ptr_ && i < M; ++i) origin_ptr_[t + i * T] = 0.0;
        continue;
      }
      const double* P = store_ + t * 16;
      const double* r = rec_ + t * 8;
      V a, col[4];
      std::memcpy(&a, r, sizeof a);
      for (idx j = 0; j < 4; ++j) {
        V pj;
        std::memcpy(&pj, P + 4 * j, sizeof pj);
        col[j] = a * pj * r[4 + j];
      }
      double x[8], mono[36];
      for (idx c = 0; c < k; ++c) x[c] = rows_.X[t + c * T];
      for (idx c = 0, o = 0; c < k; ++c)
        for (idx c2 = c; c2 < k; ++c2, ++o) mono[o] = x[c] * x[c2];
      for (idx c = 0; c < k; ++c)
        for (idx j = 0; j < 4; ++j) cnt[c][j] += col[j] * x[c];
      V sw = fr[0] ? col[0] : zero;
      for (idx j = 1; j < 4; ++j) sw += fr[j] ? col[j] : zero;
      if (origin_ptr_)
        for (idx i = 0; i < 4; ++i) origin_ptr_[t + i * T] = sw[i];
      wt += sw;
      V q[3], sq[3];
      for (idx e = 0; e < nk; ++e) {
        for (idx i = 0; i < 4; ++i) q[e][i] = P[q_at_[e][i]];
        q[e] *= il;
        sq[e] = sw * q[e];
        for (idx c = 0; c < k; ++c) g[e][c] += sq[e] * x[c];
      }
      for (idx e = 0, o = 0; e < nk; ++e)
        for (idx e2 = e; e2 < nk; ++e2, ++o) {
          const V w = sq[e] * ((e == e2 ? 1.0 : 0.0) - q[e2]);
          for (idx u = 0; u < nmono; ++u) h[o][u] += w * mono[u];
        }
    }
    const idx MM = 16;
    for (idx c = 0; c < k; ++c)
      for (idx j = 0; j < 4; ++j)
        for (idx i = 0; i < 4; ++i) out[c * MM + i + j * 4] += cnt[c][j][i];
    for (idx i = 0; i < 4; ++i) {
      double* acc = out + base_[i];
      acc[0] += wt[i];
      for (idx e = 0; e < nk; ++e)
        for (idx c = 0; c < k; ++c) acc[1 + e * k + c] += g[e][c][i];
      const V* hv = &h[0][0];
      for (const auto& to : h_to_) acc[to.second] += hv[to.first][i];
    }
  }
#endif
  // V: the vector type of the loops over the rows of a block.
  template <typename V>
  QUORVAL_ALWAYS_INLINE void settle_with(idx b, idx r0, idx r1, double* out) const {
    cache& c = scratch();
    const idx a0 = r0 + b * chunk_rows_, a1 = std::min(r1, a0 + chunk_rows_), T = rows_.T;
    const idx k = rows_.k, MM = M * M, nmono = k * (k + 1) / 2, nq = qbase_.back();
    idx nk_max = 0;
    for (const auto& mv : moves_) nk_max = std::max(nk_max, idx(mv.size()));
    const idx terms = k + nmono + MM + nq + 1 + nk_max + nk_max * (nk_max + 1) / 2;
    // Runs a little longer than a block, so that they do not start 4 KB
    // apart, where loads wait on unrelated stores.
    constexpr idx run = held_rows + 4;
    if (c.block.size() < terms * run) c.block.resize(terms * run);
    double* X = c.block.data();
    double* mono = X + k * run;
    double* xs = mono + nmono * run;
    double* qs = xs + MM * run;
    double* __restrict sw = qs + nq * run;
    double* sq = sw + run;
    double* w = sq + nk_max * run;
    idx rows[held_rows];
    if (c.dsum.size() < nmono) c.dsum.resize(nmono);
    double* D = c.dsum.data();
    const dot_fn dot = held_dot();
    idx t = a0;
    while (t < a1) {
      idx n = 0;
      for (; t < a1 && n < held_rows; ++t) {
        if (first_[t] || !done_[t]) {
          for (idx i = 0; origin_ptr_ && i < M; ++i) origin_ptr_[t + i * T] = 0.0;
          continue;
        }
        const double* P = store_ + t * MM;
        const double* r = rec_ + t * 2 * M;
        for (idx j = 0; j < M; ++j) {
          const double cw = r[M + j];
          for (idx i = 0; i < M; ++i)
            xs[(i + j * M) * run + n] = r[i] * P[i + j * M] * cw;
        }
        for (idx i = 0; i < M; ++i) {
          const std::vector<idx>& mv = moves_[i];
          double* qi = qs + qbase_[i] * run + n;
          for (idx e = 0; e < mv.size(); ++e) qi[e * run] = P[i + mv[e] * M] * ileft_[i];
        }
        for (idx cc = 0, o = 0; cc < k; ++cc) {
          const double x = rows_.X[t + cc * T];
          X[cc * run + n] = x;
          for (idx c2 = cc; c2 < k; ++c2, ++o)
            mono[o * run + n] = x * rows_.X[t + c2 * T];
        }
        rows[n++] = t;
      }
      if (n == 0) continue;
      for (idx cc = 0; cc < k; ++cc)
        for (idx e = 0; e < MM; ++e)
          out[cc * MM + e] += dot(xs + e * run, X + cc * run, n);
      for (idx i = 0; i < M; ++i) {
        for (idx q = 0; q < n; ++q) sw[q] = 0.0;
        for (idx j = 0; j < M; ++j) {
          if (!rows_.free[i + j * M]) continue;
          lanes<V>(
              sw, n, [](auto& o, const auto& a, const auto&) { o += a; },
              xs + (i + j * M) * run, sw);
        }
        if (origin_ptr_)
          for (idx q = 0; q < n; ++q) origin_ptr_[rows[q] + i * T] = sw[q];
        const std::vector<idx>& mv = moves_[i];
        if (mv.empty()) continue;
        const idx nk = mv.size(), p = nk * k;
        const double* qi = qs + qbase_[i] * run;
        for (idx e = 0; e < nk; ++e) {
          lanes<V>(
              sq + e * run, n, [](auto& o, const auto& a, const auto& b) { o = a * b; },
              sw, qi + e * run);
        }
        for (idx e = 0, o = 0; e < nk; ++e)
          for (idx e2 = e; e2 < nk; ++e2, ++o) {
            const double dl = e == e2 ? 1.0 : 0.0;
            lanes<V>(
                w + o * run, n,
                [dl](auto& r, const auto& a, const auto& b) { r = a * (dl - b); },
                sq + e * run, qi + e2 * run);
          }
        double* acc = out + base_[i];
        acc[0] += sum_held(sw, n);
        double* g = acc + 1;
        double* H = g + p;
        for (idx e = 0; e < nk; ++e)
          for (idx cc = 0; cc < k; ++cc)
            g[e * k + cc] += dot(sq + e * run, X + cc * run, n);
        for (idx e = 0, o = 0; e < nk; ++e)
          for (idx e2 = e; e2 < nk; ++e2, ++o) {
            for (idx u = 0; u < nmono; ++u) D[u] = dot(w + o * run, mono + u * run, n);
            for (idx cc = 0; cc < k; ++cc)
              for (idx c2 = 0; c2 < k; ++c2) {
                if (e == e2 && c2 < cc) continue;
                const idx lo = std::min(cc, c2), hi = std::max(cc, c2);
                // x_lo x_hi sits at lo k - lo (lo - 1) / 2 + (hi - lo).
                const idx u = lo * k - lo * (lo - 1) / 2 + (hi - lo);
                H[(e * k + cc) * p + e2 * k + c2] += D[u];
              }
          }
      }
    }
  }
  // Row t's terms, its pairs x, into the thread's held rows.
  void hold(cache& c, idx t, const double* P, const double* x) const {
    const idx MM = M * M;
    // Each row belongs to one job, so the rows are written by one thread.
    const idx k = rows_.k;
    double* hx = c.held.data() + hold_.back() * held_rows + c.nheld;
    for (idx e = 0; e < MM; ++e) hx[e * held_rows] = x[e];
    double* xr = c.held.data() + c.nheld;
    for (idx cc = 0; cc < k; ++cc) xr[cc * held_rows] = rows_.X[t + cc * rows_.T];
    for (idx i = 0; i < M; ++i) {
      double s = 0.0;
      for (idx j = 0; j < M; ++j)
        if (rows_.free[i + j * M]) s += x[i + j * M];
      if (origin_ptr_) origin_ptr_[t + i * rows_.T] = s;
      // The weight, expected moves times X and information of origin i's
      // multinomial regression at the coefficients of this pass, for one
      // Newton step of the M step without a pass of its own: the row's
      // terms are held per block of rows and summed in flush().
      const std::vector<idx>& mv = moves_[i];
      if (mv.empty()) continue;
      const idx nk = mv.size();
      const idx p = nk * k;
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
    ++c.nheld;
  }
  // The held rows' terms into out, each a sum over the block: the pair
  // counts times each column of X, then per origin its weight s, its
  // expected moves times X, u = s q x, and its information, the diagonal
  // blocks u x' less u v', v = q x.
  void flush(cache& c, double* out) const {
    const idx n = c.nheld, k = rows_.k;
    c.nheld = 0;
    if (n == 0) return;
    const double* xr = c.held.data();
    const idx MM = M * M;
    const double* hx = xr + hold_.back() * held_rows;
    for (idx cc = 0; cc < k; ++cc) {
      double* dst = out + cc * MM;
      for (idx e = 0; e < MM; ++e)
        dst[e] += dot_held(hx + e * held_rows, xr + cc * held_rows, n);
    }
    for (idx i = 0; i < M; ++i) {
      const idx nk = moves_[i].size(), p = nk * k;
      if (nk == 0) continue;
      const double* bs = c.held.data() + hold_[i] * held_rows;
      const double* bu = bs + held_rows;
      const double* bv = bu + p * held_rows;
      double* a = out + base_[i];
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
  // The matrix of row t: kept, or formed in the thread's own buffer, once
  // for the backward step and the pairs of a row, called in turn.
  const double* kept(idx t) const {
    if (store_) return store_ + t * M * M;
    cache& c = scratch();
    if (c.owner != id_ || c.t != t || c.P.size() != M * M) {
      size(c);
      rows_.fill(t, c.P.data(), c.eta.data());
      c.owner = id_;
      c.t = t;
    }
    return c.P.data();
  }

  xtrans_rows rows_;
  // Row t's matrix at store_ + t M^2 and its a and w * scale at rec_ + t 2M;
  // every row is written and read by the threads of its job only.
  double* store_ = nullptr;
  double* rec_ = nullptr;
  std::unique_ptr<double[]> own_store_;
  bool fresh_ = true;                      // the store's memory is new to this pass
  std::vector<unsigned char> first_;       // row starts a series
  std::unique_ptr<unsigned char[]> done_;  // row has its pairs noted
  std::vector<std::vector<idx>> moves_;
  std::vector<idx> base_;
  std::vector<double> delta_;
  Rcpp::NumericMatrix origin_;
  double* origin_ptr_ = nullptr;
  unsigned long id_;
  static std::atomic<unsigned long> count_;
  static constexpr idx store_cap = idx(3) << 24;
  static constexpr idx held_rows = 64;
  static constexpr idx chunk_rows_ = 4096;
  static constexpr idx ahead = 16;  // rows that the backward pass fetches ahead
  std::vector<idx> hold_;      // per origin where its runs start in held, then their end
  std::vector<idx> qbase_;     // per origin where its moves' q start, then their end
  std::vector<double> ileft_;  // per origin 1 / left
  bool by_origin_ = false;     // settle4_with() serves
  idx q_at_[3][4] = {};        // per move and origin, its entry of P
  std::vector<std::pair<idx, idx>> h_to_;  // information: term, entry of the sums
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

double* chain_keep::get(idx n, bool* fresh) {
  if (fresh) *fresh = n > n_;
  if (n <= n_) return p_.get();
  p_.reset();
  n_ = 0;
  void* p = std::malloc(n * sizeof(double));
  if (!p) throw std::bad_alloc();
  p_.reset(static_cast<double*>(p));
  n_ = n;
  return p_.get();
}

void chain_keep::release::operator()(double* p) const { std::free(p); }

chain* make_chain(SEXP model, const std::vector<idx>& start, idx m, chain_keep* keep) {
  const idx T = start.back();
  const std::vector<arma::uword> st(start.begin(), start.end());
  chain_view v = read_chain(model, T, st, engine_rules);
  if (v.xtrans) {
    if (v.M != m) bad_list("delta", "a vector with one entry per state");
    // "origin", optional: FALSE leaves the per-row pairs out.
    const bool with_origin = !find_elem(model, "origin") || flag_elem(model, "origin");
    return new xtrans_chain(v, start, keep, with_origin);
  }
  if (v.hsmm) return new hsmm_chain(v, m);
  return new indexed_chain(std::move(v), m);
}

}  // namespace engine
}  // namespace quorval
