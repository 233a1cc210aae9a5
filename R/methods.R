# The methods of every fitted model, written once over the hooks of its
# emission family and its hidden chain (R/model.R).

# A fit's pieces, after checking the components its methods read (and any
# in `more`).
checked_pieces <- function(object, arg = "object", more = character(0)) {
  mod <- model_of(object, arg)
  check_fit(object, c(model_fields(object, mod), more), arg)
  model_pieces(object)
}

#' Methods for fitted hidden Markov models
#'
#' `print()` shows the estimates (and, when the data had gaps, how many
#' components and rows were missing), `summary()` adds per-state occupancy,
#' expected dwell (or sojourn) times and the stationary distribution and, by
#' default, standard errors and Wald intervals of the parameters and of the
#' dwell times (see [vcov()][vcov.qvhmm]), `logLik()` returns the maximised
#' log-likelihood with its degrees of freedom and number of observations
#' (time points, whatever was missing in them), so that [AIC()] and
#' [BIC()] work. They work on every fit, whatever its family and chain: the
#' chain's part (transition matrix, rates, switching matrix and dwell-time
#' probabilities, or transition coefficients) comes first, then the
#' family's.
#'
#' @param x,object A fitted model from [fit_hmm()] or the `fit_mvn*()`
#'   fitters.
#' @param digits Number of significant digits to print.
#' @param se If `TRUE`, `summary()` computes the observed information and
#'   shows standard errors and confidence intervals.
#' @param level Level of the confidence intervals.
#' @param threads Threads of the log-likelihood evaluations behind the
#'   standard errors.
#' @param ... Nothing: an argument given is an error (a warning for
#'   `print()`).
#' @return `print()` returns `x` invisibly; `summary()` an object of class
#'   `"summary.qvhmm"`; `logLik()` an object of class `"logLik"`;
#'   `nobs()` the number of time points.
#' @name print.qvhmm
#' @aliases qvhmm-methods
#' @examples
#' set.seed(1)
#' gamma <- matrix(c(0.9, 0.1, 0.1, 0.9), 2)
#' sim <- rmvnhmm(200, c(0.5, 0.5), gamma, list(c(0, 0), c(4, 4)),
#'                list(diag(2), diag(2)))
#' fit <- fit_mvnhmm(sim$series, 2, nstart = 2)
#' summary(fit)
#' logLik(fit)
#' BIC(fit)
NULL

#' @rdname print.qvhmm
#' @export
print.qvhmm <- function(x, digits = max(3L, getOption("digits") - 3L), ...) {
  no_dots(list(...), "print", warn = TRUE)
  pc <- checked_pieces(x, "x", c("nobs", "loglik", "df", "iterations", "converged", "starts"))
  cat(pc$chain$title(pc$family$title), "\n", sep = "")
  if (!is.null(x$frame))
    cat("Formula: ", paste(vapply(x$frame$blocks, function(b)
      paste(deparse(b$formula, width.cutoff = 500L), collapse = ""), ""), collapse = "; "),
      "\n", sep = "")
  cat(sprintf("%d states%s, %d-dimensional observations%s, %d time points in %d series\n",
              x$m, pc$chain$describe_states(x), ncol(x$y), if (is.null(x$x)) "" else
                sprintf(" with %d covariate(s)", ncol(x$x)),
              x$nobs, length(x$ntimes)))
  miss <- missing_counts(x$y)
  if (miss[["components"]] > 0)
    cat(sprintf("%d of %d components missing, in %d of %d rows (%d with nothing observed)\n",
                miss[["components"]], length(x$y), miss[["rows"]], nrow(x$y),
                miss[["empty_rows"]]))
  cat(sprintf("log-likelihood %s, df %d, AIC %s, BIC %s\n",
              format(x$loglik, digits = digits + 3L), as.integer(x$df),
              format(stats::AIC(x), digits = digits + 3L),
              format(stats::BIC(x), digits = digits + 3L)))
  cat(sprintf("EM %s after %d iterations (%s)\n",
              if (isTRUE(x$converged)) "converged" else "did NOT converge", x$iterations,
              starts_line(x$starts)))
  parts <- c(pc$family$describe(x),
             if (n_fixed(x$fixed) > 0)
               sprintf("%d fixed parameter entries (%s)", n_fixed(x$fixed),
                       paste(names(x$fixed), collapse = ", ")),
             pc$chain$describe(x))
  if (length(parts)) cat("Model: ", paste(parts, collapse = "; "), "\n", sep = "")
  cat("\nInitial distribution:\n")
  print(setNames(x$delta, state_names(x$m)), digits = digits)
  pc$chain$format(pc$par, digits, x)
  pc$family$format(pc$par, digits, x)
  invisible(x)
}

