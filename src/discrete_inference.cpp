// Log-likelihood and forward-backward over stacked series in discrete time.
#include "quorval.h"

namespace quorval {

double hmmllk(arma::vec delta, arma::mat gamma, arma::mat nodeprob, arma::vec unused,
              arma::vec ntimes, arma::vec times, int timeflag) {
  (void)delta; (void)gamma; (void)nodeprob; (void)unused; (void)ntimes; (void)times;
  (void)timeflag;
  Rcpp::stop("hmmllk() is not built yet");
}

Rcpp::List forwardbackward(arma::vec delta, arma::mat gamma, arma::mat nodeprob, long T,
                           arma::vec ntimes) {
  (void)delta; (void)gamma; (void)nodeprob; (void)T; (void)ntimes;
  Rcpp::stop("forwardbackward() is not built yet");
}

}  // namespace quorval
