// The transition matrix of the Markov chain that represents a semi-Markov chain.
#include "quorval.h"

namespace quorval {

arma::mat hsmm_hmm(arma::mat omega, arma::mat dwellprob, arma::vec aggsize) {
  (void)omega; (void)dwellprob; (void)aggsize;
  Rcpp::stop("hsmm_hmm() is not built yet");
}

}  // namespace quorval
