// The M step of the transition coefficients: for every origin i a weighted
// multinomial logistic regression of its pair counts on the design X, by
// Newton steps halved until the objective does not fall (a generalised EM).
// Steps stop once the Newton decrement says that less than 1e-10 (relative)
// is left to gain. The origins run side by side, so that every evaluation is
// one pass over the rows for all of them.
//
// From the E step it takes, per row, the pairs out of each origin over its
// free moves (`origin`, T x m) and, summed over rows, the pair counts times
// each column of X (`counts`, m x m x k): with these the objective of origin
// i at coefficients b (one row of k per non-reference move a) is
//   f(b) = sum_a b_a . counts[i, a, ] - sum_t origin[t, i] log(1 + sum_a exp(eta_a(t))).
// Sums over rows are formed per block of rows and the blocks added in order,
// so the result is the same for any number of threads.
#include "engine.h"
#include "linalg.h"
#include "xtrans_rows.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <memory>

#ifdef _OPENMP
#include <omp.h>
#endif

namespace quorval {
namespace engine {
namespace {

constexpr idx block_rows = 4096;

// One origin's problem and its state between passes.
struct origin_fit {
  idx i = 0, nk = 0, p = 0;         // origin, moves besides the reference, nk * k
  std::vector<idx> moves;           // the non-reference free moves
  std::vector<double> NX;           // p: counts of the moves times X, move-major
  std::vector<double> b, D, trial;  // p each, move-major (a * k + c)
  double alpha = 1.0;
  int it = 0;
  bool active = false, evaluated = false;
  // At b: objective, gradient and information (p x p).
  double f = 0.0;
  std::vector<double> g, H;
};

// Objective, gradient and information of every active origin at its trial
// point, over rows [r0, r1); out per origin: 1 + p + p * p doubles (the
// information's upper triangle only).
void eval_block(const std::vector<origin_fit>& fits, const double* X, const double* tot,
                idx T, idx k, idx r0, idx r1, double* out,
                const std::vector<idx>& offset) {
  std::vector<double> eta_v(fits.size());
  double* eta = eta_v.data();
  for (idx o = 0; o < fits.size(); ++o) {
    const origin_fit& F = fits[o];
    if (!F.active) continue;
    const idx nk = F.nk, p = F.p;
    double* acc = out + offset[o];
    std::fill(acc, acc + 1 + p + p * p, 0.0);
    double* g = acc + 1;
    double* H = g + p;
    const double* tt = tot + F.i * T;
    const double* b = F.trial.data();
    double f = 0.0;
    double x[64];
    for (idx t = r0; t < r1; ++t) {
      const double w = tt[t];
      if (w == 0.0) continue;
      for (idx c = 0; c < k; ++c) x[c] = X[t + c * T];
      double mx = 0.0;
      for (idx a = 0; a < nk; ++a) {
        double s = 0.0;
        for (idx c = 0; c < k; ++c) s += b[a * k + c] * x[c];
        eta[a] = s;
        if (s > mx) mx = s;
      }
      double rs = exp_nonpos(-mx);
      for (idx a = 0; a < nk; ++a) {
        eta[a] = exp_nonpos(eta[a] - mx);
        rs += eta[a];
      }
      f += w * (mx + std::log(rs));
      const double irs = 1.0 / rs;
      for (idx a = 0; a < nk; ++a) eta[a] *= irs;  // the moves' probabilities
      for (idx a = 0; a < nk; ++a) {
        const double wa = w * eta[a];
        for (idx c = 0; c < k; ++c) g[a * k + c] += wa * x[c];
        for (idx a2 = a; a2 < nk; ++a2) {
          const double v = wa * ((a == a2 ? 1.0 : 0.0) - eta[a2]);
          for (idx c = 0; c < k; ++c) {
            double* row = H + (a * k + c) * p + a2 * k;
            const double vc = v * x[c];
            for (idx c2 = (a == a2 ? c : 0); c2 < k; ++c2) row[c2] += vc * x[c2];
          }
        }
      }
    }
    acc[0] = f;
  }
}

// Cholesky solve of H s = g (H p x p, symmetric); false when H is not
// positive definite.
bool chol_solve(std::vector<double> H, const std::vector<double>& g, idx p,
                std::vector<double>& s) {
  if (!linalg::cholesky_lower(H.data(), p)) return false;
  s = g;
  linalg::cholesky_solve(H.data(), s.data(), p);
  return true;
}

}  // namespace
}  // namespace engine
}  // namespace quorval

