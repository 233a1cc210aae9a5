#' Geometric dwell-time distribution on 1, 2, 3, ...
#'
#' The number of steps a state lasts when each step ends it with probability
#' `prob`: `P(X = x) = prob (1 - prob)^(x - 1)` for `x = 1, 2, ...`. This is
#' [stats::dgeom()] shifted by one; the draws of `rgeom_shifted()` come from
#' R's generator, so [set.seed()] reproduces them.
#'
#' @param x Whole numbers (values below 1 have probability 0).
#' @param n Number of draws, a whole number of at least 0.
#' @param prob Probability of ending at each step, in (0, 1].
#' @param log If `TRUE`, `dgeom_shifted()` returns log-probabilities.
#' @return `dgeom_shifted()`: a numeric vector of the length of `x`.
#'   `rgeom_shifted()`: a numeric vector of `n` whole numbers of at least 1.
#' @family distributions
#' @export
#' @examples
#' dgeom_shifted(1:4, 0.3)
#' set.seed(1)
#' rgeom_shifted(5, 0.3)
dgeom_shifted <- function(x, prob, log = FALSE) {
  if (!is_num(x) || !all(is.finite(x)) || any(x != round(x)) ||
      any(abs(x) > .Machine$integer.max))
    stop_arg("x", "a vector of whole numbers")
  check_leaveprob(prob)
  check_flag(log, "log")
  vapply(as.integer(x), function(xi)
    .Call("quorval_dgeometric", xi, as.double(prob), log, PACKAGE = "quorval"),
    numeric(1))
}

#' @rdname dgeom_shifted
#' @export
rgeom_shifted <- function(n, prob) {
  check_whole(n, "n", 0)
  check_leaveprob(prob)
  as_vec(.Call("quorval_rgeometric", as.integer(n), as.double(prob), PACKAGE = "quorval"))
}

check_leaveprob <- function(prob) {
  if (!is_num(prob) || length(prob) != 1L || !is.finite(prob) || prob <= 0 || prob > 1)
    stop_arg("prob", "a single probability in (0, 1]")
}

#' Draw categorical labels
#'
#' `n` independent draws from the categories with probabilities `prob`, each
#' returned as its label. One uniform of R's generator is used per draw, so
#' [set.seed()] reproduces them.
#'
#' @param n Number of draws, a whole number of at least 0.
#' @param prob Category probabilities (non-negative, summing to 1).
#' @param labels The value returned for each category; by default the
#'   category numbers `1, 2, ...`.
#' @return A numeric vector of `n` labels.
#' @family distributions
#' @export
#' @examples
#' set.seed(1)
#' rcategorical(10, c(0.2, 0.3, 0.5))
#' rcategorical(5, c(0.5, 0.5), labels = c(10, 20))
rcategorical <- function(n, prob, labels = seq_along(prob)) {
  check_whole(n, "n", 0)
  if (!is_num(prob) || length(prob) < 1L)
    stop_arg("prob", "a non-empty probability vector (non-negative, summing to 1)")
  check_prob(prob, "prob", length(prob))
  check_vector(labels, "labels", length(prob))
  as_vec(.Call(quorval_rmultinomial, as.integer(n), length(prob), as.double(prob),
               as.double(labels)))
}

#' Multivariate normal density and draws
#'
#' `mvn_density()` evaluates the density (or log-density) of the
#' multivariate normal distribution with mean `mean` and covariance `sigma`
#' at every row of `y`. `mvn_sample()` draws `n` vectors from it, using R's
#' generator, so [set.seed()] reproduces them.
#'
#' @param y A matrix with one observation per row, or a vector holding one
#'   observation.
#' @param mean Mean vector, one entry per column of `y`.
#' @param sigma Covariance matrix, symmetric and positive definite.
#' @param log If `TRUE`, return log-densities.
#' @param n Number of draws, a whole number of at least 0.
#' @return `mvn_density()`: a numeric vector with one entry per row of `y`.
#'   `mvn_sample()`: a matrix with `n` rows and `length(mean)` columns.
#' @family distributions
#' @export
#' @examples
#' S <- matrix(c(1, 0.5, 0.5, 2), 2)
#' mvn_density(rbind(c(0, 0), c(1, -1)), mean = c(0, 0), sigma = S)
#' set.seed(1)
#' mvn_sample(3, mean = c(0, 10), sigma = S)
mvn_density <- function(y, mean, sigma, log = FALSE) {
  if (is_num(y) && is.null(dim(y))) y <- matrix(y, nrow = 1L)
  check_matrix(y, "y")
  d <- ncol(y)
  check_vector(mean, "mean", d)
  check_cov(sigma, "sigma", d)
  check_flag(log, "log")
  as_vec(.Call(quorval_mvdnorm, y, as.double(mean), sigma, log))
}

#' @rdname mvn_density
#' @export
mvn_sample <- function(n, mean, sigma) {
  check_whole(n, "n", 0)
  check_vector(mean, "mean")
  check_cov(sigma, "sigma", length(mean))
  .Call(quorval_mvrnorm, as.integer(n), as.double(mean), sigma)
}