# How many starts were made, how many went on to convergence and how many
# distinct optima those reached.
starts_line <- function(starts) {
  n <- nrow(starts)
  if (is.null(n) || n == 1L) return("1 start")
  full <- sum(starts$status != "short run only")
  k <- n_optima(starts)
  sprintf("best of %d starts; %d run to convergence reached %d distinct optim%s", n, full, k,
          if (k == 1L) "um" else "a")
}

# The distinct optima of a starts table: log-likelihood and how many starts
# reached each.
optima_table <- function(starts) {
  ok <- !is.na(starts$optimum)
  if (!any(ok)) return(NULL)
  ids <- sort(unique(starts$optimum[ok]))
  data.frame(optimum = ids,
             loglik = vapply(ids, function(i) max(starts$loglik[ok & starts$optimum == i]),
                             numeric(1)),
             starts = vapply(ids, function(i) sum(ok & starts$optimum == i), integer(1)))
}

state_names <- function(m) paste("state", seq_len(m))

# Upper-case first letter, for titles built from parts.
capitalise <- function(s) paste0(toupper(substring(s, 1, 1)), substring(s, 2))

# Horizontal legend just above the plotting region.
state_legend <- function(m, col, pch) {
  graphics::legend("bottomright", legend = state_names(m), col = col[seq_len(m)],
                   pch = pch, bty = "n", horiz = TRUE, cex = 0.8, xpd = NA,
                   inset = c(0, 1))
}

named_square <- function(g) {
  dimnames(g) <- list(from = state_names(nrow(g)), to = state_names(nrow(g)))
  g
}

var_names <- function(y) {
  if (!is.null(colnames(y))) colnames(y) else paste0("y", seq_len(ncol(y)))
}

#' @rdname print.qvhmm
#' @export
summary.qvhmm <- function(object, se = TRUE, level = 0.95,
                          threads = getOption("quorval.threads", 1L), ...) {
  no_dots(list(...), "summary")
  pc <- checked_pieces(object, more = "posterior")
  so <- pc$chain$sojourn(pc$par)
  states <- data.frame(initial = object$delta, occupancy = colMeans(object$posterior),
                       row.names = state_names(object$m))
  states[[so$name]] <- so$value
  inference <- summary_inference(object, se, level, threads)
  if (!is.null(inference)) states[[paste(so$name, "se")]] <- inference$dwell_se
  structure(list(fit = object, states = states, time_label = so$label,
                 stationary = pc$chain$stationary(pc$par), inference = inference,
                 aic = stats::AIC(object), bic = stats::BIC(object)),
            class = "summary.qvhmm")
}

#' @rdname print.qvhmm
#' @export
print.summary.qvhmm <- function(x, digits = max(3L, getOption("digits") - 3L), ...) {
  no_dots(list(...), "print", warn = TRUE)
  print(x$fit, digits = digits)
  opt <- optima_table(x$fit$starts)
  if (!is.null(opt) && nrow(x$fit$starts) > 1L) {
    cat("\nDistinct optima of the runs that converged:\n")
    print(opt, digits = digits + 3L, row.names = FALSE)
  }
  cat("\nStates (initial probability, mean posterior occupancy, ", x$time_label, "):\n",
      sep = "")
  print(x$states, digits = digits)
  if (!is.null(x$stationary)) {
    cat("\nStationary distribution:\n")
    print(setNames(x$stationary, state_names(length(x$stationary))), digits = digits)
  }
  print_inference(x$inference, digits)
  invisible(x)
}