using namespace quorval::engine;

extern "C" SEXP quorval_xtrans_mstep(SEXP beta_s, SEXP X_s, SEXP origin_s, SEXP counts_s,
                                     SEXP fixed_s, SEXP control) {
  BEGIN_RCPP
  quorval::interrupt_scope interrupts;
  const std::vector<idx> bd = dims_of(beta_s, 3, "beta");
  const idx m = bd[0], k = bd[2];
  if (bd[1] != m || m < 1 || k < 1 || k > 64)
    bad_list("beta", "an m x m x k array, k <= 64");
  if (TYPEOF(X_s) != REALSXP || !Rf_isMatrix(X_s) || idx(Rf_ncols(X_s)) != k)
    bad_list("X", "a matrix with one column per slice of beta");
  const idx T = idx(Rf_nrows(X_s));
  const std::vector<idx> od = dims_of(origin_s, 2, "origin");
  if (od[0] != T || od[1] != m) bad_list("origin", "a matrix with one row per row of X");
  const std::vector<idx> cd = dims_of(counts_s, 3, "counts");
  if (cd[0] != m || cd[1] != m || cd[2] != k)
    bad_list("counts", "an array shaped as beta");
  const double* fixed = nullptr;
  if (fixed_s != R_NilValue) {
    const std::vector<idx> fd = dims_of(fixed_s, 2, "fixed");
    if (fd[0] != m || fd[1] != m) bad_list("fixed", "NULL or an m x m matrix");
    fixed = REAL_RO(quorval::readable(fixed_s));
  }
  idx ns = 0;
  const int* steps_p = int_elem(control, "steps", ns);
  if (ns != 1 || steps_p[0] < 0) bad_list("steps", "a whole number");
  const int steps = steps_p[0];
  const int nt = thread_count(list_elem(control, "threads"));
  const double* beta = REAL_RO(quorval::readable(beta_s));
  const double* X = REAL_RO(quorval::readable(X_s));
  const double* tot = REAL_RO(quorval::readable(origin_s));
  const double* counts = REAL_RO(quorval::readable(counts_s));

  quorval::xtrans_rows def;
  def.m = m;
  def.setup(fixed);
  const idx mm = m * m;
  std::vector<origin_fit> fits(m);
  for (idx i = 0; i < m; ++i) {
    origin_fit& F = fits[i];
    F.i = i;
    if (def.ref[i] == m) continue;
    for (idx j = 0; j < m; ++j)
      if (def.free[i + j * m] && j != def.ref[i]) F.moves.push_back(j);
    F.nk = F.moves.size();
    if (F.nk == 0) continue;
    double total = 0.0;
    for (idx t = 0; t < T; ++t) total += tot[t + i * T];
    if (!(total > 0.0)) continue;
    F.p = F.nk * k;
    F.NX.resize(F.p);
    F.b.resize(F.p);
    for (idx a = 0; a < F.nk; ++a)
      for (idx c = 0; c < k; ++c) {
        F.NX[a * k + c] = counts[i + F.moves[a] * m + c * mm];
        F.b[a * k + c] = beta[i + F.moves[a] * m + c * mm];
      }
    F.trial = F.b;
    F.active = true;
  }

  const idx nb = (T + block_rows - 1) / block_rows;
  std::vector<double> Hfull, step;
  while (true) {
    std::vector<idx> offset(m, 0);
    idx width = 0;
    for (idx o = 0; o < m; ++o) {
      offset[o] = width;
      if (fits[o].active) width += 1 + fits[o].p + fits[o].p * fits[o].p;
    }
    if (width == 0) break;
    // Blocks in waves: an interrupt is seen between waves, and the blocks'
    // sums are added in block order whatever the number of threads.
    const idx wave = 64 * idx(nt);
    std::vector<double> part(std::min(nb, wave) * width), total(width, 0.0);
    for (idx b0 = 0; b0 < nb; b0 += wave) {
      const idx b1 = std::min(nb, b0 + wave);
#ifdef _OPENMP
#pragma omp parallel for num_threads(nt) schedule(static)
#endif
      for (long bl = long(b0); bl < long(b1); ++bl) {
        const idx r0 = idx(bl) * block_rows, r1 = std::min(T, r0 + block_rows);
        eval_block(fits, X, tot, T, k, r0, r1, part.data() + (idx(bl) - b0) * width,
                   offset);
      }
      for (idx bl = b0; bl < b1; ++bl) {
        const double* src = part.data() + (bl - b0) * width;
        for (idx e = 0; e < width; ++e) total[e] += src[e];
      }
      quorval::check_interrupt();
    }
    for (idx o = 0; o < m; ++o) {
      origin_fit& F = fits[o];
      if (!F.active) continue;
      const idx p = F.p;
      const double* sum = total.data() + offset[o];
      // f = NX . b - sum; gradient NX - X'(tot P).
      double f = -sum[0];
      for (idx e = 0; e < p; ++e) f += F.NX[e] * F.trial[e];
      bool take;
      if (!F.evaluated) {
        take = true;
        F.evaluated = true;
      } else {
        take = std::isfinite(f) && f >= F.f;
      }
      if (take) {
        F.b = F.trial;
        F.f = f;
        F.g.assign(p, 0.0);
        for (idx e = 0; e < p; ++e) F.g[e] = F.NX[e] - sum[1 + e];
        F.H.assign(p * p, 0.0);
        for (idx r = 0; r < p; ++r)
          for (idx c = r; c < p; ++c)
            F.H[r * p + c] = F.H[c * p + r] = sum[1 + p + r * p + c];
      } else {
        F.alpha /= 2.0;
        if (F.alpha > 1e-8) {
          for (idx e = 0; e < p; ++e) F.trial[e] = F.b[e] + F.alpha * F.D[e];
          continue;
        }
        F.active = false;
        continue;
      }
      // A Newton step from b, if there is one to take.
      if (F.it >= steps) {
        F.active = false;
        continue;
      }
      ++F.it;
      double dmax = 0.0;
      for (idx e = 0; e < p; ++e) dmax = std::max(dmax, F.H[e * p + e]);
      Hfull = F.H;
      const double ridge = 1e-10 * std::max(1.0, dmax);
      for (idx e = 0; e < p; ++e) Hfull[e * p + e] += ridge;
      if (!chol_solve(Hfull, F.g, p, step)) {
        F.active = false;
        continue;
      }
      double gain = 0.0;
      for (idx e = 0; e < p; ++e) gain += F.g[e] * step[e];
      gain /= 2.0;
      if (!(gain > 1e-10 * std::fabs(F.f))) {
        F.active = false;
        continue;
      }
      F.D = step;
      F.alpha = 1.0;
      for (idx e = 0; e < p; ++e) F.trial[e] = F.b[e] + F.D[e];
    }
  }

  Rcpp::NumericVector out(quorval::r_alloc(REALSXP, R_xlen_t(mm * k)));
  std::copy(beta, beta + mm * k, out.begin());
  for (const origin_fit& F : fits)
    for (idx a = 0; a < F.nk && !F.b.empty(); ++a)
      for (idx c = 0; c < k; ++c) out[F.i + F.moves[a] * m + c * mm] = F.b[a * k + c];
  out.attr("dim") = Rcpp::IntegerVector::create(int(m), int(m), int(k));
  return out;
  END_RCPP
}

