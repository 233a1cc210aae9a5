// Log-likelihood and forward-backward for a continuous-time chain observed at
// irregular times.
#include "quorval.h"

namespace quorval {

double hmmllk_cont(arma::vec delta, arma::mat Q, arma::mat nodeprob, arma::vec unused,
                   arma::vec ntimes, arma::vec times) {
  (void)delta; (void)Q; (void)nodeprob; (void)unused; (void)ntimes; (void)times;
  Rcpp::stop("hmmllk_cont() is not built yet");
}

Rcpp::List fb_cont(arma::vec delta, arma::mat Q, arma::mat nodeprob, long T,
                   arma::vec ntimes, arma::vec times) {
  (void)delta; (void)Q; (void)nodeprob; (void)T; (void)ntimes; (void)times;
  Rcpp::stop("fb_cont() is not built yet");
}

}  // namespace quorval
