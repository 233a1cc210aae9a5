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
#' @importFrom stats logLik nobs predict simulate coef fitted update
#' @useDynLib quorval, .registration = TRUE
"_PACKAGE"

# Fits made before fits kept their model have the classes of the normal
# family's fitters without the common one; the common methods serve them.
#' @rawNamespace S3method(print, mvnhmm, print.qvhmm)
#' @rawNamespace S3method(summary, mvnhmm, summary.qvhmm)
#' @rawNamespace S3method(predict, mvnhmm, predict.qvhmm)
#' @rawNamespace S3method(simulate, mvnhmm, simulate.qvhmm)
#' @rawNamespace S3method(plot, mvnhmm, plot.qvhmm)
#' @rawNamespace S3method(logLik, mvnhmm, logLik.qvhmm)
#' @rawNamespace S3method(nobs, mvnhmm, nobs.qvhmm)
#' @rawNamespace S3method(residuals, mvnhmm, residuals.qvhmm)
#' @rawNamespace S3method(vcov, mvnhmm, vcov.qvhmm)
#' @rawNamespace S3method(confint, mvnhmm, confint.qvhmm)
#' @rawNamespace S3method(coef, mvnhmm, coef.qvhmm)
#' @rawNamespace S3method(fitted, mvnhmm, fitted.qvhmm)
#' @rawNamespace S3method(update, mvnhmm, update.qvhmm)
NULL