# Left eigenvector of eigenvalue 1, when the chain has a unique one.
stationary <- function(g) {
  m <- nrow(g)
  A <- rbind(t(g) - diag(m), rep(1, m))
  s <- tryCatch(qr.solve(A, c(rep(0, m), 1)), error = function(e) NULL)
  if (is.null(s) || any(s < -1e-8)) return(NULL)
  pmax(s, 0)
}

#' @rdname print.qvhmm
#' @export
logLik.qvhmm <- function(object, ...) {
  no_dots(list(...), "logLik")
  check_fit(object, c("loglik", "df", "nobs"))
  structure(object$loglik, df = object$df, nobs = object$nobs, class = "logLik")
}

#' @rdname print.qvhmm
#' @export
nobs.qvhmm <- function(object, ...) {
  no_dots(list(...), "nobs")
  check_fit(object, "nobs")
  object$nobs
}

# The arguments in `...` of a method that the chain reads (its inputs for
# new data, such as `times` or `xtrans`); anything else is an error.
chain_args <- function(pc, dots, method) {
  allowed <- pc$chain$new_args
  dots <- dots[!vapply(dots, is.null, logical(1))]
  if (length(dots) && (is.null(names(dots)) || any(!nzchar(names(dots))) ||
                       any(!names(dots) %in% allowed)))
    qv_stop("unknown_args", method, paste(sprintf("'%s'", setdiff(names(dots), allowed)),
                                          collapse = ", "))
  dots
}

