// The transition matrix of the Markov chain that represents a semi-Markov chain.
#include "quorval.h"

#include <cmath>

namespace quorval {

// Semi-Markov state i becomes a block of aggsize(i) Markov states; state r of
// the block means "r + 1 steps spent so far", the last one "at least that
// many". The hazards reproduce dwellprob(i, .) exactly up to aggsize(i) and
// continue geometrically with the last one.
arma::mat hsmm_hmm(arma::mat omega, arma::mat dwellprob, arma::vec aggsize) {
  const arma::uword m = omega.n_rows;
  if (aggsize.n_elem != m) err::user(err::aggsize_length);
  double total = 0.0;
  for (arma::uword i = 0; i < m; ++i) {
    const double a = aggsize[i];
    if (!std::isfinite(a) || a < 0.0 || a != std::floor(a)) err::user(err::aggsize_whole);
    total += a;
  }
  // An order beyond the index range cannot be allocated anyway.
  if (total >= 4294967296.0) err::logic(err::size_too_large);
  const arma::uword N = static_cast<arma::uword>(total);

  arma::uvec size(m), offset(m);
  arma::uword max_size = 0, run = 0;
  for (arma::uword i = 0; i < m; ++i) {
    size[i] = static_cast<arma::uword>(aggsize[i]);
    offset[i] = run;
    run += size[i];
    if (size[i] > 0 && (i >= dwellprob.n_rows || size[i] > dwellprob.n_cols))
      err::logic(err::elem_oob);
    if (size[i] > max_size) max_size = size[i];
  }

  // Row i holds hazard(i, r) and stayprob(i, r) for r < size[i].
  arma::mat hazard(m, max_size), stayprob(m, max_size);
  for (arma::uword i = 0; i < m; ++i) {
    double cum = 0.0;  // probability of a dwell of r steps or fewer
    for (arma::uword r = 0; r < size[i]; ++r) {
      if (r > 0) cum += dwellprob.at(i, r - 1);
      const double left = 1.0 - cum;
      // Once the mass is used up (or lost to a NaN) the dwell ends for sure.
      const double h = (std::fabs(left) > 1e-9) ? dwellprob.at(i, r) / left : 1.0;
      hazard.at(i, r) = h;
      stayprob.at(i, r) = (1.0 - h > 0.0) ? 1.0 - h : 0.0;
    }
  }

  arma::mat G(N, N, arma::fill::zeros);
  for (arma::uword i = 0; i < m; ++i) {
    const arma::uword n_i = size[i], oi = offset[i];
    if (n_i == 0) continue;
    for (arma::uword k = 0; k < m; ++k) {
      const arma::uword n_k = size[k], ok = offset[k];
      if (n_k == 0) continue;
      if (k == i) {
        for (arma::uword r = 0; r + 1 < n_i; ++r)
          G.at(oi + r, oi + r + 1) = stayprob.at(i, r);
        G.at(oi + n_i - 1, oi + n_i - 1) = stayprob.at(i, n_i - 1);
      } else {
        // A new dwell always starts at the first state of its block.
        if (k >= omega.n_cols) err::logic(err::elem_oob);
        const double w = omega.at(i, k);
        for (arma::uword r = 0; r < n_i; ++r) G.at(oi + r, ok) = w * hazard.at(i, r);
      }
    }
  }
  return G;
}

}  // namespace quorval
