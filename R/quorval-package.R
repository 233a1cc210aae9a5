#' quorval: hidden Markov models with multivariate normal observations
#'
#' The package's compiled library supplies node probabilities, log-likelihoods,
#' forward-backward recursions (discrete and continuous time), Viterbi
#' decoding, the semi-Markov expansion, simulation and the matrix and
#' distribution helpers they use; [fit_mvnhmm()] fits models by EM on top of
#' them. Random draws come from R's own generator, so [set.seed()] reproduces
#' them. States are numbered from 1, as everywhere in R.
#'
#' Start with [fit_mvnhmm()] and its methods, or with `vignette("quorval")`.
#'
#' @keywords internal
#' @importFrom Rcpp evalCpp
#' @importFrom stats logLik nobs predict simulate
#' @useDynLib quorval, .registration = TRUE
"_PACKAGE"