#' State probabilities, decoded states, imputed values and forecasts
#'
#' For the data of the fit or for new data under the fitted parameters:
#' smoothed (posterior) state probabilities from the forward-backward
#' recursion, the most likely state path (Viterbi), the most probable
#' state at each time point on its own, the observations with their
#' missing components filled in, or the state probabilities past the end of
#' each series. It works on every fit: the recursions are the compiled E
#' step and log-scale Viterbi of the fit's chain (one transition matrix per
#' step, `exp(Q d)` of each elapsed time `d`, the semi-Markov chain by its
#' structure, or the matrices of the transition covariates), on the log
#' densities of its family; a semi-Markov chain reports its states, not the
#' expanded states.
#'
#' Observations may have missing components (`NA`): every row counts,
#' through the density of its observed part (see [nodeprob_mvn()]).
#' `type = "impute"` returns the observations with each missing component
#' replaced by its posterior mean, `sum_j P(state j | data) E[y_m | y_o, j]`,
#' where `E[y_m | y_o, j]` is the conditional mean of the missing block given
#' the observed one under the normal distribution of state `j` (at that time
#' point's covariates). Observed components are returned as they are.
#'
#' A fit with transition covariates also has `type = "gamma"`: an array
#' `T x m x m` whose slice `[t, , ]` is the transition matrix of the step
#' into time `t` (from `t - 1`), for the fitted `xtrans` or for the rows of
#' `xtrans` given; the rows that start a series hold the matrix at their
#' covariates, which the likelihood does not use. (Under
#' `transition_row = "origin"`, see [fit_hmm()], the matrix of the step into
#' `t` is that of the covariates of row `t - 1`.)
#'
#' Results with one row per time point come back in the class of the data
#' (a `ts`, `zoo` or `xts` series over the same time index) and, for a fit
#' from a data frame, in the order of its rows, with its row names.
#'
#' Forecasts also give the observations' mean at each horizon (the mixture
#' of the states' means by the forecast state probabilities, as
#' [fitted()][coef.qvhmm] mixes them by the posterior ones), as attribute
#' `"mean"` with one row per row of the forecast, and for [mvn()] the
#' mixture's covariance, attribute `"cov"` (an array `d x d x rows`). A model
#' with covariates needs them for this: `x` with one row per step past the
#' end. Binomial counts of trials have no mean past the end (`NA`): their
#' trials are unknown.
#'
#' @param object A fitted model from [fit_hmm()] or the `fit_mvn*()` fitters.
#' @param newdata Optional new observations (a matrix, data frame or series
#'   with the columns of the fitted data; `NA` marks a missing component);
#'   by default those of the fit. When both it and the fitted data have
#'   column names, its columns are taken by name (and must be the same
#'   names); otherwise in order. For a fit from a formula, a data frame with
#'   the formula's variables (responses, covariates, and the `times`,
#'   transition covariates and `id` of the fit where it had them as
#'   columns).
#' @param ntimes Lengths of the stacked series of `newdata` (by default
#'   one series, or those of the fit's `id` column).
#' @param x Covariates of `newdata`, for a model fitted with covariates;
#'   their columns are matched to the fitted covariates as those of
#'   `newdata` are. For `type = "forecast"`, the covariates of the steps past
#'   the end (row `u` for the step `u`), for the observations' mean.
#' @param type `"posterior"` for the matrix of state probabilities,
#'   `"viterbi"` for the most likely path, `"local"` for the state of highest
#'   posterior probability at each time point, `"impute"` for the
#'   observations with their missing components filled in, `"forecast"` for
#'   the state probabilities `h` steps past the end of each series of the fit
#'   (from the filtered probabilities of its last row); `"gamma"` for fits
#'   with transition covariates.
#' @param h Forecast horizons: whole numbers of steps, or for a
#'   continuous-time fit, time units after the last observation.
#' @param ... The chain's inputs for `newdata`: `times` (continuous time:
#'   the observation times of `newdata`) or `xtrans` (transition
#'   covariates: one row per row of `newdata`; for `type = "forecast"` the
#'   covariates of the steps past the end, row `u` for the step `u` past
#'   the end, at least `max(h)` rows, shared by every series, or a list of
#'   such matrices, one per series; under `transition_row = "origin"` the
#'   first step is driven by the last row of its series, so row `u` is that
#'   of the step `u + 1` and `max(h) - 1` rows are needed). Any other
#'   argument is an error.
#' @return For `"posterior"` a matrix with one row per time point and one
#'   column per state; for `"impute"` a matrix like the observations;
#'   for `"forecast"` a data frame with the series, the horizon `h` and the
#'   state probabilities, one row per series and horizon; for `"gamma"` an
#'   array; otherwise an integer vector of states.
#' @export
#' @examples
#' set.seed(1)
#' gamma <- matrix(c(0.9, 0.1, 0.1, 0.9), 2)
#' sim <- rmvnhmm(200, c(0.5, 0.5), gamma, list(c(0, 0), c(2, 2)),
#'                list(diag(2), matrix(c(1, 0.8, 0.8, 1), 2)))
#' fit <- fit_mvnhmm(sim$series, 2, nstart = 2)
#' head(predict(fit))
#' mean(predict(fit, type = "viterbi") == sim$state)
#' predict(fit, type = "forecast", h = c(1, 10))
#' # New data with gaps: decoded, and filled in.
#' new <- sim$series[1:6, ]
#' new[c(2, 5), 1] <- NA
#' new[3, ] <- NA
#' predict(fit, newdata = new, type = "viterbi")
#' predict(fit, newdata = new, type = "impute")
predict.qvhmm <- function(object, newdata = NULL, ntimes = NULL, x = NULL,
                          type = c("posterior", "viterbi", "local", "impute", "forecast"),
                          h = 1, ...) {
  pc <- checked_pieces(object)
  types <- c("posterior", "viterbi", "local", "impute", "forecast", names(pc$chain$predict))
  type <- if (missing(type)) "posterior" else match_type(type, types)
  extra <- chain_args(pc, list(...), "predict")
  if (type == "forecast") {
    if (!is.null(newdata)) qv_stop("forecast_newdata")
    if (!is.null(ntimes)) qv_stop("forecast_newdata_arg", "ntimes")
    return(forecast_moments(object, pc, forecast_states(object, pc, h, extra), x))
  }
  if (!missing(h)) qv_stop("forecast_only", "h")
  if (type %in% names(pc$chain$predict)) return(pc$chain$predict[[type]](object, pc, extra))
  if (is.null(newdata)) {
    given <- c(if (!is.null(ntimes)) "ntimes", if (!is.null(x)) "x", names(extra))
    if (length(given)) qv_stop("with_newdata", paste(sprintf("'%s'", given), collapse = ", "))
    if (type %in% c("posterior", "local", "impute")) {
      check_fit(object, "posterior")
      post <- state_cols(object$posterior)
      out <- switch(type, posterior = post, local = max.col(post, ties.method = "first"),
                    impute = impute_with(pc, object$y, object$x, post))
    } else {
      out <- model_states(pc, "viterbi", object$y, object$x)
    }
    return(as_input(out, object$index))
  }
  if (!is.null(object$frame)) {
    # A fit from a formula takes a data frame with the formula's variables.
    if (!is.null(x)) qv_stop("formula_args", "x", "the covariates come from 'newdata'")
    fr <- frame_newdata(object, newdata, ntimes)
    # Several blocks: their columns side by side, as the fit has them.
    y <- match_columns(do.call(cbind, lapply(fr$blocks, `[[`, "y")), object$y, "newdata")
    xs <- lapply(fr$blocks, `[[`, "x")
    x <- if (any(lengths(xs) > 0L)) do.call(cbind, xs)
    ntimes <- fr$ntimes
    if (is.null(extra$xtrans) && !is.null(fr$xtrans)) extra$xtrans <- fr$xtrans
    if (is.null(extra$times) && !is.null(fr$times)) extra$times <- fr$times
    index <- frame_index(fr)
  } else {
    index <- index_of(newdata)
    y <- newdata_obs(object, newdata)
  }
  if (is.null(ntimes)) ntimes <- nrow(y)
  if (inherits(ntimes, "table")) ntimes <- as.vector(ntimes)
  check_ntimes(ntimes, nrow(y))
  if (is.null(object$x) != is.null(x)) qv_stop(if (is.null(x)) "needs_x" else "no_x")
  if (!is.null(x)) x <- as_covariates(covariates(object, x), nrow(y))
  inputs <- pc$chain$new_inputs(object, extra, nrow(y), ntimes)
  out <- model_states(model_pieces(object, y, x, ntimes, inputs), type, y, x)
  as_input(out, index)
}

