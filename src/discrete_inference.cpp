// Log-likelihood and forward-backward over stacked series in discrete time.
#include "quorval.h"
#include "recursion.h"

namespace quorval {

namespace {

// Every step uses gamma.
struct fixed_steps {
  const arma::mat& gamma;
  const arma::mat& at(std::size_t) const { return gamma; }
};

// The step into row u uses gamma to the power trunc(times(u) - times(u - 1)),
// gamma itself for powers of 1 or less. Each power is formed once, by the
// successive products result * gamma that matrixpower() uses, continuing from
// the largest power already formed: the sequence of products, and so every
// rounding, is the one that forming it from gamma would give.
class power_steps {
 public:
  power_steps(const arma::mat& gamma, const arma::vec& times)
      : gamma_(gamma), times_(times) {}

  const arma::mat& at(std::size_t u) {
    if (u >= times_.n_elem) err::logic(err::elem_oob);
    const int k = trunc_int(times_[u] - times_[u - 1]);
    if (k <= 1) return gamma_;
    if (const arma::mat* G = cache_.find(k)) return *G;
    return cache_.insert(k, power(k));
  }

 private:
  arma::mat power(int k) {
    int j = k;
    const arma::mat* base = cache_.below(j);
    if (base == nullptr) {
      if (gamma_.n_cols != gamma_.n_rows)
        err::logic(err::dims("matrix multiplication", gamma_.n_rows, gamma_.n_cols,
                             gamma_.n_rows, gamma_.n_cols));
      base = &gamma_;
      j = 1;
    }
    arma::mat result = *base, next(result.n_rows, result.n_cols);
    for (; j < k; ++j) {
      // A huge gap costs one product per step: let R users interrupt it.
      if ((j & 0xFFFF) == 0) check_interrupt();
      next = result * gamma_;
      result.swap(next);
    }
    return result;
  }

  const arma::mat& gamma_;
  const arma::vec& times_;
  recursion::gap_cache cache_;
};

}  // namespace

double hmmllk(arma::vec delta, arma::mat gamma, arma::mat nodeprob, arma::vec unused,
              arma::vec ntimes, arma::vec times, int timeflag) {
  (void)unused;
  if (timeflag == 0) {
    fixed_steps steps{gamma};
    return recursion::loglik(delta, nodeprob, ntimes, steps);
  }
  power_steps steps(gamma, times);
  return recursion::loglik(delta, nodeprob, ntimes, steps);
}

Rcpp::List forwardbackward(arma::vec delta, arma::mat gamma, arma::mat nodeprob, long T,
                           arma::vec ntimes) {
  fixed_steps steps{gamma};
  return recursion::forward_backward(delta, nodeprob, T, ntimes, steps);
}

}  // namespace quorval
