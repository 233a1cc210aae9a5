// Transition matrices formed per row from covariates: the step into row t
// moves from i to j with probability softmax_j(eta_ij(t)) over the free moves
// of i, eta_ij(t) = beta[i, j, ] . X[t, ], X = cbind(1, xtrans) (or the
// standardised design), the reference move of i at eta = 0. Fixed entries of
// gamma hold at every row; the free moves share what they leave. Shared by
// the engine's chain, the Viterbi path, the sampler and the fast forward pass.
#ifndef QUORVAL_XTRANS_ROWS_H
#define QUORVAL_XTRANS_ROWS_H

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

namespace quorval {

// exp(x) for x <= 0 to about 4e-16 relative: a reduction by ln 2 and a
// polynomial, a few operations that the compiler can vectorise instead of a
// call each. V is double (VI std::int64_t) or a vector of them; x must not
// be under -708.3, where 2^k leaves the exponent field. Inlined everywhere,
// so that the fast forward pass's vector code contracts it as before.
#if defined(__GNUC__)
#define QUORVAL_ALWAYS_INLINE __attribute__((always_inline)) inline
#else
#define QUORVAL_ALWAYS_INLINE inline
#endif
template <typename V, typename VI>
QUORVAL_ALWAYS_INLINE V exp_poly(V x) {
  const double shifter = 6755399441055744.0;  // 1.5 * 2^52: rounds to whole
  V t = x * 1.4426950408889634 + shifter;
  const V k = t - shifter;
  V r = x - k * 6.93145751953125e-1;
  r = r - k * 1.42860682030941723212e-6;
  // Horner's scheme: the fewest operations, which is what limits here.
  V p = r * 2.5238378334380717e-08 + 2.7625686572924542e-07;
  p = p * r + 2.7555725806159852e-06;
  p = p * r + 2.4801501401395831e-05;
  p = p * r + 0.00019841273321119038;
  p = p * r + 0.0013888888941824406;
  p = p * r + 0.0083333333305024276;
  p = p * r + 0.041666666666520032;
  p = p * r + 0.16666666666675117;
  p = p * r + 0.49999999999999944;
  p = p * r + 0.999999999999999;
  p = p * r + 1.0;
  // The low bits of t hold k; 2^k is k + 1023 in the exponent field.
  VI bits;
  std::memcpy(&bits, &t, sizeof bits);
  bits = (bits - (0x4338000000000000LL - 1023)) << 52;
  V scale;
  std::memcpy(&scale, &bits, sizeof scale);
  return p * scale;
}

// exp(x) for x <= 0; values under e^-708.3 give 0.
inline double exp_nonpos(double x) {
  if (!(x >= -708.3)) return 0.0;
  return exp_poly<double, std::int64_t>(x);
}

// exp(x) for x <= 0 as 2^(n / 64) 2^(r / ln 2), n = round(64 x / ln 2): the
// first factor from a table of 2^(j / 64) and a power of two, the second by
// its Taylor polynomial of degree 5 on |r| <= ln 2 / 128 (truncation under
// 4e-17), so a few ulps in all; ln 2 / 64 is split so that n times its head
// is exact. Values under e^-708.3 give 0. Fewer operations than
// exp_nonpos(), for the softmax of every row.
inline const double* two_j64() {
  static const double t[64] = {1.0,
                               1.0108892860517005,
                               1.0218971486541166,
                               1.0330248790212284,
                               1.0442737824274138,
                               1.0556451783605572,
                               1.0671404006768237,
                               1.0787607977571199,
                               1.0905077326652577,
                               1.102382583307841,
                               1.1143867425958924,
                               1.1265216186082418,
                               1.1387886347566916,
                               1.1511892299529827,
                               1.1637248587775775,
                               1.1763969916502812,
                               1.189207115002721,
                               1.202156731452703,
                               1.215247359980469,
                               1.22848053610687,
                               1.241857812073484,
                               1.255380757024691,
                               1.2690509571917332,
                               1.2828700160787783,
                               1.2968395546510096,
                               1.3109612115247644,
                               1.3252366431597413,
                               1.339667524053303,
                               1.3542555469368927,
                               1.3690024229745905,
                               1.383909881963832,
                               1.3989796725383112,
                               1.4142135623730951,
                               1.42961333839197,
                               1.4451808069770467,
                               1.460917794180647,
                               1.4768261459394993,
                               1.4929077282912648,
                               1.5091644275934228,
                               1.5255981507445384,
                               1.5422108254079407,
                               1.559004400237837,
                               1.5759808451078865,
                               1.593142151342267,
                               1.6104903319492543,
                               1.6280274218573478,
                               1.645755478153965,
                               1.6636765803267364,
                               1.681792830507429,
                               1.7001063537185235,
                               1.718619298122478,
                               1.7373338352737062,
                               1.7562521603732995,
                               1.7753764925265212,
                               1.7947090750031072,
                               1.8142521755003989,
                               1.8340080864093424,
                               1.8539791250833855,
                               1.8741676341103,
                               1.8945759815869656,
                               1.9152065613971474,
                               1.9360617934922943,
                               1.9571441241754002,
                               1.978456026387951};
  return t;
}

inline double exp_nonpos_t(double x) {
  if (!(x >= -708.3)) return 0.0;
  const double shifter = 6755399441055744.0;  // 1.5 * 2^52: rounds to whole
  const double t = x * 92.33248261689366 + shifter;
  const double kk = t - shifter;
  const double r = (x - kk * 0.01083042469326756) - kk * 2.9815858269852933e-12;
  double p = r * (1.0 / 120) + (1.0 / 24);
  p = p * r + (1.0 / 6);
  p = p * r + 0.5;
  p = p * r + 1.0;
  p = p * r + 1.0;
  std::uint64_t tb, sb;
  std::memcpy(&tb, &t, sizeof tb);
  const std::uint64_t n = tb - 0x4338000000000000ULL;  // n mod 2^64
  const std::uint64_t j = n & 63u;
  sb = ((n - j) << 46) + (std::uint64_t(1023) << 52);
  double scale;
  std::memcpy(&scale, &sb, sizeof scale);
  return p * (two_j64()[j] * scale);
}

// exp_nonpos_t() of each lane of v in place, for a vector type V of
// doubles (VI, VU: its signed and unsigned 64-bit twins): the same
// operations, so the same bits, for any width. By reference, so that no
// function takes a vector by value.
#if defined(__GNUC__)
template <typename V, typename VI, typename VU>
QUORVAL_ALWAYS_INLINE void exp_nonpos_lanes(V& v) {
  constexpr int L = sizeof(V) / sizeof(double);
  const V lo = V{} - 708.3;
  const VI keep = v >= lo;
  v = v >= lo ? v : lo;
  const V shifter = V{} + 6755399441055744.0;
  const V t = v * 92.33248261689366 + shifter;
  const V kk = t - shifter;
  const V r = (v - kk * 0.01083042469326756) - kk * 2.9815858269852933e-12;
  V p = r * (1.0 / 120) + (1.0 / 24);
  p = p * r + (1.0 / 6);
  p = p * r + 0.5;
  p = p * r + 1.0;
  p = p * r + 1.0;
  VU nb;
  std::memcpy(&nb, &t, sizeof nb);
  nb -= 0x4338000000000000ULL;
  const VU j = nb & 63u;
  const VU sb = ((nb - j) << 46) + (0x3ffULL << 52);
  V scale;
  std::memcpy(&scale, &sb, sizeof scale);
  const double* tab = two_j64();
  V tj;
  for (int i = 0; i < L; ++i) tj[i] = tab[j[i]];
  p = p * (tj * scale);
  VI pb;
  std::memcpy(&pb, &p, sizeof pb);
  pb &= keep;
  std::memcpy(&v, &pb, sizeof v);
}

// exp_nonpos_t() of x[0], ..., x[n - 1] in place, two at a time where the
// compiler has vector types (baseline SSE2 on x86-64): the polynomial's
// chain of dependent operations then serves two values.
typedef double xt_v2d __attribute__((vector_size(16)));
typedef long long xt_v2i __attribute__((vector_size(16)));
typedef unsigned long long xt_v2u __attribute__((vector_size(16)));
__attribute__((always_inline)) inline void exp_nonpos_n(double* x, std::size_t n) {
  std::size_t i = 0;
  for (; i + 2 <= n; i += 2) {
    xt_v2d v;
    std::memcpy(&v, x + i, sizeof v);
    exp_nonpos_lanes<xt_v2d, xt_v2i, xt_v2u>(v);
    std::memcpy(x + i, &v, sizeof v);
  }
  for (; i < n; ++i) x[i] = exp_nonpos_t(x[i]);
}
#else
inline void exp_nonpos_n(double* x, std::size_t n) {
  for (std::size_t i = 0; i < n; ++i) x[i] = exp_nonpos_t(x[i]);
}
#endif

struct xtrans_rows {
  typedef std::size_t idx;
  idx m = 0, k = 0, T = 0;
  const double* beta = nullptr;     // m x m x k
  const double* X = nullptr;        // T x k, column-major
  std::vector<unsigned char> free;  // i + j m: the move is free
  std::vector<double> value;        // i + j m: a fixed move's probability
  std::vector<double> neg;          // i + j m: 0 for a free move, -Inf else
  std::vector<double> left;         // per origin: what the fixed moves leave
  std::vector<idx> ref;             // per origin; m when none is free