# The observations' mean at each horizon of a forecast (the state
# probabilities' mixture of the states' means), as attribute "mean" (one row
# per row of the forecast), and, when the family gives its states'
# covariances, the mixture's covariance, as attribute "cov".
# A model with covariates needs them for the steps past the end (`x`, row u
# for the step u past the end).
forecast_moments <- function(object, pc, out, x) {
  fam <- pc$family
  has_x <- !is.null(object$x)
  if (!has_x && !is.null(x)) qv_stop("no_x")
  if (!has_mean(fam) || (has_x && is.null(x))) return(out)
  m <- object$m
  P <- as.matrix(out[state_names(m)])
  xx <- NULL
  if (has_x) {
    x <- as_covariates(covariates(object, x))
    if (any(out$h != round(out$h)) || nrow(x) < max(out$h))
      stop_arg("x", sprintf(paste("covariates of the steps past the end: at least %d rows,",
                                  "row u for the step u"), max(out$h)))
    xx <- x[out$h, , drop = FALSE]
  }
  mean <- name_cols(posterior_mean(fam, pc$par, P, xx, NULL, "forecast"), object$y)
  vn <- colnames(mean)
  res <- out
  attr(res, "mean") <- mean
  if (!is.null(fam$variance)) {
    S <- fam$variance(pc$par)
    M <- fam$mean(pc$par, xx, nrow(out))
    d <- ncol(mean)
    cov <- array(0, c(d, d, nrow(out)), dimnames = list(vn, vn, NULL))
    for (r in seq_len(nrow(out))) {
      acc <- -tcrossprod(mean[r, ])
      for (j in seq_len(m)) acc <- acc + P[r, j] * (S[[j]] + tcrossprod(M[[j]][r, ]))
      cov[, , r] <- (acc + t(acc)) / 2
    }
    attr(res, "cov") <- cov
  }
  res
}

