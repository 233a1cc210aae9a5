// Most likely state paths (Viterbi) over stacked series, in log space so that
// long series do not underflow.
#include "quorval.h"

#include <cmath>
#include <limits>

namespace quorval {

namespace {

// NaN fails the >= test, so it is rejected along with negatives and infinities; an empty array
// passes.
bool all_finite_nonnegative(const double* x, arma::uword n) {
  for (arma::uword i = 0; i < n; ++i)
    if (!(x[i] >= 0.0 && std::isfinite(x[i]))) return false;
  return true;
}

}  // namespace

// ntimes gives the length of each series, stacked in that order in the rows of nodeprob. The path
// holds state numbers from 1, stored as doubles.
arma::vec viterbi(arma::vec delta, arma::mat gamma, arma::mat nodeprob,
                  arma::vec ntimes) {
  const arma::uword m = nodeprob.n_cols, T = nodeprob.n_rows;
  if (m == 0) err::user(err::viterbi_states);
  if (delta.n_elem != m) err::user(err::viterbi_delta);
  if (gamma.n_rows != m || gamma.n_cols != m) err::user(err::viterbi_gamma);
  if (ntimes.n_elem == 0) err::user(err::ntimes_empty);
  double total = 0.0;
  for (arma::uword k = 0; k < ntimes.n_elem; ++k) {
    const double n = ntimes[k];
    // Written as a negation so that NaN is refused too.
    if (!(n >= 1.0) || n != std::floor(n) || !std::isfinite(n))
      err::user(err::ntimes_whole);
    total += n;
  }
  // Compared as doubles before any cast, so the row ranges below exactly cover 0 to T - 1.
  if (total != static_cast<double>(T)) err::user(err::viterbi_rows);
  if (!all_finite_nonnegative(delta.memptr(), delta.n_elem) ||
      !all_finite_nonnegative(gamma.memptr(), gamma.n_elem) ||
      !all_finite_nonnegative(nodeprob.memptr(), nodeprob.n_elem))
    err::user(err::viterbi_negative);

  // Everything is checked: from here on the loops use unchecked access.
  const arma::mat lgamma = arma::log(gamma);
  // A zero probability becomes -Inf, which rules a path out through plain addition.
  const arma::vec ldelta = arma::log(delta);
  arma::Mat<arma::uword> from(T, m);  // best predecessor of (t, j)
  arma::vec buf_a(m), buf_b(m);
  double* score = buf_a.memptr();
  double* next = buf_b.memptr();
  arma::vec path(T);
  const double ninf = -std::numeric_limits<double>::infinity();

  arma::uword s = 0;
  for (arma::uword k = 0; k < ntimes.n_elem; ++k) {
    const arma::uword n = static_cast<arma::uword>(ntimes[k]);
    // Each series starts afresh from delta; nothing carries over from the one before.
    for (arma::uword j = 0; j < m; ++j)
      score[j] = ldelta[j] + std::log(nodeprob.at(s, j));
    for (arma::uword t = s + 1; t < s + n; ++t) {
      for (arma::uword j = 0; j < m; ++j) {
        // Column j holds the moves into state j, contiguous in memory.
        const double* lg = lgamma.colptr(j);
        double best = ninf;
        // If no predecessor is possible, arg stays 0 but the score is -Inf, so the way back never
        // passes through it.
        arma::uword arg = 0;
        for (arma::uword i = 0; i < m; ++i) {
          const double v = score[i] + lg[i];
          if (v > best) {
            best = v;
            arg = i;
          }
        }
        from.at(t, j) = arg;
        next[j] = best + std::log(nodeprob.at(t, j));
      }
      std::swap(score, next);  // pointers only
    }
    // Ties go to the lowest state number, in the last step as in every other.
    double best = ninf;
    arma::uword state = 0;
    for (arma::uword j = 0; j < m; ++j) {
      if (score[j] > best) {
        best = score[j];
        state = j;
      }
    }
    if (best == ninf) err::user(err::viterbi_impossible);
    const arma::uword last = s + n - 1;
    path[last] = static_cast<double>(state + 1);
    // from at row t names the state at t - 1. With s = 3 and n = 4, t runs 6, 5, 4 and fills rows
    // 5, 4, 3.
    for (arma::uword t = last; t > s; --t) {
      state = from.at(t, state);
      path[t - 1] = static_cast<double>(state + 1);
    }
    s += n;
  }
  return path;
}

}  // namespace quorval
