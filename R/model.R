# The model of a fit: an emission family and a hidden chain. A fit keeps
# their descriptions in `model` (the family's settings, the chain's kind),
# and its estimates in its own components (delta, gamma, mu, ...), where
# users and print() find them. The pieces that the EM driver and every
# method work with (R/family_*.R, R/chain_*.R) are built from the
# descriptions, on the fit's data or on new data, by model_pieces().

# The pieces' hooks. A family's builder, function(data, m, def, fixed),
# returns a list with
#   fields            names of the fit's components that hold its estimates
#   native(par), rows, finish
#                     the engine's emission list for `par` (see em.R)
#   mstep(stats, par) new fields from the E step's statistics (or, with
#                     `weights = TRUE`, from the T x m posterior), or a text
#                     saying why the run must stop; optional penalty(par)
#   start(kind)       a random start of the fields; check_init(init)
#   df(par)           the number of free parameters
#   order(par), reorder(par, o)
#                     the order of the states after a fit (NULL: keep it)
#   label(fit, y, x)  names on the estimates
#   def, fit_fields  the description to keep (settings resolved) and any
#                     components to add to the fit
#   title, describe(object)
#                     words for print(): "multivariate normal", and the
#                     model's shape where it differs from the default
#   check_size        optional, of T, nstart and maxit: enough rows for the
#                     family
#   logdens           of par (states, threads): the T x m log densities of
#                     the pieces' data
#   simulate          of par, state, x: one observation per element of the
#                     state path
#   residuals         of par, y, x, pred: pseudo-residuals from the one-step
#                     predictive state probabilities (optional)
#   impute            of par, y, x, post: missing values filled in (optional)
#   format            of par, digits, object: prints the estimates
#   params(par), working(acc, object, pc)
#                     the natural parameters as a named vector, and the
#                     blocks of the working parameterisation (inference.R)
#   ellipses(par)     optional: centre and covariance of each state, for
#                     the scatter plot
#   mean              optional, of par, x, n, y: each state's expected
#                     observation at the covariates x (n rows; x NULL
#                     without covariates) and the rows' observations y where
#                     it needs them (binomial trials; NULL past the end), a
#                     list of n x d matrices, for fitted() and forecasts
#   post_mean, post_resid
#                     optional, of par, P, x, y: the observations' mean
#                     under state weights P (n x m), and the observations
#                     less it, where mixing the states' means is not that
#                     mean (a mean direction) or has other columns (one per
#                     level, named)
#   no_mean           optional: why there is no mean (a message key and its
#                     words after the method's name)
#   variance(par)     optional: each state's covariance (a list of d x d).
# A chain's builder, function(data, fixed), returns a list with fields,
# native/rows/finish, mstep(par, init, trans), start(), df(), reorder(par,
# o), check_init(init), init_what, and for the methods title(family),
# describe_states(object), describe(object), format(par, digits, object),
# sojourn(par) (name, label and value of the time spent in a state),
# stationary(par), forecast(par, last, h, extra, object), new_args and
# new_inputs(object, extra, T, ntimes) (its inputs for new data),
# sim_inputs(object, n, extra, nsim, n_x), params(par),
# working(acc, object, pc), and optionally predict (extra types of
# predict()), plots (extra types of plot()) and label_fit(fit).

# Builders of the pieces, by name: a new family or chain lives in files of
# its own and takes one entry here. `fields` are the components of a fit
# that describe the piece (its estimates, and a chain's inputs), `fixed` the
# names its entries of `fixed` may have. A chain's `inputs` are what it
# needs besides the data (per-row times or covariates, the aggregate sizes),
# read from the fit's components of those names; `min_m` the fewest states
# it takes; `class` the class a fit of it has in front of the common one.
# `input`, optional, of def and y: the response as the family reads it
# (list(family, y)), a factor response's codes for one; only families with
# it take factors.
# A univariate family (R/family_uni.R): its fields depend on the model
# (covariates, zeros), so its description lists them.
uni_entry <- function(fields) {
  # These read only the user's y: no variances or scales of y wanted.
  list(build = function(data, m, def, fixed) family_uni(data, m, def, fixed),
       fields = fields, fixed = fields, y_stats = FALSE)
}

