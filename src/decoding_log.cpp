// Most likely state paths from log densities, for any chain the fitting engine
// takes: transition slices chosen per row (time gaps, continuous time), or a
// semi-Markov chain by its structure, where a step costs O(sum(size) + m^2)
// instead of the expanded chain's O(sum(size)^2).
#include <cmath>
#include <cstdint>
#include <limits>
#include <vector>

#include "quorval.h"

namespace quorval {

namespace {

const double ninf = -std::numeric_limits<double>::infinity();

// Rows between two interrupt checks.
const arma::uword check_every = 1u << 16;

// Last step of a series, then the way back through the predecessors. Ties go
// to the lowest state number, here as in every step.
template <typename B>
void trace_back(const double* score, arma::uword M, const std::vector<B>& from,
                arma::uword s0, arma::uword n, const std::vector<arma::uword>* block,
                int* path) {
  double best = ninf;
  arma::uword state = 0;
  for (arma::uword j = 0; j < M; ++j)
    if (score[j] > best) {
      best = score[j];
      state = j;
    }
  if (best == ninf) err::user(err::decode_impossible);
  for (arma::uword u = n; u-- > 0;) {
    path[s0 + u] = int(block ? (*block)[state] : state) + 1;
    if (u > 0) state = from[u * M + state];
  }
}

template <typename B>
void viterbi_indexed(const chain_view& ch, const arma::mat& ld,
                     const std::vector<arma::uword>& start, arma::uword longest,
                     int* path) {
  const arma::uword M = ch.M, MM = M * M, T = ld.n_rows;
  const double* L = ld.memptr();
  // Logs of every slice once, unless there are about as many slices as steps
  // (one per row): then each step takes the logs of its own slice.
  const bool once = !ch.xtrans && ch.G <= T / 2 + 1;
  std::vector<double> logP(once ? ch.G * MM : MM), eta(M);
  if (once)
    for (arma::uword k = 0; k < ch.G * MM; ++k) logP[k] = std::log(ch.P[k]);
  std::vector<double> ldelta(M), buf_a(M), buf_b(M);
  for (arma::uword j = 0; j < M; ++j) ldelta[j] = std::log(ch.delta[j]);
  std::vector<B> from(longest * M);
  double* score = buf_a.data();
  double* next = buf_b.data();

  arma::uword done = 0;
  for (std::size_t k = 0; k + 1 < start.size(); ++k) {
    const arma::uword s0 = start[k], n = start[k + 1] - s0;
    for (arma::uword j = 0; j < M; ++j) score[j] = ldelta[j] + L[s0 + j * T];
    for (arma::uword u = 1; u < n; ++u) {
      const arma::uword t = s0 + u;
      const arma::uword g = ch.slice(t);
      const double* lg;
      if (once) {
        lg = &logP[g * MM];
      } else if (ch.xtrans) {
        ch.xt.fill_log(t, logP.data(), eta.data());
        lg = logP.data();
      } else {
        const double* P = ch.P + g * MM;
        for (arma::uword e = 0; e < MM; ++e) logP[e] = std::log(P[e]);
        lg = logP.data();
      }
      B* back = &from[u * M];
      for (arma::uword j = 0; j < M; ++j) {
        const double* col = lg + j * M;
        double best = ninf;
        arma::uword arg = 0;
        for (arma::uword i = 0; i < M; ++i) {
          const double v = score[i] + col[i];
          if (v > best) {
            best = v;
            arg = i;
          }
        }
        back[j] = B(arg);
        next[j] = best + L[t + j * T];
      }
      std::swap(score, next);
      if (++done % check_every == 0) check_interrupt();
    }
    trace_back(score, M, from, s0, n, nullptr, path);
  }
}

template <typename B>
void viterbi_hsmm(const chain_view& ch, const arma::mat& ld,
                  const std::vector<arma::uword>& start, arma::uword longest, int* path) {
  const arma::uword M = ch.M, m = ch.m, T = ld.n_rows;
  const double* L = ld.memptr();
  // Column of the log densities of each expanded state.
  std::vector<arma::uword> col(M);
  for (arma::uword r = 0; r < M; ++r) col[r] = ld.n_cols == M ? r : ch.block[r];
  // Leaving expanded state r, and moving on (or staying, at the end of a
  // block), exactly as the expanded matrix of hsmm_to_hmm() has them.
  std::vector<double> lleave(M), lstay(M);
  for (arma::uword r = 0; r < M; ++r) {
    const double h = ch.hazard[r];
    lleave[r] = std::log(h);
    lstay[r] = std::log(1.0 - h > 0.0 ? 1.0 - h : 0.0);
  }
  std::vector<double> lomega(m * m);
  for (arma::uword k = 0; k < m; ++k)
    for (arma::uword i = 0; i < m; ++i)
      lomega[i + k * m] = i == k ? ninf : std::log(ch.omega.at(i, k));
  std::vector<double> ldelta(m), buf_a(M), buf_b(M), exit_best(m);
  std::vector<arma::uword> exit_arg(m);
  for (arma::uword i = 0; i < m; ++i) ldelta[i] = std::log(ch.delta[i]);
  std::vector<B> from(longest * M);
  double* score = buf_a.data();
  double* next = buf_b.data();

  arma::uword done = 0;
  for (std::size_t k = 0; k + 1 < start.size(); ++k) {
    const arma::uword s0 = start[k], n = start[k + 1] - s0;
    for (arma::uword r = 0; r < M; ++r) score[r] = ninf;
    for (arma::uword i = 0; i < m; ++i) {
      const arma::uword f = ch.first[i];
      score[f] = ldelta[i] + L[s0 + col[f] * T];
    }
    for (arma::uword u = 1; u < n; ++u) {
      const arma::uword t = s0 + u;
      // Best way out of each block: O(M).
      for (arma::uword i = 0; i < m; ++i) {
        const arma::uword f = ch.first[i], e = f + ch.size[i];
        double best = ninf;
        arma::uword arg = f;
        for (arma::uword r = f; r < e; ++r) {
          const double v = score[r] + lleave[r];
          if (v > best) {
            best = v;
            arg = r;
          }
        }
        exit_best[i] = best;
        exit_arg[i] = arg;
      }
      B* back = &from[u * M];
      for (arma::uword j = 0; j < m; ++j) {
        const arma::uword f = ch.first[j], n_j = ch.size[j];
        // Entering block j: from any other block (O(m) per block), or, for a
        // block of one, staying. Candidates in the order of their states.
        double best = ninf;
        arma::uword arg = 0;
        for (arma::uword i = 0; i < m; ++i) {
          double v;
          arma::uword a;
          if (i == j) {
            if (n_j != 1) continue;
            v = score[f] + lstay[f];
            a = f;
          } else {
            v = exit_best[i] + lomega[i + j * m];
            a = exit_arg[i];
          }
          if (v > best) {
            best = v;
            arg = a;
          }
        }
        back[f] = B(arg);
        next[f] = best + L[t + col[f] * T];
        // Later dwell steps come from the step before, the last also from itself.
        for (arma::uword r = 1; r < n_j; ++r) {
          const arma::uword s = f + r;
          double b = score[s - 1] + lstay[s - 1];
          arma::uword a = s - 1;
          if (r + 1 == n_j) {
            const double v = score[s] + lstay[s];
            if (v > b) {
              b = v;
              a = s;
            }
          }
          back[s] = B(a);
          next[s] = b + L[t + col[s] * T];
        }
      }
      std::swap(score, next);
      if (++done % check_every == 0) check_interrupt();
    }
    trace_back(score, M, from, s0, n, &ch.block, path);
  }
}

template <typename B>
void run_viterbi(const chain_view& ch, const arma::mat& ld,
                 const std::vector<arma::uword>& start, arma::uword longest, int* path) {
  if (ch.hsmm)
    viterbi_hsmm<B>(ch, ld, start, longest, path);
  else
    viterbi_indexed<B>(ch, ld, start, longest, path);
}

}  // namespace

Rcpp::IntegerVector viterbi_log(Rcpp::List chain, arma::mat logdens, arma::vec ntimes) {
  const arma::uword T = logdens.n_rows;
  std::vector<arma::uword> start;
  const arma::uword longest = check_series(ntimes, T, err::decode_rows, start);
  const chain_view ch = read_chain(chain, T);
  if (logdens.n_cols != ch.M && logdens.n_cols != ch.m) err::user(err::decode_cols);
  const double* L = logdens.memptr();
  for (arma::uword k = 0; k < logdens.n_elem; ++k)
    if (std::isnan(L[k]) || L[k] == std::numeric_limits<double>::infinity())
      err::user(err::decode_values);

  // Predecessors are kept per row of the longest series, in 16 bits when the
  // states allow.
  Rcpp::IntegerVector path(r_alloc(INTSXP, R_xlen_t(T)));
  if (ch.M <= 65536)
    run_viterbi<std::uint16_t>(ch, logdens, start, longest, path.begin());
  else
    run_viterbi<std::uint32_t>(ch, logdens, start, longest, path.begin());
  return path;
}

}  // namespace quorval
