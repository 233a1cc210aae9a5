// A forward pass for the many log-likelihood evaluations of a numerical
// information matrix, and for the one-step predictive state probabilities of
// pseudo-residuals and forecasts.
//
// It takes log densities and the chain in the engine's native form ("indexed":
// one transition matrix per slice; "hsmm": the expanded semi-Markov chain by
// its structure). Each row's log densities are shifted by their largest
// entry, so an outlier stays finite. The forward weights are not normalised
// at every row: only when their sum drops below a threshold is the vector
// divided by it, at the cost of one log. Series run in threads; each series'
// result is formed by one thread and the results are added in series order,
// so the value does not depend on the number of threads.
#include "engine.h"
#include "quorval.h"
#include "xtrans_rows.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <type_traits>
#include <vector>

#ifdef _OPENMP
#include <omp.h>
#endif

namespace quorval {
namespace fwd {

#if defined(__GNUC__)
#define QV_UNROLL _Pragma("GCC unroll 8")
#else
#define QV_UNROLL
#endif

typedef std::size_t idx;

// Renormalise when the forward sum falls below 2^-64. A step that takes it
// below 2^-600 is redone from the normalised previous vector, so no weight
// is lost to underflow that a per-row normalisation would have kept.
const double rescale_below = 5.421010862427522e-20;
const double redo_below = 2.409919865102884e-181;

// Rows whose densities are exponentiated together.
const idx block_rows = 256;

// The emission part of a block of rows [t0, t0 + rows): e (m columns, stride
// block_rows) receives exp(ld - mx) with mx the row's largest log density,
// and `shift` the sum of the row maxima. An impossible row (every log density
// -Inf) gets zeros. Returns the offset of the first row with a NaN or +Inf
// maximum, or -1.
//
// The exponential is a Cody-Waite reduction by ln 2 with a degree-11
// Chebyshev interpolant of exp on |r| <= ln(2) / 2, relative error below
// 4e-16; relative densities under e^-708.3 become 0. A few vector operations
// per value instead of a call of exp() each. The body is built twice, for
// plain x86-64 and for AVX2 with FMA, the latter chosen at run time.
#if defined(__GNUC__)
template <typename V, typename VI>
__attribute__((always_inline)) inline V vblend(V a, V b, VI take_a) {
  VI ia, ib;
  std::memcpy(&ia, &a, sizeof ia);
  std::memcpy(&ib, &b, sizeof ib);
  ia = (ia & take_a) | (ib & ~take_a);
  std::memcpy(&a, &ia, sizeof a);
  return a;
}

// max(a, b) and min(a, b), b where either is NaN, as x86's maxpd/minpd.
template <typename V, typename VI>
__attribute__((always_inline)) inline V vmax(V a, V b) {
#if defined(__clang__)
  return vblend<V, VI>(a, b, a > b);
#else
  return a > b ? a : b;
#endif
}
template <typename V, typename VI>
__attribute__((always_inline)) inline V vmin(V a, V b) {
#if defined(__clang__)
  return vblend<V, VI>(a, b, a < b);
#else
  return a < b ? a : b;
#endif
}

template <typename V, typename VI>
__attribute__((always_inline)) inline std::int64_t emission_body(const double* ld, idx T,
                                                                 idx m, idx t0, idx rows,
                                                                 double* e, double* mx,
                                                                 double& shift) {
  const idx L = sizeof(V) / sizeof(double);
  const double inf = std::numeric_limits<double>::infinity();
  const double lo = -708.3;
  const idx rv = rows - rows % L;  // rows done by vectors; the rest one by one
  V acc = V{} + 0.0;
  VI odd = VI{} + 0;
  for (idx r = 0; r < rv; r += L) {
    V a;
    std::memcpy(&a, ld + t0 + r, sizeof a);
    for (idx j = 1; j < m; ++j) {
      V b;
      std::memcpy(&b, ld + j * T + t0 + r, sizeof b);
      a = vmax<V, VI>(b, a);
    }
    std::memcpy(mx + r, &a, sizeof a);
    odd |= ~((a > -inf) & (a < inf));
    acc += a;
  }
  double s = 0.0;
  for (idx l = 0; l < L; ++l) s += acc[l];
  bool any_odd = false;
  for (idx l = 0; l < L; ++l) any_odd |= odd[l] != 0;
  for (idx r = rv; r < rows; ++r) {
    double a = ld[t0 + r];
    for (idx j = 1; j < m; ++j) a = ld[j * T + t0 + r] > a ? ld[j * T + t0 + r] : a;
    mx[r] = a;
    any_odd |= !(a > -inf && a < inf);
    s += a;
  }
  std::int64_t bad = -1;
  if (any_odd) {
    s = 0.0;
    for (idx r = 0; r < rows; ++r) {
      if (!(mx[r] < inf) && mx[r] != -inf && bad < 0) bad = std::int64_t(r);
      if (!(mx[r] > -inf && mx[r] < inf))
        mx[r] = inf;  // every entry gives 0
      else
        s += mx[r];
    }
  }
  shift += s;
  for (idx j = 0; j < m; ++j) {
    const double* c = ld + j * T + t0;
    double* ej = e + j * block_rows;
    const V lov = V{} + lo;
    V low = V{} + 0.0;  // smallest x seen
    idx r = 0;
    // Two vectors per turn, so that their chains of dependent operations
    // overlap.
    for (; r + 2 * L <= rv; r += 2 * L) {
      V x0, x1, h0, h1;
      std::memcpy(&x0, c + r, sizeof x0);
      std::memcpy(&x1, c + r + L, sizeof x1);
      std::memcpy(&h0, mx + r, sizeof h0);
      std::memcpy(&h1, mx + r + L, sizeof h1);
      x0 = x0 - h0;
      x1 = x1 - h1;
      low = vmin<V, VI>(low, vmin<V, VI>(x0, x1));
      x0 = exp_poly<V, VI>(vmax<V, VI>(x0, lov));
      x1 = exp_poly<V, VI>(vmax<V, VI>(x1, lov));
      std::memcpy(ej + r, &x0, sizeof x0);
      std::memcpy(ej + r + L, &x1, sizeof x1);
    }
    for (; r < rv; r += L) {
      V x, h;
      std::memcpy(&x, c + r, sizeof x);
      std::memcpy(&h, mx + r, sizeof h);
      x = x - h;
      low = vmin<V, VI>(low, x);
      x = exp_poly<V, VI>(vmax<V, VI>(x, lov));
      std::memcpy(ej + r, &x, sizeof x);
    }
    // NaN (from -Inf - -Inf) compares false: treated as under too.
    bool any_under = false;
    for (idx l = 0; l < L; ++l) any_under |= !(low[l] >= lo);
    for (idx r = rv; r < rows; ++r) {
      const double x = c[r] - mx[r];
      ej[r] = x >= lo ? std::exp(x) : 0.0;
    }
    if (any_under)
      for (idx r = 0; r < rv; ++r)
        if (!(c[r] - mx[r] >= lo)) ej[r] = 0.0;
  }
  return bad;
}

// emission_body() for M states known at compile time, in one pass: the
// columns of a few rows are loaded once, their maximum taken and all M
// exponentials formed side by side. A block whose row maxima do not add up
// to a finite number (one of them is not finite) goes to emission_body().
template <typename V, typename VI, idx M>
__attribute__((always_inline)) inline std::int64_t emission_fused(const double* ld, idx T,
                                                                  idx t0, idx rows,
                                                                  double* e, double* mx,
                                                                  double& shift) {
  const idx L = sizeof(V) / sizeof(double);
  const double lo = -708.3;
  const idx rv = rows - rows % L;
  const V lov = V{} + lo;
  V acc = V{} + 0.0, low = V{} + 0.0;
  for (idx r = 0; r < rv; r += L) {
    V x[M];
    QV_UNROLL for (idx j = 0; j < M; ++j)
        std::memcpy(&x[j], ld + j * T + t0 + r, sizeof(V));
    V a = x[0];
    QV_UNROLL for (idx j = 1; j < M; ++j) a = vmax<V, VI>(x[j], a);
    acc += a;  // not finite when a maximum is not
    QV_UNROLL for (idx j = 0; j < M; ++j) {
      x[j] = x[j] - a;
      low = vmin<V, VI>(low, x[j]);
      x[j] = exp_poly<V, VI>(vmax<V, VI>(x[j], lov));
      std::memcpy(e + j * block_rows + r, &x[j], sizeof(V));
    }
  }
  double s = 0.0;
  bool any_under = false;
  for (idx l = 0; l < L; ++l) {
    s += acc[l];
    any_under |= !(low[l] >= lo);
  }
  for (idx r = rv; r < rows; ++r) {
    double a = ld[t0 + r];
    for (idx j = 1; j < M; ++j) a = ld[j * T + t0 + r] > a ? ld[j * T + t0 + r] : a;
    s += a;
    for (idx j = 0; j < M; ++j) {
      const double xj = ld[j * T + t0 + r] - a;
      e[j * block_rows + r] = xj >= lo ? std::exp(xj) : 0.0;
    }
  }
  if (!(std::fabs(s) < std::numeric_limits<double>::infinity()))
    return emission_body<V, VI>(ld, T, M, t0, rows, e, mx, shift);
  shift += s;
  if (any_under)
    for (idx r = 0; r < rv; ++r) {
      double a = ld[t0 + r];
      for (idx j = 1; j < M; ++j) a = ld[j * T + t0 + r] > a ? ld[j * T + t0 + r] : a;
      for (idx j = 0; j < M; ++j)
        if (!(ld[j * T + t0 + r] - a >= lo)) e[j * block_rows + r] = 0.0;
    }
  return -1;
}

typedef double v2d __attribute__((vector_size(16)));
typedef long long v2i __attribute__((vector_size(16)));
typedef double v4d __attribute__((vector_size(32)));
typedef long long v4i __attribute__((vector_size(32)));

std::int64_t emission_plain(const double* ld, idx T, idx m, idx t0, idx rows, double* e,
                            double* mx, double& shift) {
  return emission_body<v2d, v2i>(ld, T, m, t0, rows, e, mx, shift);
}

#if defined(__x86_64__) && !defined(__clang__)
__attribute__((target("avx2,fma"))) std::int64_t emission_avx2(const double* ld, idx T,
                                                               idx m, idx t0, idx rows,
                                                               double* e, double* mx,
                                                               double& shift) {
  return emission_body<v4d, v4i>(ld, T, m, t0, rows, e, mx, shift);
}
bool detect_avx2() {
  __builtin_cpu_init();
  return __builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma");
}
const bool has_avx2 = detect_avx2();
#else
const bool has_avx2 = false;
std::int64_t emission_avx2(const double* ld, idx T, idx m, idx t0, idx rows, double* e,
                           double* mx, double& shift) {
  return emission_plain(ld, T, m, t0, rows, e, mx, shift);
}
#endif
#else
// Plain C++ for compilers without vector extensions.
std::int64_t emission_plain(const double* ld, idx T, idx m, idx t0, idx rows, double* e,
                            double* mx, double& shift) {
  const double inf = std::numeric_limits<double>::infinity();
  std::int64_t bad = -1;
  for (idx r = 0; r < rows; ++r) {
    double a = ld[t0 + r];
    for (idx j = 1; j < m; ++j) a = ld[j * T + t0 + r] > a ? ld[j * T + t0 + r] : a;
    if (!(a < inf) && a != -inf && bad < 0) bad = std::int64_t(r);
    if (!(a > -inf && a < inf))
      a = inf;
    else
      shift += a;
    mx[r] = a;
  }
  for (idx j = 0; j < m; ++j)
    for (idx r = 0; r < rows; ++r) {
      const double x = ld[j * T + t0 + r] - mx[r];
      e[j * block_rows + r] = x >= -708.3 ? std::exp(x) : 0.0;
    }
  return bad;
}
const bool has_avx2 = false;
std::int64_t emission_avx2(const double* ld, idx T, idx m, idx t0, idx rows, double* e,
                           double* mx, double& shift) {
  return emission_plain(ld, T, m, t0, rows, e, mx, shift);
}
#endif

inline std::int64_t emission_block(const double* ld, idx T, idx m, idx t0, idx rows,
                                   double* e, double* mx, double& shift) {
  return has_avx2 ? emission_avx2(ld, T, m, t0, rows, e, mx, shift)
                  : emission_plain(ld, T, m, t0, rows, e, mx, shift);
}

#if defined(__GNUC__)
template <idx M>
std::int64_t emission_fixed_plain(const double* ld, idx T, idx t0, idx rows, double* e,
                                  double* mx, double& shift) {
  return emission_fused<v2d, v2i, M>(ld, T, t0, rows, e, mx, shift);
}
#if defined(__x86_64__) && !defined(__clang__)
template <idx M>
__attribute__((target("avx2,fma"))) std::int64_t emission_fixed_avx2(
    const double* ld, idx T, idx t0, idx rows, double* e, double* mx, double& shift) {
  return emission_fused<v4d, v4i, M>(ld, T, t0, rows, e, mx, shift);
}
#else
template <idx M>
std::int64_t emission_fixed_avx2(const double* ld, idx T, idx t0, idx rows, double* e,
                                 double* mx, double& shift) {
  return emission_fixed_plain<M>(ld, T, t0, rows, e, mx, shift);
}
#endif
template <idx M>
inline std::int64_t emission_fixed(const double* ld, idx T, idx t0, idx rows, double* e,
                                   double* mx, double& shift) {
  return has_avx2 ? emission_fixed_avx2<M>(ld, T, t0, rows, e, mx, shift)
                  : emission_fixed_plain<M>(ld, T, t0, rows, e, mx, shift);
}
#endif

// The chain of the indexed form: slice g of P (M x M, column-major) is the
// step into a row whose index is g + 1.
struct indexed {
  idx M, G;
  const double* delta;
  const double* P;
  const int* index;  // null: every step uses slice 1
};

// The expanded semi-Markov chain by its structure.
struct hsmm {
  idx m, M;
  const double* delta;
  const double* omega;   // m x m, diagonal ignored
  const double* hazard;  // M
  std::vector<idx> first, size, block;
};

// What a series gives back.
struct series_out {
  double loglik = 0.0;
  std::int64_t bad_row = 0;  // 1-based; 0 when none
};

// Where the optional results go (null when not asked for).
struct outputs {
  double* predictive = nullptr;  // T x m, column-major
  double* last = nullptr;        // M x K, column-major
};

// v = phi' P (before the densities), for the indexed chain; M is Mc when
// that is not 0, so that small chains get fully unrolled loops. Two partial
// sums per column halve the chain of dependent additions.
template <idx Mc>
inline void step_indexed(const double* phi, const double* P, double* v, idx Mr) {
  const idx M = Mc ? Mc : Mr;
  QV_UNROLL for (idx j = 0; j < M; ++j) {
    const double* c = P + j * M;
    double s0 = 0.0, s1 = 0.0;
    idx i = 0;
    QV_UNROLL for (; i + 2 <= M; i += 2) {
      s0 += phi[i] * c[i];
      s1 += phi[i + 1] * c[i + 1];
    }
    if (i < M) s0 += phi[i] * c[i];
    v[j] = s0 + s1;
  }
}

// v = phi' Gamma for the expanded chain, never forming Gamma.
inline void step_hsmm(const hsmm& h, const double* phi, double* v, double* ex) {
  for (idx i = 0; i < h.m; ++i) {
    double s = 0.0;
    const idx f = h.first[i];
    for (idx r = f; r < f + h.size[i]; ++r) s += phi[r] * h.hazard[r];
    ex[i] = s;
  }
  for (idx k = 0; k < h.m; ++k) {
    double in = 0.0;
    for (idx i = 0; i < h.m; ++i)
      if (i != k) in += ex[i] * h.omega[i + k * h.m];
    const idx f = h.first[k], n = h.size[k];
    v[f] = in;
    for (idx r = f + 1; r < f + n; ++r) v[r] = phi[r - 1] * (1.0 - h.hazard[r - 1]);
    v[f + n - 1] += phi[f + n - 1] * (1.0 - h.hazard[f + n - 1]);
  }
}

// One series, rows [s, s + n). The step source `step(t, phi, v)` writes the
// predicted weights of row t into v; `col[r]` is the emission column of
// chain state r, or r itself when col is null. M is Mc when that is not 0.
template <idx Mc, typename Step>
series_out run_series(const double* ld, idx T, idx m, idx Mr, idx s, idx n,
                      const double* delta, const idx* col, Step step, const outputs& out,
                      idx k, double* work) {
  const idx M = Mc ? Mc : Mr;
  double* e = work;  // m x block_rows
  double* mx = e + m * block_rows;
  // A small fixed chain keeps its weights in local arrays (registers, once
  // the loops are unrolled); others in the work buffer.
  double pa[Mc ? Mc : 1] = {}, va[Mc ? Mc : 1] = {};
  double* phi = Mc ? pa : mx + block_rows;
  double* v = Mc ? va : mx + block_rows + M;
  auto column = [col](idx i) { return col == nullptr ? i : col[i]; };
  series_out res;
  double shift = 0.0, logs = 0.0;
  double sum = 1.0;  // of phi
  for (idx b = 0; b < n; b += block_rows) {
    const idx rows = std::min(block_rows, n - b);
    const std::int64_t bad = emission_block(ld, T, m, s + b, rows, e, mx, shift);
    if (bad >= 0) {
      res.loglik = std::numeric_limits<double>::quiet_NaN();
      res.bad_row = std::int64_t(s + b) + bad + 1;
      return res;
    }
    for (idx r = 0; r < rows; ++r) {
      const idx t = s + b + r;
      const double* er = e + r;
      if (t == s) {
        QV_UNROLL for (idx i = 0; i < M; ++i) v[i] = delta[i];
      } else {
        step(t, phi, v);
      }
      if (out.predictive != nullptr) {
        double* pr = out.predictive + t;
        double sv = 0.0;
        QV_UNROLL for (idx i = 0; i < M; ++i) sv += v[i];
        for (idx j = 0; j < m; ++j) pr[j * T] = 0.0;
        QV_UNROLL for (idx i = 0; i < M; ++i) pr[column(i) * T] += v[i] / sv;
      }
      double snew = 0.0;
      QV_UNROLL for (idx i = 0; i < M; ++i) {
        v[i] *= er[column(i) * block_rows];
        snew += v[i];
      }
      if (!(snew >= rescale_below)) {
        if (snew < redo_below && sum != 1.0 && t != s) {
          // Redo the step from the normalised previous weights.
          logs += std::log(sum);
          QV_UNROLL for (idx i = 0; i < M; ++i) phi[i] /= sum;
          sum = 1.0;
          step(t, phi, v);
          snew = 0.0;
          QV_UNROLL for (idx i = 0; i < M; ++i) {
            v[i] *= er[column(i) * block_rows];
            snew += v[i];
          }
        }
        if (!(snew > 0.0)) {
          res.loglik = -std::numeric_limits<double>::infinity();
          res.bad_row = std::int64_t(t) + 1;
          return res;
        }
        logs += std::log(snew);
        QV_UNROLL for (idx i = 0; i < M; ++i) v[i] /= snew;
        snew = 1.0;
      }
      if (Mc) {
        QV_UNROLL for (idx i = 0; i < M; ++i) phi[i] = v[i];
      } else {
        std::swap(phi, v);
      }
      sum = snew;
    }
  }
  if (out.last != nullptr)
    QV_UNROLL for (idx i = 0; i < M; ++i) out.last[i + k * M] = phi[i] / sum;
  res.loglik = (logs + std::log(sum)) + shift;
  return res;
}

#if defined(__GNUC__)
// Both lanes set to lane 0 (1) of x, in registers.
#if defined(__clang__)
inline v2d lane0(v2d x) { return __builtin_shufflevector(x, x, 0, 0); }
inline v2d lane1(v2d x) { return __builtin_shufflevector(x, x, 1, 1); }
#else
inline v2d lane0(v2d x) { return __builtin_shuffle(x, v2i{0, 0}); }
inline v2d lane1(v2d x) { return __builtin_shuffle(x, v2i{1, 1}); }
#endif

// The indexed chain with M <= 8 states, for the log-likelihood alone: the
// weights are held in NP pairs of lanes (the lanes past M stay 0). The
// densities are folded into the transition matrix first, A(i, j) = P(i, j)
// e_j, off the chain of dependent operations, so that a row costs one
// product and two additions of latency. The rows of a block run in a
// function of their own that makes no calls, so the weights stay in
// registers; rescaling factors are logged by the caller.
template <idx M>
struct pair_chain {
  static constexpr idx NP = (M + 1) / 2;
  v2d R[M][NP];  // rows of the current slice as pairs

