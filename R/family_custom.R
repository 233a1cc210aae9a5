#' An emission family written in R
#'
#' Defines an emission family by a handful of R functions, for [fit_hmm()].
#' The engine takes the log densities the family computes, so such a family
#' works with every chain (discrete time, continuous time, semi-Markov,
#' transition covariates), with threads and with clusters (`cl`: each
#' worker computes the log densities of its share of the rows), and with the
#' methods of every fit: [print()][print.qvhmm], [predict()][predict.qvhmm]
#' (posterior, Viterbi, forecast), [simulate()][simulate.qvhmm] from the
#' family's own distribution, [residuals()][residuals.qvhmm] through its
#' distribution function, [vcov()][vcov.qvhmm] and [bootstrap()].
#'
#' The parameters `par` of the family are any R object that holds those of
#' every state (say a vector of rates, one per state). EM alternates the
#' compiled E step, on the log densities from `logdens`, with `mstep`, which
#' maximises (or at least raises) the expected complete-data log-likelihood
#' `sum(weights * logdens(y, par))`; a closed form is best. `pack` and
#' `unpack` map the parameters to an unconstrained vector and back: its
#' length is the family's number of free parameters, and standard errors
#' are computed on it (by numerical derivatives of the log-likelihood). The
#' states are not reordered after a fit.
#'
#' @param name A short name of the family, for print().
#' @param logdens `function(y, par)`: the `nrow(y) x m` matrix of log
#'   densities of every row of `y` (a numeric matrix) under every state. A
#'   row with missing values should get 0 (density 1) where nothing of it is
#'   observed.
#' @param mstep `function(y, weights, par)`: new parameters from the
#'   `nrow(y) x m` posterior state probabilities `weights`; `par` is the
#'   current value (`NULL` when a start is made from a partition of the
#'   rows).
#' @param pack,unpack `function(par)` to an unconstrained numeric vector,
#'   and `function(theta)` back.
#' @param simulate `function(state, par)`: one observation per element of
#'   `state` (states `1, ..., m`), as a vector or a matrix with one row per
#'   element.
#' @param cdf Optional `function(y, par)`: the `nrow(y) x m` matrix of the
#'   distribution function of each row under every state, for
#'   [residuals()][residuals.qvhmm] (univariate observations).
#' @param start Optional `function(y, m)`: starting parameters. Without it,
#'   each random start is `mstep` on a random partition of a subsample of
#'   the rows.
#' @param mean Optional `function(par)`: each state's expected observation,
#'   a vector with one entry per state (univariate observations) or a
#'   matrix with one row per state, for [fitted()][coef.qvhmm] and the
#'   observations' mean in forecasts.
#' @return A family description of class `"qv_family"`.
#' @seealso [fit_hmm()], [mvn()].
#' @export
#' @examples
#' # Exponential waiting times, one rate per state.
#' expo <- hmm_family(
#'   "exponential",
#'   logdens = function(y, par) {
#'     sapply(par, function(r) ifelse(is.na(y[, 1]), 0, dexp(y[, 1], r, log = TRUE)))
#'   },
#'   mstep = function(y, weights, par) {
#'     ok <- !is.na(y[, 1])
#'     colSums(weights[ok, , drop = FALSE]) / colSums(weights[ok, , drop = FALSE] * y[ok, 1])
#'   },
#'   pack = function(par) log(par),
#'   unpack = function(theta) exp(theta),
#'   simulate = function(state, par) rexp(length(state), par[state]),
#'   cdf = function(y, par) sapply(par, function(r) pexp(y[, 1], r)),
#'   mean = function(par) 1 / par)
#' set.seed(2)
#' state <- rep(rep(1:2, 10), each = 25)
#' y <- rexp(500, c(1, 0.1)[state])
#' fit <- fit_hmm(y, 2, family = expo, nstart = 5)
#' fit$emission
#' table(predict(fit, type = "viterbi"), state)
hmm_family <- function(name, logdens, mstep, pack, unpack, simulate, cdf = NULL, start = NULL,
                       mean = NULL) {
  if (!is.character(name) || length(name) != 1L || is.na(name) || !nzchar(name))
    stop_arg("name", "a single non-empty string")
  fns <- list(logdens = logdens, mstep = mstep, pack = pack, unpack = unpack,
              simulate = simulate)
  for (f in names(fns))
    if (!is.function(fns[[f]])) stop_arg(f, "a function")
  if (!is.null(cdf) && !is.function(cdf)) stop_arg("cdf", "NULL or a function")
  if (!is.null(start) && !is.function(start)) stop_arg("start", "NULL or a function")
  if (!is.null(mean) && !is.function(mean)) stop_arg("mean", "NULL or a function")
  structure(c(list(name = "custom", label = name), fns,
              list(cdf = cdf, start = start, mean = mean)),
            class = "qv_family")
}

