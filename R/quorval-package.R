#' quorval: numerical kernels for multivariate normal hidden Markov models
#'
#' The package's compiled library supplies node probabilities, log-likelihoods,
#' forward-backward recursions (discrete and continuous time), the semi-Markov
#' expansion, simulation and the matrix and distribution helpers they use.
#' Random draws come from R's own generator, so `set.seed()` reproduces them.
#'
#' @keywords internal
#' @importFrom Rcpp evalCpp
#' @useDynLib quorval, .registration = TRUE
"_PACKAGE"
