// Node probabilities of multivariate normal states.
#include "quorval.h"

namespace quorval {

arma::mat getnodeprob_nocov_mvn(arma::mat y, Rcpp::List mu, Rcpp::List sigma, int m,
                                int p, int mode, Rcpp::List aux) {
  (void)y; (void)mu; (void)sigma; (void)m; (void)p; (void)mode; (void)aux;
  Rcpp::stop("getnodeprob_nocov_mvn() is not built yet");
}

arma::mat getnodeprob_part2(arma::mat y, arma::mat x, arma::cube coef,
                            arma::cube intercept, Rcpp::List sigma, int m, int p) {
  (void)y; (void)x; (void)coef; (void)intercept; (void)sigma; (void)m; (void)p;
  Rcpp::stop("getnodeprob_part2() is not built yet");
}

}  // namespace quorval
