// Most likely state paths (Viterbi) over stacked series.
#include "quorval.h"

namespace quorval {

arma::vec viterbi(arma::vec delta, arma::mat gamma, arma::mat nodeprob, arma::vec ntimes) {
  (void)delta; (void)gamma; (void)nodeprob; (void)ntimes;
  Rcpp::stop("viterbi() is not built yet");
}

}  // namespace quorval