qv_families <- list(
  mvn = list(build = function(data, m, def, fixed) family_mvn(data, m, def, fixed),
             fields = c("mu", "sigma", "coef", "prior"), fixed = c("mu", "sigma", "coef")),
  mvt = list(build = function(data, m, def, fixed) family_mvt(data, m, def, fixed),
             fields = c("mu", "sigma", "coef", "nu"), fixed = c("mu", "sigma", "coef")),
  mvn_mixture = list(build = function(data, m, def, fixed) {
                       family_mvn_mixture(data, m, def, fixed)
                     },
                     fields = c("comp_mu", "comp_sigma", "comp_coef", "mixing"),
                     fixed = c("comp_mu", "comp_sigma", "comp_coef", "mixing")),
  custom = list(build = function(data, m, def, fixed) family_custom(data, m, def, fixed),
                fields = "emission", fixed = character(0)),
  poisson = uni_entry(c("lambda", "coefficients", "zero")),
  binomial = uni_entry(c("prob", "coefficients")),
  gaussian = uni_entry(c("mean", "sd", "coefficients")),
  gamma = uni_entry(c("mean", "shape", "coefficients", "zero")),
  negbinomial = uni_entry(c("mean", "size", "coefficients", "zero")),
  categorical = c(uni_entry("prob"), list(input = function(def, y) categorical_input(def, y))),
  lognormal = uni_entry(c("meanlog", "sdlog", "coefficients", "zero")),
  weibull = uni_entry(c("shape", "scale", "coefficients", "zero")),
  exponential = uni_entry(c("rate", "coefficients", "zero")),
  beta = uni_entry(c("shape1", "shape2", "coefficients", "phi")),
  vonmises = uni_entry(c("mean", "kappa", "coefficients")),
  # Its entries of `fixed` are the blocks' names.
  blocks = list(build = function(data, m, def, fixed) family_blocks(data, m, def, fixed),
                fields = "blocks", fixed = character(0),
                fixed_of = function(def) blocks_fixed_names(def))
)

# The entries of `fixed` that family `def` takes: those of its entry above,
# or those its `fixed_of` finds in `def`.
family_fixed_names <- function(def) {
  entry <- qv_families[[def$name]]
  if (is.null(entry$fixed_of)) entry$fixed else entry$fixed_of(def)
}

qv_chains <- list(
  discrete = list(build = function(data, fixed) chain_discrete(data$m, fixed),
                  inputs = character(0), fields = "gamma", fixed = c("delta", "gamma"),
                  min_m = 1L, class = "hmm"),
  ct = list(build = function(data, fixed) chain_ct(data, data$inputs$times, fixed),
            inputs = "times", fields = c("Q", "times"), fixed = c("delta", "Q"),
            min_m = 1L, class = "hmm_ct"),
  hsmm = list(build = function(data, fixed) chain_hsmm(data, data$inputs$aggsize, fixed),
              inputs = "aggsize", fields = c("omega", "dwellprob", "aggsize"),
              fixed = c("delta", "omega", "dwellprob"), min_m = 2L, class = "hsmm"),
  xtrans = list(build = function(data, fixed) {
                  chain_xtrans(data, data$inputs$xtrans, fixed,
                               if (is.null(data$threads)) 1L else data$threads,
                               data$inputs$transition_row, data$inputs$scaling)
                },
                inputs = c("xtrans", "transition_row"), fields = c("beta", "xtrans"),
                fixed = c("delta", "gamma"), min_m = 1L, class = "hmm_xtrans")
)