  // fixed: m x m, NaN where free (null: all free).
  void setup(const double* fixed) {
    free.assign(m * m, 1);
    value.assign(m * m, 0.0);
    neg.assign(m * m, 0.0);
    left.assign(m, 1.0);
    ref.assign(m, m);
    for (idx i = 0; i < m; ++i) {
      double fx = 0.0;
      bool any_fixed = false;
      for (idx j = 0; j < m; ++j) {
        const double v = fixed ? fixed[i + j * m] : NAN;
        if (!std::isnan(v)) {
          free[i + j * m] = 0;
          neg[i + j * m] = -INFINITY;
          value[i + j * m] = v;
          fx += v;
          any_fixed = true;
        }
      }
      if (any_fixed) left[i] = fx < 1.0 ? 1.0 - fx : 0.0;
      if (free[i + i * m]) {
        ref[i] = i;
      } else {
        for (idx j = 0; j < m; ++j)
          if (free[i + j * m]) {
            ref[i] = j;
            break;
          }
      }
    }
  }

  // Into out, origin i's free moves besides its reference, whose
  // coefficients the Newton terms carry: none when the fixed moves leave
  // nothing.
  void newton_moves(idx i, std::vector<idx>& out) const {
    out.clear();
    if (ref[i] == m || !(left[i] > 0.0)) return;
    for (idx j = 0; j < m; ++j)
      if (free[i + j * m] && j != ref[i]) out.push_back(j);
  }

