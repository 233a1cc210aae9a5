// One path of a multivariate normal hidden Markov model. State and observation
// draws are interleaved per time point, so a longer run under the same seed
// extends a shorter one.
#include "quorval.h"

namespace quorval {

Rcpp::List mvnhmm_gen(long n, int m, int p, arma::vec delta, arma::mat gamma,
                      Rcpp::List mu, Rcpp::List sigma) {
  if (n < 0) err::user(err::n_negative);
  if (m < 0) err::user(err::m_negative);
  if (p < 0) err::user(err::p_negative);
  // n sizes the results; m only reaches memory once delta is known to cover it
  // (the sampler fails on a shorter delta with this same message).
  const arma::uword rows = err::extent(n);
  if (n == 0 || m == 0 || delta.n_elem < arma::uword(m)) err::logic(err::elem_oob);
  arma::vec labels = arma::regspace<arma::vec>(1, m);
  arma::mat series(rows, p);
  arma::vec state(rows);

  arma::vec probs(m);
  for (long t = 0; t < n; ++t) {
    // A long series may be interrupted; checking touches no random stream.
    if ((t & 0xFFFF) == 0 && t > 0) check_interrupt();
    if (t == 0) {
      state[0] = rmultinomial(1, m, delta, labels)[0];
    } else {
      const int r = trunc_int(state[t - 1] - 1.0);
      if (r < 0 || arma::uword(r) >= gamma.n_rows) err::logic(err::row_oob);
      // The row's first m columns are the probabilities; a shorter row fails
      // in the sampler as an element access.
      const arma::uword take = std::min<arma::uword>(gamma.n_cols, m);
      probs.set_size(take);
      for (arma::uword j = 0; j < take; ++j) probs[j] = gamma.at(r, j);
      state[t] = rmultinomial(1, m, probs, labels)[0];
    }
    const int s = trunc_int(state[t] - 1.0);
    const arma::mat cov = as_mat(sigma(s));
    const arma::vec mean = as_vec(mu(s));
    const arma::mat draw = mvrnorm(1, mean, cov);
    if (draw.n_cols != series.n_cols)
      err::logic(err::dims("copy into submatrix", 1, series.n_cols, 1, draw.n_cols));
    series.row(t) = draw;
  }
  return Rcpp::List::create(Rcpp::Named("series") = series, Rcpp::Named("state") = state);
}

}  // namespace quorval