# The class of the fits of every model, and the classes that fits with the
# multivariate normal family had before fits kept their model (old code and
# saved objects dispatch on them).
fit_class <- "qvhmm"
mvn_classes <- list(discrete = "mvnhmm", ct = c("mvnhmm_ct", "mvnhmm"),
                    hsmm = c("mvnhsmm", "mvnhmm"), xtrans = c("mvnhmm_xtrans", "mvnhmm"))

#' Multivariate normal emissions
#'
#' The emission family of [fit_hmm()] for real-valued vectors: each state
#' emits a multivariate normal vector whose mean is fixed or linear in the
#' covariates `x`. Missing components are integrated out.
#'
#' @param covariance Covariance structure: `"full"`, `"diagonal"`,
#'   `"spherical"` or `"tied"` (one covariance shared by the states).
#' @param prior The guard against collapsing states: `NULL` or `FALSE`
#'   (off), `TRUE` (the default inverse-Wishart prior) or
#'   `list(df =, scale =)`; see [fit_mvnhmm()].
#' @return A family description, an object of class `"qv_family"`.
#' @seealso [fit_hmm()], [hmm_family()] for families written in R.
#' @export
#' @examples
#' mvn()
#' mvn("diagonal")
mvn <- function(covariance = c("full", "diagonal", "spherical", "tied"), prior = NULL) {
  covariance <- match_choice(covariance)
  structure(list(name = "mvn", covariance = covariance, prior = prior), class = "qv_family")
}

#' @export
print.qv_family <- function(x, ...) {
  cat("quorval emission family:", if (is.null(x$label)) x$name else sprintf("'%s'", x$label))
  set <- x[vapply(x, function(v) is.atomic(v) && length(v) == 1L, logical(1))]
  set <- set[setdiff(names(set), c("name", "label"))]
  if (length(set))
    cat(sprintf(" (%s)", paste(names(set), vapply(set, format, ""), sep = " = ",
                               collapse = ", ")))
  cat("\n")
  invisible(x)
}

# The model of a fit. A fit made before fits kept their model says by its
# class which chain it has; its family was the normal one.
model_of <- function(object, arg = "object") {
  if (!is.list(object)) qv_stop("not_a_fit", arg)
  mod <- object$model
  if (!is.null(mod)) {
    if (!is.list(mod) || !inherits(mod$family, "qv_family") || !is.list(mod$chain) ||
        !is.character(mod$chain$name) || is.null(qv_chains[[mod$chain$name]]) ||
        is.null(qv_families[[mod$family$name]]))
      qv_stop("fit_field", arg, "model", "the model of a fit (its family and chain)")
    return(mod)
  }
  cls <- class(object)
  name <- if ("mvnhsmm" %in% cls) "hsmm" else if ("mvnhmm_ct" %in% cls) "ct" else
    if ("mvnhmm_xtrans" %in% cls) "xtrans" else if ("mvnhmm" %in% cls) "discrete" else
      qv_stop("not_a_fit", arg)
  cov <- object$covariance
  list(family = structure(list(name = "mvn", covariance = if (is.null(cov)) "full" else cov,
                               prior = object$prior), class = "qv_family"),
       chain = list(name = name))
}

# The registry entry of a family (NULL for what is not one, such as input
# still to be checked).
family_entry <- function(family) {
  if (inherits(family, "qv_family") && is.character(family$name) && length(family$name) == 1L)
    qv_families[[family$name]]
}

# What the pieces see of the data: em_data() with the chain's inputs.
model_data <- function(y, x, ntimes, m, inputs, family = NULL) {
  entry <- family_entry(family)
  data <- em_data(y, x, ntimes, m, y_stats = !isFALSE(entry$y_stats))
  # em_data() may shift columns for the normal family's statistics; a
  # family written in R sees the user's values.
  data$y_user <- y
  data$x_user <- x
  data$inputs <- inputs
  data
}

# The fit's chain inputs, by the chain's list of them.
chain_inputs <- function(object, chain_name) {
  nm <- qv_chains[[chain_name]]$inputs
  setNames(lapply(nm, function(f) object[[f]]), nm)
}