  // P (m x m, column-major) of the step into row t; eta: m * m + 2 m
  // doubles. The linear predictors of every move at once, less the largest of
  // their origin's free moves (the fixed ones at -Inf), then all their
  // exponentials, each loop over the m x m entries in storage order.
  void fill(idx t, double* P, double* eta) const {
    // The common small sizes with their bounds known, so that the loops are
    // unrolled and vectorised; the same operations in the same order.
    switch (m) {
      case 2:
        return fill_m<2>(t, P, eta);
      case 3:
        return fill_m<3>(t, P, eta);
      case 4:
        return fill_m<4>(t, P, eta);
      case 5:
        return fill_m<5>(t, P, eta);
      case 6:
        return fill_m<6>(t, P, eta);
      default:
        return fill_any(t, P, eta);
    }
  }

  template <idx mc>
  void fill_m(idx t, double* P, double* eta) const {
    fill_with<mc>(t, P, [](double* e, std::size_t n) { exp_nonpos_n(e, n); });
    (void)eta;
  }

  // The body of fill_m() with the exponentials by exp_n(x, n) in place: a
  // wider exp_nonpos_n() of the same operations gives the same matrices.
  template <idx mc, typename E>
  QUORVAL_ALWAYS_INLINE void fill_with(idx t, double* P, E exp_n) const {
    constexpr idx mm = mc * mc;
    double e[mm], mx[mc], c[mc];
    for (idx a = 0; a < mm; ++a) e[a] = 0.0;
    for (idx l = 0; l < k; ++l) {
      const double x = X[t + l * T];
      const double* b = beta + l * mm;
      for (idx a = 0; a < mm; ++a) e[a] += b[a] * x;
    }
    const double* ng = neg.data();
    const double* vl = value.data();
    const double* lf = left.data();
    for (idx i = 0; i < mc; ++i) mx[i] = -INFINITY;
    for (idx j = 0; j < mc; ++j)
      for (idx i = 0; i < mc; ++i) {
        const double v = e[i + j * mc] + ng[i + j * mc];
        mx[i] = v > mx[i] ? v : mx[i];
      }
    for (idx i = 0; i < mc; ++i) {
      if (!(mx[i] > -INFINITY)) mx[i] = 0.0;
      c[i] = 0.0;
    }
    for (idx j = 0; j < mc; ++j)
      for (idx i = 0; i < mc; ++i) e[i + j * mc] = e[i + j * mc] - mx[i] + ng[i + j * mc];
    exp_n(e, mm);
    for (idx j = 0; j < mc; ++j)
      for (idx i = 0; i < mc; ++i) c[i] += e[i + j * mc];
    for (idx i = 0; i < mc; ++i) c[i] = c[i] > 0.0 ? lf[i] / c[i] : 0.0;
    for (idx j = 0; j < mc; ++j)
      for (idx i = 0; i < mc; ++i) P[i + j * mc] = e[i + j * mc] * c[i] + vl[i + j * mc];
  }

