// State paths drawn from a chain as the fitting engine takes it, with R's
// generator: one uniform per row, and one more when a semi-Markov dwell ends.
#include <cmath>

#include "quorval.h"

namespace quorval {

namespace {

// Inverse of the cumulative sum of p[0], p[stride], ... (n entries), scaled
// by their total so that rounding in the row sum cannot run past the end.
arma::uword draw(const double* p, arma::uword n, arma::uword stride, arma::uword skip) {
  double total = 0.0;
  for (arma::uword j = 0; j < n; ++j)
    if (j != skip) total += p[j * stride];
  if (!(total > 0.0)) err::user(err::sample_stuck);
  const double u = unif_rand() * total;
  double cum = 0.0;
  arma::uword last = 0;
  for (arma::uword j = 0; j < n; ++j) {
    if (j == skip || p[j * stride] <= 0.0) continue;
    cum += p[j * stride];
    last = j;
    if (u < cum) return j;
  }
  return last;
}

}  // namespace

Rcpp::IntegerVector chain_sample(Rcpp::List chain, arma::vec ntimes) {
  double total = 0.0;
  for (arma::uword k = 0; k < ntimes.n_elem; ++k) total += ntimes[k];
  if (!(total >= 0.0 && total < 4294967295.0)) err::user(err::ntimes_whole);
  const arma::uword T = static_cast<arma::uword>(total);
  std::vector<arma::uword> start;
  check_series(ntimes, T, err::sample_rows, start);
  const chain_view ch = read_chain(chain, T);
  const arma::uword M = ch.M, none = M;
  std::vector<double> P(ch.xtrans ? M * M : 0), eta(ch.xtrans ? M * M + 2 * M : 0);
  Rcpp::IntegerVector out(r_alloc(INTSXP, R_xlen_t(T)));
  arma::uword done = 0;
  for (std::size_t k = 0; k + 1 < start.size(); ++k) {
    const arma::uword s0 = start[k], n = start[k + 1] - s0;
    arma::uword s;
    if (ch.hsmm) {
      s = ch.first[draw(ch.delta.memptr(), ch.m, 1, none)];
    } else {
      s = draw(ch.delta.memptr(), M, 1, none);
    }
    out[s0] = int(ch.hsmm ? ch.block[s] : s) + 1;
    for (arma::uword u = 1; u < n; ++u) {
      const arma::uword t = s0 + u;
      if (ch.hsmm) {
        const arma::uword i = ch.block[s];
        if (unif_rand() < ch.hazard[s]) {
          s = ch.first[draw(ch.omega.memptr() + i, ch.m, ch.m, i)];
        } else if (s + 1 < ch.first[i] + ch.size[i]) {
          ++s;
        }
      } else if (ch.xtrans) {
        ch.xt.fill(t, P.data(), eta.data());
        s = draw(P.data() + s, M, M, none);
      } else {
        s = draw(ch.P + ch.slice(t) * M * M + s, M, M, none);
      }
      out[t] = int(ch.hsmm ? ch.block[s] : s) + 1;
    }
    done += n;
    if (done >= (1u << 16)) {
      done = 0;
      check_interrupt();
    }
  }
  return out;
}

}  // namespace quorval