# The pieces of a fit's model on data y, x, ntimes (by default the fit's),
# with the chain's inputs `inputs` (by default the fit's), and the
# estimates as the driver's flat list `par`.
model_pieces <- function(object, y = object$y, x = object$x, ntimes = object$ntimes,
                         inputs = NULL) {
  mod <- model_of(object)
  if (is.null(inputs)) inputs <- chain_inputs(object, mod$chain$name)
  data <- model_data(y, x, as.double(ntimes), object$m, inputs, mod$family)
  family <- qv_families[[mod$family$name]]$build(data, object$m, mod$family, object$fixed)
  chain <- qv_chains[[mod$chain$name]]$build(data, object$fixed)
  fields <- c(chain$fields, family$fields)
  par <- lapply(setNames(fields, fields), function(f) unname_deep(object[[f]]))
  list(data = data, family = family, chain = chain, par = par, model = mod)
}

# Lists keep their names (a block's parameters by field), values lose theirs.
unname_deep <- function(v) if (is.list(v)) lapply(v, unname_deep) else unname(v)

# The components a method of the fit reads, for check_fit().
model_fields <- function(object, mod = model_of(object)) {
  c("m", "y", "x", "ntimes", "fixed", "delta", chain_fields_of(mod$chain$name),
    family_fields_of(mod$family))
}

chain_fields_of <- function(name) qv_chains[[name]]$fields

family_fields_of <- function(def) {
  if (!is.null(def$fields)) def$fields else qv_families[[def$name]]$fields
}

# The engine's lists of a set of pieces at `par`, completed with their
# per-row parts.
native_family <- function(pc, par = pc$par) {
  complete_native(pc$family$native(par), pc$family$rows, pc$family$finish)
}

native_chain <- function(pc, par = pc$par) {
  complete_native(pc$chain$native(par), pc$chain$rows, pc$chain$finish)
}