  void fill_any(idx t, double* P, double* eta) const {
    const idx mm = m * m;
    double* mx = eta + mm;
    double* c = mx + m;
    for (idx e = 0; e < mm; ++e) eta[e] = 0.0;
    for (idx l = 0; l < k; ++l) {
      const double x = X[t + l * T];
      const double* b = beta + l * mm;
      for (idx e = 0; e < mm; ++e) eta[e] += b[e] * x;
    }
    for (idx i = 0; i < m; ++i) mx[i] = -INFINITY;
    for (idx j = 0; j < m; ++j)
      for (idx i = 0; i < m; ++i) {
        const double v = eta[i + j * m] + neg[i + j * m];
        mx[i] = v > mx[i] ? v : mx[i];
      }
    for (idx i = 0; i < m; ++i) {
      if (!(mx[i] > -INFINITY)) mx[i] = 0.0;  // no free move
      c[i] = 0.0;
    }
    for (idx j = 0; j < m; ++j)
      for (idx i = 0; i < m; ++i)
        eta[i + j * m] = eta[i + j * m] - mx[i] + neg[i + j * m];
    exp_nonpos_n(eta, mm);
    for (idx j = 0; j < m; ++j)
      for (idx i = 0; i < m; ++i) c[i] += eta[i + j * m];
    for (idx i = 0; i < m; ++i) c[i] = c[i] > 0.0 ? left[i] / c[i] : 0.0;
    for (idx j = 0; j < m; ++j)
      for (idx i = 0; i < m; ++i) P[i + j * m] = eta[i + j * m] * c[i] + value[i + j * m];
  }

  // log P of the step into row t, by the log-softmax; eta: m doubles.
  void fill_log(idx t, double* L, double* eta) const {
    for (idx i = 0; i < m; ++i) {
      if (ref[i] == m) {
        for (idx j = 0; j < m; ++j) L[i + j * m] = std::log(value[i + j * m]);
        continue;
      }
      linear(t, i, eta);
      double mx = -INFINITY;
      for (idx j = 0; j < m; ++j)
        if (free[i + j * m] && eta[j] > mx) mx = eta[j];
      double s = 0.0;
      for (idx j = 0; j < m; ++j)
        if (free[i + j * m]) s += std::exp(eta[j] - mx);
      const double c = std::log(left[i]) - mx - std::log(s);
      for (idx j = 0; j < m; ++j)
        L[i + j * m] = free[i + j * m] ? eta[j] + c : std::log(value[i + j * m]);
    }
  }

 private:
  // eta_ij(t) - eta_i,ref(t) for the free moves j of origin i.
  void linear(idx t, idx i, double* eta) const {
    const idx mm = m * m;
    for (idx j = 0; j < m; ++j) {
      if (!free[i + j * m]) continue;
      double s = 0.0;
      const double* b = beta + i + j * m;
      for (idx c = 0; c < k; ++c) s += b[c * mm] * X[t + c * T];
      eta[j] = s;
    }
    const double e0 = eta[ref[i]];
    for (idx j = 0; j < m; ++j)
      if (free[i + j * m]) eta[j] -= e0;
  }
};

}  // namespace quorval

#endif