  void load(const double* P) {
    QV_UNROLL for (idx i = 0; i < M; ++i) QV_UNROLL for (idx p = 0; p < NP; ++p) {
      const idx j = 2 * p;
      R[i][p] = v2d{P[i + j * M], j + 1 < M ? P[i + (j + 1) * M] : 0.0};
    }
  }
};

// One step: v = phi' A with A the densities folded into the slice; returns
// the sum of v.
template <idx M>
__attribute__((always_inline)) inline double pair_step(const v2d (&phi)[(M + 1) / 2],
                                                       const v2d (&A)[M][(M + 1) / 2],
                                                       v2d (&v)[(M + 1) / 2]) {
  constexpr idx NP = (M + 1) / 2;
  QV_UNROLL for (idx p = 0; p < NP; ++p) {
    v2d s0 = lane0(phi[0]) * A[0][p];
    v2d s1 = M > 1 ? lane1(phi[0]) * A[M > 1 ? 1 : 0][p] : v2d{0.0, 0.0};
    QV_UNROLL for (idx q = 1; q < NP; ++q) {
      s0 += lane0(phi[q]) * A[2 * q][p];
      if (2 * q + 1 < M) s1 += lane1(phi[q]) * A[2 * q + 1 < M ? 2 * q + 1 : 0][p];
    }
    v[p] = M > 1 ? s0 + s1 : s0;
  }
  v2d acc = v[0];
  QV_UNROLL for (idx p = 1; p < NP; ++p) acc += v[p];
  return acc[0] + acc[1];
}

// A: the slice with the densities of row r folded in.
template <idx M, bool Varying>
__attribute__((always_inline)) inline void pair_fold(pair_chain<M>& ch, const indexed& c,
                                                     const double* e, idx t, idx r,
                                                     v2d (&A)[M][(M + 1) / 2]) {
  constexpr idx NP = (M + 1) / 2;
  if (Varying) ch.load(c.P + idx(c.index[t + r] - 1) * M * M);
  QV_UNROLL for (idx p = 0; p < NP; ++p) {
    const idx j = 2 * p;
    const v2d ep =
        v2d{e[j * block_rows + r], j + 1 < M ? e[(j + 1) * block_rows + r] : 0.0};
    QV_UNROLL for (idx i = 0; i < M; ++i) A[i][p] = ch.R[i][p] * ep;
  }
}

// One row with its rescaling: false when every weight vanished.
template <idx M, bool Varying>
__attribute__((always_inline)) inline bool pair_row(pair_chain<M>& ch, const indexed& c,
                                                    const double* e, idx t, idx r,
                                                    v2d (&phi)[(M + 1) / 2], double& sum,
                                                    double* factors, idx& nf) {
  constexpr idx NP = (M + 1) / 2;
  v2d A[M][NP], v[NP];
  pair_fold<M, Varying>(ch, c, e, t, r, A);
  double snew = pair_step<M>(phi, A, v);
  if (__builtin_expect(!(snew >= rescale_below), 0)) {
    if (snew < redo_below && sum != 1.0) {
      // Redo the step from the normalised previous weights.
      factors[nf++] = sum;
      const v2d sv = v2d{sum, sum};
      QV_UNROLL for (idx p = 0; p < NP; ++p) phi[p] /= sv;
      sum = 1.0;
      snew = pair_step<M>(phi, A, v);
    }
    if (!(snew > 0.0)) return false;
    factors[nf++] = snew;
    const v2d sv = v2d{snew, snew};
    QV_UNROLL for (idx p = 0; p < NP; ++p) v[p] /= sv;
    snew = 1.0;
  }
  QV_UNROLL for (idx p = 0; p < NP; ++p) phi[p] = v[p];
  sum = snew;
  return true;
}

// Rows r0 .. rows - 1 of a block; `t` the row of r = 0. Returns the offset of
// a row where every weight vanished, or `rows`. `factors` receives the
// rescaling divisors (at most two per row).
template <idx M, bool Varying>
__attribute__((always_inline)) inline idx pair_rows_body(
    pair_chain<M>& ch, const indexed& c, const double* e, idx t, idx r0, idx rows,
    v2d* phi_io, double& sum_io, double* factors, idx& nf) {
  constexpr idx NP = pair_chain<M>::NP;
  v2d phi[NP];
  QV_UNROLL for (idx p = 0; p < NP; ++p) phi[p] = phi_io[p];
  double sum = sum_io;
  idx r = r0;
  for (; r < rows; ++r)
    if (!pair_row<M, Varying>(ch, c, e, t, r, phi, sum, factors, nf)) break;
  QV_UNROLL for (idx p = 0; p < NP; ++p) phi_io[p] = phi[p];
  sum_io = sum;
  return r;
}

// Built for plain x86-64 and, with three-operand instructions and fused
// multiply-adds, for AVX2; the rows of a block make no calls, so the weights
// stay in registers.
template <idx M, bool Varying>
__attribute__((noinline)) idx pair_rows_plain(pair_chain<M>& ch, const indexed& c,
                                              const double* e, idx t, idx r0, idx rows,
                                              v2d* phi, double& sum, double* factors,
                                              idx& nf) {
  return pair_rows_body<M, Varying>(ch, c, e, t, r0, rows, phi, sum, factors, nf);
}

#if defined(__x86_64__) && !defined(__clang__)
template <idx M, bool Varying>
__attribute__((noinline, target("avx2,fma"))) idx pair_rows_avx2(
    pair_chain<M>& ch, const indexed& c, const double* e, idx t, idx r0, idx rows,
    v2d* phi, double& sum, double* factors, idx& nf) {
  return pair_rows_body<M, Varying>(ch, c, e, t, r0, rows, phi, sum, factors, nf);
}
#else
template <idx M, bool Varying>
idx pair_rows_avx2(pair_chain<M>& ch, const indexed& c, const double* e, idx t, idx r0,
                   idx rows, v2d* phi, double& sum, double* factors, idx& nf) {
  return pair_rows_plain<M, Varying>(ch, c, e, t, r0, rows, phi, sum, factors, nf);
}
#endif

template <idx M, bool Varying>
inline idx pair_rows(pair_chain<M>& ch, const indexed& c, const double* e, idx t, idx r0,
                     idx rows, v2d* phi, double& sum, double* factors, idx& nf) {
  return has_avx2
             ? pair_rows_avx2<M, Varying>(ch, c, e, t, r0, rows, phi, sum, factors, nf)
             : pair_rows_plain<M, Varying>(ch, c, e, t, r0, rows, phi, sum, factors, nf);
}

template <idx M>
series_out forward_pairs(const double* ld, idx T, idx s, idx n, const indexed& c, idx k,
                         double* work, double* last) {
  constexpr idx NP = pair_chain<M>::NP;
  double* e = work;  // M x block_rows
  double* mx = e + M * block_rows;
  pair_chain<M> ch;
  if (c.index == nullptr) ch.load(c.P);
  v2d phi[NP];
  double factors[2 * block_rows];
  series_out res;
  double shift = 0.0, logs = 0.0, sum = 1.0;
  for (idx b = 0; b < n; b += block_rows) {
    const idx rows = std::min(block_rows, n - b);
    const std::int64_t bad = emission_fixed<M>(ld, T, s + b, rows, e, mx, shift);
    if (bad >= 0) {
      res.loglik = std::numeric_limits<double>::quiet_NaN();
      res.bad_row = std::int64_t(s + b) + bad + 1;
      return res;
    }
    idx nf = 0, r0 = 0;
    if (b == 0) {
      // First row: delta times the densities.
      double sv = 0.0;
      QV_UNROLL for (idx p = 0; p < NP; ++p) {
        const idx j = 2 * p;
        phi[p] = v2d{c.delta[j] * e[j * block_rows],
                     j + 1 < M ? c.delta[j + 1] * e[(j + 1) * block_rows] : 0.0};
        sv += phi[p][0] + phi[p][1];
      }
      if (!(sv > 0.0)) {
        res.loglik = -std::numeric_limits<double>::infinity();
        res.bad_row = std::int64_t(s) + 1;
        return res;
      }
      sum = sv;
      if (!(sv >= rescale_below)) {
        factors[nf++] = sv;
        QV_UNROLL for (idx p = 0; p < NP; ++p) phi[p] /= v2d{sv, sv};
        sum = 1.0;
      }
      r0 = 1;
    }
    idx stop;
    stop = c.index == nullptr
               ? pair_rows<M, false>(ch, c, e, s + b, r0, rows, phi, sum, factors, nf)
               : pair_rows<M, true>(ch, c, e, s + b, r0, rows, phi, sum, factors, nf);
    for (idx f = 0; f < nf; ++f) logs += std::log(factors[f]);
    if (stop < rows) {
      res.loglik = -std::numeric_limits<double>::infinity();
      res.bad_row = std::int64_t(s + b + stop) + 1;
      return res;
    }
  }
  if (last != nullptr)
    for (idx i = 0; i < M; ++i) last[i + k * M] = phi[i / 2][i % 2] / sum;
  res.loglik = (logs + std::log(sum)) + shift;
  return res;
}
#endif

// Every series, in waves of about `wave_rows` rows per thread, the user
// allowed to interrupt between waves.
template <typename Run>
void run_all(const std::vector<idx>& len, int threads, idx work_len, Run run,
             std::vector<series_out>& res) {
  const idx K = len.size();
  const idx wave_rows = idx(1) << 21;
  idx k0 = 0;
  while (k0 < K) {
    idx k1 = k0, rows = 0;
    while (k1 < K && rows < wave_rows * idx(threads)) rows += len[k1++];
#ifdef _OPENMP
#pragma omp parallel num_threads(threads) if (threads > 1 && k1 - k0 > 1)
#endif
    {
      std::vector<double> work(work_len);
#ifdef _OPENMP
#pragma omp for schedule(dynamic, 1)
#endif
      for (std::int64_t k = std::int64_t(k0); k < std::int64_t(k1); ++k)
        res[k] = run(idx(k), work.data());
    }
    k0 = k1;
    quorval::check_interrupt();
  }
}

// The chain's faults in this kernel's words.
[[noreturn]] void chain_fault(chain_part p, const char*, bool) {
  switch (p) {
    case chain_part::delta:
      err::user(err::fwd_delta);
    case chain_part::P:
      err::user(err::fwd_P);
    case chain_part::index:
      err::user(err::fwd_index);
    case chain_part::size:
      err::user(err::fwd_size);
    case chain_part::omega:
      err::user(err::fwd_omega);
    case chain_part::hazard:
      err::user(err::fwd_hazard);
    case chain_part::rates:
      err::user(err::chain_rates);
    default:
      err::user(err::fwd_chain);
  }
}
const chain_rules rules = {chain_fault, false};

}  // namespace fwd

Rcpp::List fast_forward(SEXP logdens, SEXP chain_s, SEXP ntimes_s, SEXP control_s) {
  using fwd::idx;
  if (TYPEOF(logdens) != REALSXP || !Rf_isMatrix(logdens)) err::user(err::fwd_logdens);
  const idx T = idx(Rf_nrows(logdens)), m = idx(Rf_ncols(logdens));
  if (T < 1 || m < 1) err::user(err::fwd_logdens);
  const double* ld = REAL_RO(quorval::readable(logdens));

  if (TYPEOF(chain_s) != VECSXP) err::user(err::fwd_chain);
  if (TYPEOF(control_s) != VECSXP) err::user(err::fwd_control);
  const Rcpp::List control(control_s);

  // Series layout.
  if (!(TYPEOF(ntimes_s) == REALSXP || TYPEOF(ntimes_s) == INTSXP) ||
      Rf_xlength(ntimes_s) < 1)
    err::user(err::fwd_ntimes);
  const Rcpp::NumericVector nt(quorval::protected_doubles(ntimes_s));
  const idx K = idx(nt.size());
  std::vector<idx> start(K), len(K);
  double total = 0.0;
  for (idx k = 0; k < K; ++k) {
    const double n = nt[k];
    if (!(std::isfinite(n) && n >= 1.0 && n == std::floor(n))) err::user(err::fwd_ntimes);
    start[k] = idx(total);
    len[k] = idx(n);
    total += n;
  }
  if (total != double(T)) err::user(err::fwd_ntimes);

  // Scalars are read without Rcpp's conversions, which would reach R (and
  // its long jumps) for a long vector.
  auto number = [](SEXP v) {
    if (Rf_xlength(v) != 1) return NA_REAL;
    if (TYPEOF(v) == REALSXP) return REAL_ELT(v, 0);
    if (TYPEOF(v) == INTSXP && INTEGER_ELT(v, 0) != NA_INTEGER)
      return double(INTEGER_ELT(v, 0));
    return NA_REAL;
  };
  auto flag = [](SEXP v) {
    if (TYPEOF(v) != LGLSXP || Rf_xlength(v) != 1 || LOGICAL_ELT(v, 0) == NA_LOGICAL)
      err::user(err::fwd_control);
    return LOGICAL_ELT(v, 0) == TRUE;
  };
  int threads = 1;
  bool want_pred = false, want_last = false;
  if (control.containsElementNamed("threads")) {
    const double th = number(control["threads"]);
    if (!(th >= 1.0 && th <= 1024.0)) err::user(err::fwd_control);
    threads = int(th);
  }
  if (control.containsElementNamed("predictive")) want_pred = flag(control["predictive"]);
  if (control.containsElementNamed("last")) want_last = flag(control["last"]);

  std::vector<arma::uword> first(start.begin(), start.end());
  first.push_back(T);
  const chain_view ch = read_chain(chain_s, T, first, fwd::rules);
  if ((ch.hsmm ? ch.m : ch.M) != m) err::user(err::fwd_delta);

  std::vector<fwd::series_out> res(K);
  Rcpp::NumericMatrix pred, last;
  fwd::outputs out;
  if (want_pred) {
    pred = Rcpp::NumericMatrix(r_alloc_matrix(REALSXP, int(T), int(m)));
    out.predictive = pred.begin();
  }

  if (!ch.hsmm && !ch.xtrans) {
    fwd::indexed c;
    c.M = m;
    c.delta = ch.delta.memptr();
    c.G = ch.G;
    c.P = ch.P;
    c.index = ch.index;
    if (want_last) {
      last = Rcpp::NumericMatrix(r_alloc_matrix(REALSXP, int(m), int(K)));
      out.last = last.begin();
    }
    const idx work_len = (m + 1) * fwd::block_rows + 2 * m;
#if defined(__GNUC__)
    // The log-likelihood of a chain of up to 8 states takes the paired path.
    if (!want_pred && m <= 8) {
      auto run = [&](auto Mc) {
        constexpr idx C = decltype(Mc)::value;
        fwd::run_all(
            len, threads, work_len,
            [&](idx k, double* work) {
              return fwd::forward_pairs<C>(ld, T, start[k], len[k], c, k, work, out.last);
            },
            res);
      };
      switch (m) {
        case 1:
          run(std::integral_constant<idx, 1>());
          break;
        case 2:
          run(std::integral_constant<idx, 2>());
          break;
        case 3:
          run(std::integral_constant<idx, 3>());
          break;
        case 4:
          run(std::integral_constant<idx, 4>());
          break;
        case 5:
          run(std::integral_constant<idx, 5>());
          break;
        case 6:
          run(std::integral_constant<idx, 6>());
          break;
        case 7:
          run(std::integral_constant<idx, 7>());
          break;
        default:
          run(std::integral_constant<idx, 8>());
      }
    } else
#endif
    {
      auto run = [&](auto Mc) {
        constexpr idx C = decltype(Mc)::value;
        const idx mm = m * m;
        fwd::run_all(
            len, threads, work_len,
            [&](idx k, double* work) {
              auto step = [&](idx t, const double* phi, double* v) {
                const idx g = c.index == nullptr ? 0 : idx(c.index[t] - 1);
                fwd::step_indexed<C>(phi, c.P + g * mm, v, m);
              };
              return fwd::run_series<C>(ld, T, m, m, start[k], len[k], c.delta, nullptr,
                                        step, out, k, work);
            },
            res);
      };
      switch (m) {
        case 1:
          run(std::integral_constant<idx, 1>());
          break;
        case 2:
          run(std::integral_constant<idx, 2>());
          break;
        case 3:
          run(std::integral_constant<idx, 3>());
          break;
        case 4:
          run(std::integral_constant<idx, 4>());
          break;
        default:
          run(std::integral_constant<idx, 0>());
      }
    }
  } else if (ch.xtrans) {
    const quorval::xtrans_rows& xr = ch.xt;
    const double* delta = ch.delta.memptr();
    if (want_last) {
      last = Rcpp::NumericMatrix(r_alloc_matrix(REALSXP, int(m), int(K)));
      out.last = last.begin();
    }
    const idx base = (m + 1) * fwd::block_rows + 2 * m;
    const idx work_len = base + 2 * m * m + 2 * m;
    auto run = [&](auto Mc) {
      constexpr idx C = decltype(Mc)::value;
      fwd::run_all(
          len, threads, work_len,
          [&](idx k, double* work) {
            double* P = work + base;
            double* eta = P + m * m;
            auto step = [&](idx t, const double* phi, double* v) {
              xr.fill(t, P, eta);
              fwd::step_indexed<C>(phi, P, v, m);
            };
            return fwd::run_series<C>(ld, T, m, m, start[k], len[k], delta, nullptr, step,
                                      out, k, work);
          },
          res);
    };
    switch (m) {
      case 2:
        run(std::integral_constant<idx, 2>());
        break;
      case 3:
        run(std::integral_constant<idx, 3>());
        break;
      case 4:
        run(std::integral_constant<idx, 4>());
        break;
      default:
        run(std::integral_constant<idx, 0>());
    }
  } else {
    fwd::hsmm h;
    h.m = m;
    h.M = ch.M;
    h.first.assign(ch.first.begin(), ch.first.end());
    h.size.assign(ch.size.begin(), ch.size.end());
    h.block.assign(ch.block.begin(), ch.block.end());
    h.omega = ch.omega.memptr();
    h.hazard = ch.hazard.memptr();
    const double* d0 = ch.delta.memptr();
    const idx M = h.M;
    // A series starts in the first expanded state of its aggregate.
    std::vector<double> delta(M, 0.0);
    for (idx i = 0; i < m; ++i) delta[h.first[i]] = d0[i];
    if (want_last) {
      last = Rcpp::NumericMatrix(r_alloc_matrix(REALSXP, int(M), int(K)));
      out.last = last.begin();
    }
    const idx work_len = (m + 1) * fwd::block_rows + 2 * M + m;
    fwd::run_all(
        len, threads, work_len,
        [&](idx k, double* work) {
          double* ex = work + (m + 1) * fwd::block_rows + 2 * M;
          auto step = [&](idx, const double* phi, double* v) {
            fwd::step_hsmm(h, phi, v, ex);
          };
          return fwd::run_series<0>(ld, T, m, M, start[k], len[k], delta.data(),
                                    h.block.data(), step, out, k, work);
        },
        res);
  }

  double ll = 0.0;
  double bad = 0.0;
  Rcpp::NumericVector per = Rcpp::NumericVector(R_xlen_t(K));
  for (idx k = 0; k < K; ++k) {
    per[k] = res[k].loglik;
    ll += res[k].loglik;
    if (bad == 0.0 && res[k].bad_row > 0) bad = double(res[k].bad_row);
  }
  return Rcpp::List::create(
      Rcpp::Named("loglik") = ll, Rcpp::Named("bad_row") = bad,
      Rcpp::Named("series") = per,
      Rcpp::Named("predictive") = want_pred ? SEXP(pred) : R_NilValue,
      Rcpp::Named("last") = want_last ? SEXP(last) : R_NilValue);
}

}  // namespace quorval

extern "C" SEXP quorval_fast_forward(SEXP logdens, SEXP chain, SEXP ntimes,
                                     SEXP control) {
  BEGIN_RCPP
  quorval::interrupt_scope interrupts;
  return quorval::fast_forward(logdens, chain, ntimes, control);
  END_RCPP
}