#' Fit a hidden Markov model by EM
#'
#' The front door of quorval's fitters: an emission family (`family`) and a
#' hidden chain chosen by the arguments. Without `times`, `aggsize` or
#' transition covariates the chain is a discrete-time Markov chain; `times`
#' gives a continuous-time chain observed at those times (as
#' [fit_mvnhmm_ct()]), `aggsize` a semi-Markov chain (as [fit_mvnhsmm()])
#' and `transition` (or `xtrans`) covariates on the transition probabilities
#' (as [fit_mvnhmm()] with `xtrans`). Every fit has class `"qvhmm"` and
#' keeps its model, so that [print()][print.qvhmm], [summary()][print.qvhmm],
#' [coef()][coef.qvhmm], [fitted()][coef.qvhmm], [predict()][predict.qvhmm],
#' [simulate()][simulate.qvhmm], [residuals()][residuals.qvhmm],
#' [vcov()][vcov.qvhmm], [bootstrap()] and [plot()][plot.qvhmm] work on it
#' whatever its family and chain.
#'
#' The family is [mvn()] (multivariate normal, as the `fit_mvn*()`
#' fitters), [mvt()] (multivariate Student-t), [mvn_mixture()] (a mixture
#' of normals in each state), one of the univariate families listed under
#' `family`, or one written in R with [hmm_family()]. Estimation, starts,
#' threads and clusters are those of [fit_mvnhmm()]; see there for the
#' details.
#'
#' **Formulas and data frames.** `y` may be a formula whose variables are
#' columns of `data`: `cbind(DAX, SMI) ~ x` for two responses whose state
#' means are linear in `x`, `rt ~ 1` for one response without covariates.
#' The right-hand side is expanded by [model.matrix()] as in [lm()]
#' (factors by their contrasts, interactions); its intercept column is
#' dropped, since each state's mean has an intercept of its own, and a
#' second intercept (a constant column, or dummy columns of every level of
#' a factor) is refused by name, as are linearly dependent columns. `NA` in
#' a response is a missing value; `NA` in a covariate, in `times`, in the
#' transition covariates or in `id` is an error that names the column and
#' its first rows. A list of formulas gives several response blocks (as
#' `list(rt ~ 1, corr ~ 1)` with `family = list(gaussian(), binomial())`),
#' one family each, independent given the state (see [blocks()]).
#' `transition = ~ z` gives the transition
#' covariates, `times = ~ t` (or a column name) the observation times of a
#' continuous-time chain (dates count in days, date-times in seconds), and
#' `id` (a column of `data`, unquoted or by name, or a vector) the series:
#' the rows of one id form one series. Rows of an id need not be
#' contiguous: they are gathered in the order they come, the series in the
#' order of each id's first row, and methods that return one row per time
#' point return them in the order of `data`. `ntimes` may be given instead
#' of `id`.
#'
#' **The time index.** A `ts`, `zoo` or `xts` series, or the first column of
#' dates (`Date`, `POSIXct`) of `data` (or the `times` of a formula fit),
#' is kept in the fit's `index`, and [predict()][predict.qvhmm],
#' [residuals()][residuals.qvhmm] and [fitted()][coef.qvhmm] return a
#' series of the same class over the same index, or rows named and ordered
#' as those of `data`.
#'
#' **Which row drives a transition.** With `xtrans`, the step from
#' `t - 1` to `t` uses row `t` of `xtrans`, the row of its destination
#' (`transition_row = "destination"`, the default of the matrix
#' interface). depmixS4 and momentuHMM use the row of the origin, `t - 1`:
#' that is `transition_row = "origin"`, the default with `transition = ~ z`,
#' so that code ported from them gives their log-likelihoods. Under either
#' convention the first row of each series drives no step. `print()` of the
#' fit states the convention.
#'
#' @inheritParams fit_mvnhmm
#' @param y Observations (a matrix, data frame, vector, `ts`, `zoo` or
#'   `xts` series; `NA` marks a missing component), or a formula (or a list
#'   of formulas, one per response block) with the responses on the left
#'   and the covariates of the state means on the right, whose variables are
#'   columns of `data`. A factor alone on the left goes with [categorical()],
#'   whose levels it keeps.
#' @param data A data frame with the variables of the formulas (and of
#'   `times`, `transition` and `id`).
#' @param ntimes Lengths of the stacked series, adding up to the number of
#'   rows (a `table()` of the ids of sorted rows is fine); by default one
#'   series, or those of `id`.
#' @param family The emission family: [mvn()] (the default), [mvt()] or
#'   [mvn_mixture()]; for a single response, one of R's glm families
#'   ([poisson()][stats::poisson], [binomial()][stats::binomial],
#'   [gaussian()][stats::gaussian], [Gamma()][stats::Gamma], with their
#'   links for covariates on the means), or [negbinomial()],
#'   [categorical()], [lognormal()], [weibull()], [exponential()],
#'   [beta_family()], [vonmises()], and [zero_inflated()] of a count or
#'   positive family; a family written in R with [hmm_family()]; or
#'   response blocks with one family each: [blocks()] (or a list of
#'   families with a list of formulas).
#' @param times Observation times for a continuous-time chain: a vector,
#'   or with `data` a one-sided formula (`~ t`) or a column name.
#' @param aggsize Aggregate sizes for a semi-Markov chain (see
#'   [fit_mvnhsmm()]).
#' @param transition A one-sided formula (`~ z`) of the transition
#'   covariates, columns of `data` (expanded as the covariates of the
#'   means); an alternative to `xtrans`.
#' @param id The series each row belongs to: a column of `data` (unquoted
#'   or by name) or a vector with one entry per row.
#' @param order Optional order of the states after the fit, as
#'   [relabel()] takes it: `"mean"` or `"variance"` (of the first column), a
#'   list such as `list(by = "variance", column = "DAX")`, a permutation or
#'   a function of the fit; by default the family's own order (for the
#'   normal family, the first column's mean).
#' @param transition_row Which row of the transition covariates drives the
#'   step from `t - 1` to `t`: `"destination"` (row `t`, the default with
#'   `xtrans`) or `"origin"` (row `t - 1`, as depmixS4 and momentuHMM; the
#'   default with `transition`).
#' @param fixed Optional list of parameters held at given values (`NA` =
#'   free): those of the chain (`delta`, `gamma`, `Q`, `omega`, `dwellprob`)
#'   and of the family (for [mvn()] and [mvt()]: `mu`, `sigma`, `coef`; for
#'   [mvn_mixture()]: `comp_mu`, `comp_sigma`, `comp_coef`, `mixing`; for a
#'   univariate family the parameters its fit reports, such as `lambda`,
#'   or `coefficients` and the others with covariates).
#' @return A fitted model of class `"qvhmm"` (with the classes of the
#'   `fit_mvn*()` fitters in front of it for the normal family).
#' @export
#' @examples
#' # Daily returns (%) of two stock indexes, a ts: the fit keeps its dates.
#' r <- 100 * diff(log(EuStockMarkets))
#' set.seed(1)
#' fit <- fit_hmm(r[, c("DAX", "FTSE")], m = 2, family = mvn(), nstart = 3)
#' fit
#' predict(fit, type = "forecast", h = c(1, 20))
#' # A data frame: the two markets as two series of one model (by `id`),
#' # each with a mean of its own (a factor on the state means).
#' df <- data.frame(return = c(r[, "DAX"], r[, "FTSE"]),
#'                  index = factor(rep(c("DAX", "FTSE"), each = nrow(r))))
#' fit_df <- fit_hmm(return ~ index, data = df, m = 2, id = index, nstart = 3)
#' coef(fit_df)
#' # Counts: the yearly numbers of great discoveries, 1860-1959.
#' fit_pois <- fit_hmm(discoveries, m = 2, family = poisson(), nstart = 3)
#' fit_pois$lambda
#' # The duration of an eruption of the Old Faithful geyser drives the switch
#' # to the wait before the next one: with `transition = ~ duration` the
#' # step t-1 -> t takes the covariates of row t-1, as in depmixS4.
#' if (requireNamespace("MASS", quietly = TRUE)) {
#'   fit_geyser <- fit_hmm(waiting ~ 1, data = MASS::geyser, m = 2,
#'                         transition = ~ duration, nstart = 3)
#'   fit_geyser
#' }
fit_hmm <- function(y, m, family = mvn(), ntimes = NULL, x = NULL, times = NULL,
                    aggsize = NULL, xtrans = NULL, nstart = if (is.null(init)) 20 else 0,
                    tol = 1e-8, maxit = 1000, init = NULL, verbose = FALSE,
                    threads = getOption("quorval.threads", 1L), cl = NULL, fixed = NULL,
                    data = NULL, transition = NULL, id = NULL, transition_row = NULL,
                    order = NULL) {
  call <- match.call()
  env <- parent.frame()
  family <- as_blocks(as_qv_family(family))
  if (!inherits(family, "qv_family"))
    stop_arg("family", "an emission family such as mvn() or one from hmm_family()")
  is_blocks <- identical(family$name, "blocks")
  idv <- id_value(substitute(id), data, env)
  if (inherits(ntimes, "table")) ntimes <- as.vector(ntimes)
  if (!is.null(transition) && !is.null(xtrans))
    qv_stop("chain_combination", "'transition' and 'xtrans'")
  row_default <- if (!is.null(transition)) "origin" else "destination"
  frame <- NULL
  if (is_formula_input(y)) {
    if (!is.null(x)) qv_stop("formula_args", "x", "covariates go on its right-hand side")
    if (!is.null(xtrans)) qv_stop("formula_args", "xtrans", "give 'transition = ~ ...'")
    fr <- hmm_frame(y, data, times, transition, idv, ntimes)
    if (length(fr$blocks) > 1L || is_blocks) {
      bl <- blocks_frame(family, fr)
      family <- bl$family
      is_blocks <- TRUE
      y <- bl$y
      x <- bl$x
    } else {
      fb <- frame_factor(fr$blocks[[1]], family)
      family <- fb$family
      y <- fb$y
      x <- fr$blocks[[1]]$x
    }
    xtrans <- fr$xtrans
    times <- fr$times
    ntimes <- fr$ntimes
    index <- frame_index(fr)
    frame <- frame_def(fr, times)
  } else {
    index <- index_of(y)
    if (is_blocks) {
      # Each block's columns, its response prepared by its family.
      bl <- blocks_matrix(family, y, x)
      family <- bl$family
      y <- bl$y
    }
    # A factor response of the categorical family becomes its level codes.
    fy <- family_input(family, y)
    family <- fy$family
    y <- fy$y
    y <- as_fit_obs(y)
    if (!is.null(transition)) {
      des <- frame_design(transition, data, "transition", rows = nrow(y))
      if (is.null(des$X)) stop_arg("transition", "a formula with at least one covariate")
      xtrans <- des$X
    }
    if (is_formula(times) || is.character(times) || inherits(times, c("Date", "POSIXt")))
      times <- frame_times(times, data, nrow(y))$value
    if (!is.null(idv)) {
      ser <- matrix_series(idv, nrow(y), ntimes)
      ntimes <- ser$ntimes
      o <- ser$rows
      if (!is.null(o)) {
        y <- y[o, , drop = FALSE]
        x <- take(if (!is.null(x)) as_covariates(x, length(o)), o)
        xtrans <- take(if (!is.null(xtrans)) check_xtrans(xtrans, length(o)), o)
        times <- take(times, o)
        index <- list(type = "frame", time = take(index$time, o), rows = o,
                      names = index$names)
      }
    }
    if (is.null(ntimes)) ntimes <- nrow(y)
  }
  # Covariates are checked as each block sees them (blocks may share some).
  if (is_blocks && !is.null(x)) {
    xm <- as_covariates(x, nrow(y))
    for (xc in family$xcols) if (length(xc)) check_design(xm[, xc, drop = FALSE], "x")
  } else if (!is.null(x)) {
    check_design(as_covariates(x, nrow(y)), "x")
  }
  given <- c(times = !is.null(times), aggsize = !is.null(aggsize), xtrans = !is.null(xtrans))
  if (sum(given) > 1L)
    qv_stop("chain_combination", paste(sprintf("'%s'", names(given)[given]), collapse = " and "))
  chain <- if (given[["times"]]) "ct" else if (given[["aggsize"]]) "hsmm" else
    if (given[["xtrans"]]) "xtrans" else "discrete"
  if (chain == "xtrans") {
    xtrans <- check_xtrans(xtrans, nrow(y))
    if (is.null(colnames(xtrans))) colnames(xtrans) <- paste0("xtrans", seq_len(ncol(xtrans)))
    scaling <- xtrans_scaling(xtrans)
    xtrans_check_aliased(xtrans, scaling)
    transition_row <- match_type(if (is.null(transition_row)) row_default else transition_row,
                                 c("destination", "origin"), "transition_row")
  }
  # The chain's inputs, checked once m and ntimes are known to be sound.
  inputs <- function() switch(chain,
    discrete = list(),
    ct = {
      check_times(times, nrow(y), ntimes)
      list(times = as.double(times))
    },
    hsmm = {
      if (!is_num(aggsize) || length(aggsize) != m || !all(is.finite(aggsize)) ||
          any(aggsize < 1) || any(aggsize != round(aggsize)))
        stop_arg("aggsize", sprintf("%s whole numbers of at least 1, one per state",
                                    format(m)))
      list(aggsize = as.double(aggsize))
    },
    # The scaling goes to the chain, which needs the same one; the fit keeps
    # only its chain's declared inputs.
    xtrans = list(xtrans = xtrans, transition_row = transition_row, scaling = scaling))
  fit <- hmm_fitter(y, m, ntimes, x, family, chain, inputs, nstart, tol, maxit, init, verbose,
                    threads, cl, fixed)
  fit$call <- call
  fit$index <- index
  fit$frame <- frame
  if (is.list(order) && !is.function(order)) {
    fit <- relabel(fit, order$by, if (is.null(order$column)) 1 else order$column)
  } else if (!is.null(order)) {
    fit <- relabel(fit, order)
  }
  fit
}

