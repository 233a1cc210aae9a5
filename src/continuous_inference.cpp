// Log-likelihood and forward-backward for a continuous-time chain observed at
// irregular times.
#include "quorval.h"
#include "recursion.h"

namespace quorval {

namespace {

// The step into row u uses exp(Q d) with d = trunc(times(u) - times(u - 1)).
// The exponential of each distinct d is computed once per call and shared by
// the forward and the backward sweep; matrixexp() is deterministic, so every
// step sees the matrix that computing it afresh would give, and a failing
// exponential fails at the first step that needs it.
class exp_steps {
 public:
  exp_steps(const arma::mat& Q, const arma::vec& times) : Q_(Q), times_(times) {}

  const arma::mat& at(std::size_t u) {
    if (u >= times_.n_elem) err::logic(err::elem_oob);
    const int d = trunc_int(times_[u] - times_[u - 1]);
    if (const arma::mat* G = cache_.find(d)) return *G;
    return cache_.insert(d, matrixexp(Q_, double(d)));
  }

 private:
  const arma::mat& Q_;
  const arma::vec& times_;
  recursion::gap_cache cache_;
};

}  // namespace

double hmmllk_cont(arma::vec delta, arma::mat Q, arma::mat nodeprob, arma::vec unused,
                   arma::vec ntimes, arma::vec times) {
  (void)unused;
  exp_steps steps(Q, times);
  return recursion::loglik(delta, nodeprob, ntimes, steps);
}

Rcpp::List fb_cont(arma::vec delta, arma::mat Q, arma::mat nodeprob, long T,
                   arma::vec ntimes, arma::vec times) {
  exp_steps steps(Q, times);
  return recursion::forward_backward(delta, nodeprob, T, ntimes, steps);
}

}  // namespace quorval
