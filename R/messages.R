# Texts of the errors and warnings that the R functions raise, in one place.
# Each entry is a sprintf() format; qv_stop() and qv_warn() fill it in, and
# stop_arg() (R/checks.R) raises "arg_must_be" with the argument's name and
# what it must be.
qv_text <- list(
  # ---- arguments
  arg_must_be = "'%s' must be %s",
  ntimes_sum = "'%s' must add up to the number of time points (%d), not %s",
  T_sum = "'T' must equal sum(ntimes) (%s), not %s",
  gap_too_large = paste(
    "'times' has a gap of %s between rows %d and %d: gaps must be below 2^31",
    "time units, since they are counted in whole steps; measure 'times' in larger units"),
  too_large = paste(
    "'%s' has entries as large as %s, whose squares overflow in the covariance",
    "computations; rescale it"),
  too_few_rows =
    "'y' must have at least %d rows for m = %d and ncol(y) = %d (ncol(y) + 1 per state), not %d",
  frame_column = paste(
    "column '%s' of '%s' is %s, not numeric: give it on the right of a formula",
    "(fit_hmm(y ~ ..., data =)), where factors are expanded, or convert it"),
  factor_response = paste(
    "column '%s' of 'data' is a factor (or text): a factor response takes the",
    "family categorical(); for another family convert it to numbers"),
  second_intercept = paste(
    "'%s' has %s: the states' means (or the transitions) have an intercept of",
    "their own, so this column would be a second one; leave it out"),
  collinear_columns = "the columns %s of '%s' are linearly dependent%s: drop one of them",
  formula_args = "'%s' goes with the matrix interface: with a formula, %s",
  frame_na = paste(
    "'%s' must be complete: column '%s' is missing (NA) in row(s) %s; only responses",
    "may be missing"),
  frame_rows = "'%s' must have %d entries, one per row of 'data', not %d",
  id_with_ntimes = "give either 'id' or 'ntimes', not both",
  formula_response = "the formula %s must have a response on its left-hand side",
  newdata_frame = "'newdata' of a fit from a formula must be a data frame with the variables %s",
  xtrans_aliased = paste(
    "'xtrans' has columns that are constant or linear combinations of the other",
    "columns (and of the intercept), so their coefficients are not identified: %s; drop them"),
  column_names = "the columns of '%s' (%s) must be those of the fitted data (%s)",
  # ---- numerical breakdowns
  zero_row = paste(
    "row %d of '%s' has density zero under every state, so the forward recursion",
    "breaks down there and the results are NaN"),
  impossible = paste(
    "the forward recursion breaks down at a row that has probability zero under the",
    "chain; the results are not finite"),
  # ---- fitted objects and their methods
  not_a_fit = "'%s' must be a fitted model (a list of class \"qvhmm\")",
  unknown_args = "%s() of this fit does not take the argument(s) %s",
  unsupported = "%s is not available for the %s family",
  custom_logdens = "the logdens() of the '%s' family must return a %d x %d numeric matrix",
  custom_start = "the '%s' family could not make a start: %s",
  custom_mean = paste(
    "the mean() of the '%s' family must return a vector of %d means or a matrix",
    "with one row per state and %d columns"),
  custom_no_mean = paste("%s needs the states' means of the '%s' family: give them as",
                         "hmm_family(mean = )"),
  custom_simulate = "the simulate() of the '%s' family must return %d observations",
  chain_combination = "%s choose different hidden chains: give at most one of them",
  fit_field = "'%s' is not a valid fitted model: its component '%s' must be %s",
  with_newdata = "%s go with 'newdata'",
  times_with_newdata = "'times' must be given with 'newdata'",
  newdata_empty = "'newdata' has no rows: give at least one row of observations",
  needs_x = "the model has covariates: give 'x' for 'newdata'",
  no_x = "the model has no covariates: 'x' is not used",
  scatter_vars = "a scatter plot needs two or more variables",
  # ---- EM (the status texts of abandoned runs appear in the starts table)
  em_all_failed = paste(
    "every EM run broke down (%s); try other starting values, fewer states or",
    "more data"),
  em_not_converged = "EM did not converge in %d iterations (tol = %g)",
  em_zero_density = "a time point has density zero under every state",
  em_little_weight = "state %d was left with too little weight",
  em_singular = "the regression of state %d is singular",
  em_collapsed = "the covariance of state %d collapsed",
  # ---- inference
  vcov_not_finite = "the log-likelihood is not finite near the estimate: no standard errors",
  vcov_not_pd = paste("the observed information is not positive definite: the estimate",
                      "may not be a maximum, or some parameters are not identified"),
  forecast_newdata_arg = "forecasts are made from the end of the fitted series: '%s' is not used",
  forecast_only = "'%s' goes with type = \"forecast\"",
  no_call = "'%s' keeps no call to update",
  update_formula = "'formula.' can only update a fit from a formula",
  vcov_not_identified = paste(
    "the data do not identify some parameters (the information is zero along them):",
    "%s; they have no standard error (NA)"),
  forecast_newdata = "forecasts are made from the end of the fitted series: 'newdata' is not used",
  forecast_xtrans = paste(
    "forecasts of a fit with transition covariates need the covariates of the steps past",
    "the end: give 'xtrans' with at least %d rows (or a list of such matrices, one per series)"),
  not_unique_stationary = "the chain has no unique stationary distribution",
  residuals_engine = "the one-step predictive probabilities of row %d are not finite",
  em_tied_collapsed = "the shared covariance collapsed",
  # ---- model structures
  xtrans_with_newdata = "'xtrans' must be given with 'newdata'",
  fixed_coef_no_x = "'fixed$coef' goes with covariates 'x'",
  # ---- missing values
  obs_infinite = "'%s' must have finite or missing (NA) entries: row %d, column %s is infinite",
  column_missing = "column %s of '%s' is entirely missing",
  covariate_row = "'%s' must be complete and finite: row %d has %s",
  times_row = "'times' must be complete and finite: row %d is %s",
  x_needed = "the model has covariates: give 'x' with %d rows, one per entry of 'times'",
  # ---- clusters
  cluster_stopped = paste(
    "'cl' is a stopped cluster: start a new one (parallel::makeCluster()) and pass that"),
  cluster_worker_lost = paste(
    "cluster worker %s died or closed its connection, so %s stopped; stop the cluster",
    "(parallel::stopCluster()) and start a new one"),
  cluster_failed = "a cluster worker failed (%s), so %s stopped",
  # ---- choosing the number of states
  fitter_result = paste(
    "'fitter' must be a fitting function such as fit_mvnhmm, returning a fitted model;",
    "it returned an object of class \"%s\""))

qv_stop <- function(key, ...) {
  stop(qv_format(key, ...), call. = FALSE)
}

qv_warn <- function(key, ...) {
  warning(qv_format(key, ...), call. = FALSE)
}

qv_format <- function(key, ...) {
  fmt <- qv_text[[key]]
  if (is.null(fmt)) stop("internal error: no message text '", key, "'", call. = FALSE)
  do.call(sprintf, c(list(fmt), list(...)))
}