# What every fit does: argument checks, the data, the model pieces, the
# starts, the EM driver and the result object.
hmm_fitter <- function(y, m, ntimes, x, family, chain, inputs, nstart, tol, maxit, init,
                       verbose, threads, cl, fixed) {
  y <- as_fit_obs(y)
  check_observed_columns(y)
  T <- nrow(y)
  ctype <- qv_chains[[chain]]
  check_whole(m, "m", ctype$min_m)
  m <- as.integer(m)
  if (m > T) stop_arg("m", sprintf("at most the number of time points (%d)", T))
  check_ntimes(ntimes, T)
  if (is.function(inputs)) inputs <- inputs()
  x <- check_em_args(x, T, nstart, tol, maxit, verbose)
  check_whole(threads, "threads", 1)
  if (!is.null(cl) && !inherits(cl, "cluster"))
    stop_arg("cl", "NULL or a cluster from the parallel package")
  data <- model_data(y, x, ntimes, m, inputs, family)
  data$threads <- as.integer(threads)
  fixed <- check_fixed(fixed, c(ctype$fixed, family_fixed_names(family)), m, ncol(y),
                       if (is.null(x)) 0L else ncol(x), inputs$aggsize)
  fam <- qv_families[[family$name]]$build(data, m, family, fixed)
  if (!is.null(fam$check_size)) fam$check_size(T, nstart, maxit)
  ch <- ctype$build(data, fixed)
  if (!is.null(init)) {
    if (!is.list(init)) stop_arg("init", ch$init_what)
    init <- list(par = c(ch$check_init(init), fam$check_init(init)), kind = "init")
  }
  if (nstart + (!is.null(init)) < 1) stop_arg("nstart", "at least 1 when 'init' is not given")
  control <- em_control(tol, maxit, verbose, threads, cl)
  starts <- c(if (!is.null(init)) list(init), random_starts(nstart, fam, ch, data))
  # States keep the order that `fixed` gives them, or that a family which
  # must keep it asks for by returning NULL from order().
  arrange <- function(par) {
    o <- if (is.null(fixed)) fam$order(par)
    if (is.null(o)) o <- seq_len(m)
    ch$reorder(fam$reorder(par, o), o)
  }
  em <- em_fit(data, fam, ch, starts, control, arrange)
  par <- em$par
  pick <- function(f) setNames(lapply(f, function(k) par[[k]]), f)
  fit <- c(pick(ch$fields), pick(fam$fields),
           list(posterior = em$posterior, loglik = em$loglik,
                df = ch$df() + fam$df(par), nobs = T, m = m, trace = em$trace,
                iterations = em$iterations, converged = em$converged, starts = em$starts,
                y = y, x = x, ntimes = as.double(ntimes)),
           inputs[setdiff(ctype$inputs, ch$fields)], fam$fit_fields,
           list(fixed = fixed, tol = tol, maxit = maxit, call = NULL,
                model = list(family = fam$def, chain = list(name = chain))))
  fit <- fam$label(fit, y, x)
  if (!is.null(ch$label_fit)) fit <- ch$label_fit(fit)
  class(fit) <- unique(c(if (identical(family$name, "mvn")) mvn_classes[[chain]] else
    paste0("qv", ctype$class), fit_class))
  fit
}