// One Newton step per origin from the E step's own terms at beta (`info`,
// per origin with free moves besides its reference: the weight, the
// expected moves times X and the information's upper triangle, as the
// "xtrans" chain lays them out), without a pass over the rows. The step is
// not checked here: the driver keeps it only when the log-likelihood does
// not fall, and takes the checked M step above otherwise.
extern "C" SEXP quorval_xtrans_newton(SEXP beta_s, SEXP counts_s, SEXP info_s,
                                      SEXP fixed_s) {
  BEGIN_RCPP
  const std::vector<idx> bd = dims_of(beta_s, 3, "beta");
  const idx m = bd[0], k = bd[2];
  if (bd[1] != m || m < 1 || k < 1) bad_list("beta", "an m x m x k array");
  const std::vector<idx> cd = dims_of(counts_s, 3, "counts");
  if (cd[0] != m || cd[1] != m || cd[2] != k)
    bad_list("counts", "an array shaped as beta");
  const double* fixed = nullptr;
  if (fixed_s != R_NilValue) {
    const std::vector<idx> fd = dims_of(fixed_s, 2, "fixed");
    if (fd[0] != m || fd[1] != m) bad_list("fixed", "NULL or an m x m matrix");
    fixed = REAL_RO(quorval::readable(fixed_s));
  }
  if (TYPEOF(info_s) != REALSXP) bad_list("info", "a double vector");
  const double* beta = REAL_RO(quorval::readable(beta_s));
  const double* counts = REAL_RO(quorval::readable(counts_s));
  const double* info = REAL_RO(quorval::readable(info_s));
  const idx ni = idx(Rf_xlength(info_s));

  quorval::xtrans_rows def;
  def.m = m;
  def.setup(fixed);
  const idx mm = m * m;
  Rcpp::NumericVector out(quorval::r_alloc(REALSXP, R_xlen_t(mm * k)));
  std::copy(beta, beta + mm * k, out.begin());
  idx at = 0;
  std::vector<idx> moves;
  std::vector<double> g, H, step;
  for (idx i = 0; i < m; ++i) {
    def.newton_moves(i, moves);
    if (moves.empty()) continue;
    const idx nk = moves.size(), p = nk * k;
    if (at + 1 + p + p * p > ni) bad_list("info", "the terms of every origin");
    const double* a = info + at;
    at += 1 + p + p * p;
    if (!(a[0] > 0.0)) continue;
    g.assign(p, 0.0);
    for (idx e = 0; e < nk; ++e)
      for (idx c = 0; c < k; ++c)
        g[e * k + c] = counts[i + moves[e] * m + c * mm] - a[1 + e * k + c];
    H.assign(p * p, 0.0);
    double dmax = 0.0;
    for (idx r = 0; r < p; ++r) {
      for (idx c = r; c < p; ++c) H[r * p + c] = H[c * p + r] = a[1 + p + r * p + c];
      dmax = std::max(dmax, H[r * p + r]);
    }
    const double ridge = 1e-10 * std::max(1.0, dmax);
    for (idx e = 0; e < p; ++e) H[e * p + e] += ridge;
    if (!chol_solve(H, g, p, step)) continue;
    double gain = 0.0;
    for (idx e = 0; e < p; ++e) gain += g[e] * step[e];
    if (!(gain > 0.0) || !std::isfinite(gain)) continue;
    for (idx e = 0; e < nk; ++e)
      for (idx c = 0; c < k; ++c) out[i + moves[e] * m + c * mm] += step[e * k + c];
  }
  if (at != ni) bad_list("info", "the terms of every origin");
  out.attr("dim") = Rcpp::IntegerVector::create(int(m), int(m), int(k));
  return out;
  END_RCPP
}