# Posterior state probabilities, their most probable states ("local"), the
# observations with missing components filled in ("impute") or the Viterbi
# path of the pieces' data (the observations y, covariates x as given).
# Densities are on the log scale, so an outlier stays a finite step, and
# missing components are integrated out.
model_states <- function(pc, type, y, x) {
  ntimes <- pc$data$ntimes
  if (type == "viterbi")
    return(.Call(quorval_viterbi_log, native_chain(pc), pc$family$logdens(pc$par), ntimes))
  post <- engine_estep(pc$data$y, pc$data$x, ntimes, native_family(pc), native_chain(pc),
                       posterior = TRUE)$posterior
  post <- state_cols(post)
  switch(type,
         posterior = post,
         local = max.col(post, ties.method = "first"),
         impute = impute_with(pc, y, x, post))
}

impute_with <- function(pc, y, x, post) {
  if (is.null(pc$family$impute)) qv_stop("unsupported", "type = \"impute\"",
                                         pc$family$title)
  out <- pc$family$impute(pc$par, y, x, post)
  if (is.null(colnames(out))) colnames(out) <- colnames(y)
  out
}

# `type` among `types` (which vary with the fit), as match_choice() takes it.
match_type <- function(type, types, arg = "type") match_choice(type, types, arg)

# The observations of `newdata`, checked against the fitted model: missing
# components are allowed, and its columns are matched to those of the fitted
# data by name when both have names.
newdata_obs <- function(object, newdata) {
  y <- as_obs(newdata, "newdata", allow_missing = TRUE)
  if (nrow(y) < 1L) qv_stop("newdata_empty")
  if (ncol(y) != ncol(object$y))
    stop_arg("newdata", sprintf("a matrix with %d columns", ncol(object$y)))
  match_columns(y, object$y, "newdata")
}

# Covariates given to a method of a fit with covariates: their columns are
# those of the fitted covariates, matched by name when both have names.
covariates <- function(object, x) {
  x <- as_obs(x, "x")
  if (ncol(x) != ncol(object$x))
    stop_arg("x", sprintf("a matrix with %d columns", ncol(object$x)))
  match_columns(x, object$x, "x")
}

# The generator state that simulate() reports, after `seed` is set when
# given; the caller restores the previous state with restore() on exit, as
# stats::simulate() does.
seed_scope <- function(seed) {
  if (!exists(".Random.seed", envir = globalenv(), inherits = FALSE)) stats::runif(1)
  if (is.null(seed))
    return(list(rng = get(".Random.seed", envir = globalenv()), restore = function() NULL))
  old <- get(".Random.seed", envir = globalenv())
  set.seed(seed)
  list(rng = structure(seed, kind = as.list(RNGkind())),
       restore = function() assign(".Random.seed", old, envir = globalenv()))
}

state_cols <- function(p) {
  colnames(p) <- state_names(ncol(p))
  p
}

