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
#'   [vcov()][vcov.qvhmm]; a row of `NA` for a refit that broke down),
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
  check_level(level)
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

# Data like the fitted data: the same series lengths, covariates, chain
# inputs (times, transition covariates) and missing entries.
simulate_like <- function(object) {
  ends <- cumsum(object$ntimes)
  name <- model_of(object)$chain$name
  new <- intersect(qv_chains[[name]]$inputs, c("times", "xtrans"))
  parts <- lapply(seq_along(object$ntimes), function(k) {
    rows <- (ends[k] - object$ntimes[k] + 1):ends[k]
    x <- if (!is.null(object$x)) object$x[rows, , drop = FALSE]
    inputs <- lapply(setNames(new, new), function(f) {
      v <- object[[f]]
      if (is.matrix(v)) v[rows, , drop = FALSE] else v[rows]
    })
    do.call(stats::simulate, c(list(object, n = length(rows), x = x), inputs))$series
  })
  y <- do.call(rbind, parts)
  y[is.na(object$y)] <- NA
  colnames(y) <- colnames(object$y)
  y
}

# The fit's model refitted to y from the fit's estimate: the same family
# with its settings, the same chain with its inputs, and the same fixed
# entries.
refit <- function(object, y, threads) {
  mod <- model_of(object)
  hmm_fitter(y, object$m, object$ntimes, object$x, mod$family, mod$chain$name,
             chain_inputs(object, mod$chain$name), nstart = 0, tol = object$tol,
             maxit = object$maxit, init = object, verbose = FALSE, threads = threads,
             cl = NULL, fixed = object$fixed)
}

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
