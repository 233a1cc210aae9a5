#' Parametric bootstrap of a fit
#'
#' Simulates `B` data sets from the fitted model, with the series lengths,
#' covariates (of the means and of the transitions), observation times and
#' missing entries of the fitted data, refits each one starting at the
#' estimate with the fit's model (its covariance structure, fixed entries,
#' prior and transition covariates), and collects the estimates.
#' Percentile intervals of each parameter follow from them.
#'
#' Every replicate draws its data from its own random-number stream:
#' `parallel`'s L'Ecuyer-CMRG streams, the first seeded from R's generator
#' (one draw) and each next one found by [parallel::nextRNGStream()]. So the
#' result is the same under [set.seed()] whether the replicates run here or
#' on any cluster `cl` (whose workers must have quorval installed), and the
#' caller's generator is left where one draw takes it.
#'
#' @param object A fit from [fit_mvnhmm()], [fit_mvnhmm_ct()] or
#'   [fit_mvnhsmm()].
#' @param B Number of replicates.
#' @param cl Optional cluster from the parallel package: the replicates are
#'   spread over its workers.
#' @param threads Threads of each refit.
#' @param level Level of the percentile intervals.
#' @return An object of class `"qv_bootstrap"`: a list with `estimates`, the
#'   `B x p` matrix of the refitted parameters (columns named as by
#'   [vcov()][vcov.mvnhmm]; a row of `NA` for a refit that broke down),
#'   `estimate` (the fit's own), `intervals` (percentile intervals, one row
#'   per parameter), `level` and `failed`, the number of refits that broke
#'   down.
#' @export
#' @examples
#' set.seed(1)
#' gamma <- matrix(c(0.9, 0.1, 0.2, 0.8), 2, byrow = TRUE)
#' sim <- rmvnhmm(300, c(0.5, 0.5), gamma, list(0, 3), list(diag(1), diag(1)))
#' fit <- fit_mvnhmm(sim$series, 2, nstart = 2)
#' set.seed(2)
#' bs <- bootstrap(fit, B = 20)
#' bs
bootstrap <- function(object, B, cl = NULL, threads = getOption("quorval.threads", 1L),
                      level = 0.95) {
  check_inference_fit(object)
  check_whole(B, "B", 1)
  check_whole(threads, "threads", 1)
  if (!is.null(cl) && !inherits(cl, "cluster"))
    stop_arg("cl", "NULL or a cluster from the parallel package")
  if (!is_num(level) || length(level) != 1L || !(level > 0 && level < 1))
    stop_arg("level", "a number between 0 and 1")
  seeds <- replicate_streams(B)
  lean <- object
  lean$posterior <- NULL
  lean$trace <- NULL
  saved <- get(".Random.seed", envir = globalenv())
  est <- if (is.null(cl)) {
    on.exit(assign(".Random.seed", saved, envir = globalenv()), add = TRUE)
    lapply(seq_len(B), bootstrap_one, object = lean, seeds = seeds, threads = threads)
  } else {
    check_cluster_open(cl)
    ids <- cluster_guard(parallel::clusterCall(cl, remote("worker_id")), cl, NULL,
                         "the bootstrap")
    cluster_guard(parallel::parLapply(cl, seq_len(B), bootstrap_one, object = lean,
                                      seeds = seeds, threads = as.integer(threads)),
                  cl, ids, "the bootstrap")
  }
  theta <- fit_params(object)
  E <- matrix(NA_real_, B, length(theta), dimnames = list(NULL, names(theta)))
  for (b in seq_len(B)) if (!is.null(est[[b]])) E[b, ] <- est[[b]][names(theta)]
  probs <- c((1 - level) / 2, 1 - (1 - level) / 2)
  iv <- t(apply(E, 2, stats::quantile, probs = probs, na.rm = TRUE, names = FALSE))
  dimnames(iv) <- list(names(theta), paste(format(100 * probs, trim = TRUE), "%"))
  structure(list(estimates = E, estimate = theta, intervals = iv, level = level,
                 failed = sum(!stats::complete.cases(E))),
            class = "qv_bootstrap")
}

# B L'Ecuyer-CMRG streams, the first seeded by one draw from R's generator.
# R's generator kind is restored; its state is advanced by that one draw.
replicate_streams <- function(B) {
  if (!exists(".Random.seed", envir = globalenv(), inherits = FALSE)) stats::runif(1)
  seed <- sample.int(.Machine$integer.max, 1L)
  saved <- get(".Random.seed", envir = globalenv())
  on.exit(assign(".Random.seed", saved, envir = globalenv()))
  RNGkind("L'Ecuyer-CMRG")
  set.seed(seed)
  s <- get(".Random.seed", envir = globalenv())
  lapply(seq_len(B), function(b) s <<- parallel::nextRNGStream(s))
}

# Replicate b: data simulated on stream b, refitted from the estimate.
bootstrap_one <- function(b, object, seeds, threads) {
  assign(".Random.seed", seeds[[b]], envir = globalenv())
  y <- simulate_like(object)
  fit <- tryCatch(suppressWarnings(refit(object, y, threads)), error = function(e) NULL)
  if (is.null(fit)) NULL else fit_params(fit)
}

# Data like the fitted data: the same series lengths, covariates, times and
# missing entries.
simulate_like <- function(object) {
  ends <- cumsum(object$ntimes)
  parts <- lapply(seq_along(object$ntimes), function(k) {
    rows <- (ends[k] - object$ntimes[k] + 1):ends[k]
    if (inherits(object, "mvnhmm_ct")) {
      stats::simulate(object, times = object$times[rows])$series
    } else if (inherits(object, "mvnhmm_xtrans")) {
      x <- if (!is.null(object$x)) object$x[rows, , drop = FALSE]
      stats::simulate(object, xtrans = object$xtrans[rows, , drop = FALSE], x = x)$series
    } else {
      x <- if (!is.null(object$x)) object$x[rows, , drop = FALSE]
      stats::simulate(object, n = length(rows), x = x)$series
    }
  })
  y <- do.call(rbind, parts)
  y[is.na(object$y)] <- NA
  colnames(y) <- colnames(object$y)
  y
}

# The fit's model refitted to y from the fit's estimate: the same
# covariance structure, fixed entries, prior and transition covariates.
refit <- function(object, y, threads) {
  args <- list(y = y, m = object$m, ntimes = object$ntimes, x = object$x, init = object,
               nstart = 0, tol = object$tol, maxit = object$maxit, threads = threads,
               covariance = if (is.null(object$covariance)) "full" else object$covariance,
               fixed = object$fixed, prior = object$prior)
  if (inherits(object, "mvnhmm_ct")) {
    do.call(fit_mvnhmm_ct, c(args, list(times = object$times)))
  } else if (inherits(object, "mvnhsmm")) {
    do.call(fit_mvnhsmm, c(args, list(aggsize = object$aggsize)))
  } else {
    do.call(fit_mvnhmm, c(args, list(xtrans = object$xtrans)))
  }
}

#' @rdname bootstrap
#' @param x A result of `bootstrap()`.
#' @param digits Significant digits.
#' @param ... Not used.
#' @export
print.qv_bootstrap <- function(x, digits = max(3L, getOption("digits") - 3L), ...) {
  B <- nrow(x$estimates)
  cat(sprintf("Parametric bootstrap: %d replicates%s\n", B,
              if (x$failed) sprintf(" (%d refits broke down)", x$failed) else ""))
  tab <- cbind(estimate = x$estimate, "bootstrap se" = apply(x$estimates, 2, stats::sd,
                                                             na.rm = TRUE),
               x$intervals)
  print(tab, digits = digits)
  invisible(x)
}