#' Simulate from a fitted model
#'
#' Draws `nsim` independent series from the fitted model, stacked one below
#' the other as the fitters take them: the states from the fitted chain
#' (over the actual elapsed times of a continuous-time chain, through the
#' matrices of the transition covariates of each step), then each
#' observation from its state's distribution under the fitted family (with
#' the covariate-dependent means of a model with covariates), all with R's
#' generator.
#'
#' @param object A fitted model from [fit_hmm()] or the `fit_mvn*()`
#'   fitters.
#' @param nsim Number of series.
#' @param seed Optional seed for [set.seed()]; R's generator state is
#'   restored afterwards, as in [stats::simulate()].
#' @param n Length of each series; by default the number of rows of `x`
#'   when given, else the total length of the fitted data. A
#'   continuous-time chain takes its length from `times`, a chain with
#'   transition covariates from `xtrans`.
#' @param x Covariates, one row per time point of a series (models with
#'   covariates only): by default those of the fit when `n` is the length
#'   of the fitted data or of its first series.
#' @param ... The chain's inputs: `times` (continuous time; by default the
#'   times of the first series of the fit) or `xtrans` (transition
#'   covariates; by default those of the first series of the fit).
#' @return A list with `series` (matrix), `state` (integer vector),
#'   `ntimes` (the series lengths) and, for those chains, the stacked
#'   `times` or `xtrans`; attribute `"seed"` holds the generator state used.
#' @export
#' @importFrom stats simulate
#' @examples
#' set.seed(1)
#' gamma <- matrix(c(0.9, 0.1, 0.1, 0.9), 2)
#' sim <- rmvnhmm(200, c(0.5, 0.5), gamma, list(c(0, 0), c(3, 3)),
#'                list(diag(2), diag(2)))
#' fit <- fit_mvnhmm(sim$series, 2, nstart = 2)
#' new <- simulate(fit, nsim = 2, n = 50, seed = 7)
#' str(new)
simulate.qvhmm <- function(object, nsim = 1, seed = NULL, n = NULL, x = NULL, ...) {
  pc <- checked_pieces(object)
  check_whole(nsim, "nsim", 1)
  extra <- chain_args(pc, list(...), "simulate")
  if (!is.null(n)) check_whole(n, "n", 1)
  sim <- pc$chain$sim_inputs(object, n, extra, nsim,
                             if (!is.null(x)) nrow(as.matrix(x)))
  n <- sim$n
  x <- sim_covariates(object, x, n)
  ntimes <- rep(as.double(n), nsim)
  first <- cumsum(c(1, ntimes))[seq_len(nsim)]
  chain <- qv_chains[[pc$model$chain$name]]$build(
    list(m = object$m, d = ncol(object$y), ntimes = ntimes, first = first,
         inputs = sim$inputs), object$fixed)
  scope <- seed_scope(seed)
  on.exit(scope$restore())
  rng <- scope$rng
  state <- .Call(quorval_chain_sample, native_chain(list(chain = chain), pc$par), ntimes)
  xx <- if (!is.null(x)) x[rep(seq_len(n), nsim), , drop = FALSE]
  series <- pc$family$simulate(pc$par, state, xx)
  colnames(series) <- colnames(object$y)
  structure(c(list(series = series, state = state, ntimes = ntimes), sim$out), seed = rng)
}

# The covariates of a simulation of n rows: `x`, or those of the fit when n
# is the length of its data or of its first series; NULL without covariates.
sim_covariates <- function(object, x, n) {
  if (is.null(object$x)) {
    if (!is.null(x)) qv_stop("no_x")
    return(NULL)
  }
  if (is.null(x)) {
    x <- if (n == nrow(object$x)) object$x else if (n <= object$ntimes[1])
      object$x[seq_len(n), , drop = FALSE] else qv_stop("x_needed", n)
  }
  x <- covariates(object, x)
  if (nrow(x) != n || !all(is.finite(x)))
    stop_arg("x", sprintf("a finite matrix with %d rows and %d columns", n, ncol(object$x)))
  x
}

# Series of whole steps: n rows each (by default those of `x`, else the
# fitted data's).
sim_steps <- function(object, n, nsim, n_x) {
  if (is.null(n)) n <- if (!is.null(n_x)) n_x else object$nobs
  if (!is.null(n_x) && n != n_x) stop_arg("n", sprintf("nrow(x) (%d)", n_x))
  list(n = n, inputs = list(), out = list())
}