# The pieces' family for a description from hmm_family(). Its parameters
# are the one field `emission`; the engine gets the log densities of the
# rows at hand, computed where the rows are (by custom_native(), here or on
# a cluster worker), and the M step the posterior weights.
family_custom <- function(data, m, def, fixed = NULL) {
  y <- data$y_user
  ld <- function(yy, par) {
    L <- def$logdens(yy, par)
    if (!is.matrix(L) || !is.numeric(L) || nrow(L) != nrow(yy) || ncol(L) != m)
      qv_stop("custom_logdens", def$label, nrow(yy), m)
    L[is.nan(L)] <- -Inf
    storage.mode(L) <- "double"
    L
  }
  mstep <- function(W, par) {
    out <- tryCatch(def$mstep(y, W, par), error = function(e) conditionMessage(e))
    if (is.character(out)) return(sprintf("the M step failed: %s", out[1]))
    out
  }
  # A start from the weights W of a partition of the subsample `rows` (also
  # one shared with other blocks, R/family_blocks.R), `features` the rows
  # it partitions.
  features <- function(rows) {
    standardise(fill_by_column(y[rows, , drop = FALSE], colMeans(y, na.rm = TRUE)))
  }
  start_from <- function(rows, W) {
    Wf <- matrix(0, nrow(y), m)
    Wf[rows, ] <- W
    new <- mstep(Wf, NULL)
    if (is.character(new)) new else list(emission = new)
  }
  list(
    fields = "emission",
    weights = TRUE,
    native = function(par) list(type = "logdens", fn = ld, par = par$emission),
    rows = list(y = y),
    finish = "custom_native",
    mstep = function(W, par) {
      new <- mstep(W, par$emission)
      if (is.character(new)) new else list(emission = new)
    },
    start = function(kind) {
      if (!is.null(def$start)) return(list(emission = def$start(y, m)))
      rows <- start_rows(data, m)
      new <- start_from(rows, start_weights(features(rows), m, kind))
      if (is.character(new)) qv_stop("custom_start", def$label, new)
      new
    },
    features = features,
    start_from = start_from,
    df = function(par) length(def$pack(par$emission)),
    # It cannot reorder its parameters: the states keep their order, also
    # beside other blocks.
    keeps_order = TRUE,
    order = function(par) NULL,
    reorder = function(par, o) par,
    label = function(fit, y, x) fit,
    check_init = function(init) {
      if (is.null(init$emission)) stop_arg("init$emission", "the family's parameters")
      list(emission = init$emission)
    },
    # ---- what the methods of a fit use
    def = def,
    fit_fields = list(),
    title = sprintf("'%s'", def$label),
    describe = function(object) NULL,
    logdens = function(par, states = NULL, threads = 1L) {
      L <- ld(y, par$emission)
      if (is.null(states)) L else L[, states, drop = FALSE]
    },
    simulate = function(par, state, x) {
      v <- def$simulate(state, par$emission)
      if (is.null(dim(v))) v <- matrix(v, ncol = 1L)
      if (nrow(v) != length(state)) qv_stop("custom_simulate", def$label, length(state))
      storage.mode(v) <- "double"
      v
    },
    mean = if (!is.null(def$mean)) function(par, x, n, ...) {
      M <- def$mean(par$emission)
      if (is.null(dim(M))) M <- matrix(M, ncol = 1L)
      if (!is.numeric(M) || nrow(M) != m || ncol(M) != ncol(y))
        qv_stop("custom_mean", def$label, m, ncol(y))
      lapply(seq_len(m), function(j) matrix(M[j, ], n, ncol(M), byrow = TRUE))
    },
    no_mean = c("custom_no_mean", def$label),
    residuals = if (!is.null(def$cdf)) function(par, y, x, pred) {
      if (ncol(y) != 1L) qv_stop("unsupported", "residuals() of multivariate data",
                                 sprintf("'%s'", def$label))
      w <- pred / rowSums(pred)
      u <- rowSums(w * def$cdf(y, par$emission))
      matrix(stats::qnorm(pmin(pmax(u, 0), 1)), ncol = 1L)
    },
    format = function(par, digits, object) {
      cat(sprintf("\nParameters of the '%s' family:\n", def$label))
      print(par$emission, digits = digits)
    },
    params = function(par) {
      th <- def$pack(par$emission)
      nm <- names(th)
      setNames(as.double(th), if (is.null(nm)) sprintf("theta[%d]", seq_along(th)) else nm)
    },
    working = function(acc, object, pc) {
      th <- as.double(def$pack(pc$par$emission))
      if (length(th)) acc$add_block(list(
        theta = th, step = rep(1, length(th)), state = -1L,
        set = function(par, t) {
          par$emission <- def$unpack(t)
          par
        }))
    }
  )
}

# The engine's emission list of a family written in R, for the rows at hand.
custom_native <- function(native, rows) {
  list(type = "logdens", logdens = native$fn(rows$y, native$par))
}
