# Texts of the errors and warnings that the R functions raise, in one place.
# Each entry is a sprintf() format; qv_stop() and qv_warn() fill it in.
qv_text <- list(
  arg_must_be = "'%s' must be %s",
  em_all_failed = "every EM run broke down (%s); try other starting values, fewer states or more data",
  em_not_converged = "EM did not converge in %d iterations (tol = %g)",
  em_zero_density = "a time point has density zero under every state",
  em_little_weight = "state %d was left with too little weight",
  em_singular = "the regression of state %d is singular",
  em_collapsed = "the covariance of state %d collapsed",
  em_tied_collapsed = "the shared covariance collapsed",
  obs_infinite = "'%s' must have finite or missing (NA) entries: row %d, column %s is infinite",
  column_missing = "column %s of '%s' is entirely missing",
  covariate_row = "'%s' must be complete and finite: row %d has %s",
  times_row = "'times' must be complete and finite: row %d is %s"
)

qv_stop <- function(key, ...) {
  stop(do.call(sprintf, c(list(qv_text[[key]]), list(...))), call. = FALSE)
}

qv_warn <- function(key, ...) {
  warning(do.call(sprintf, c(list(qv_text[[key]]), list(...))), call. = FALSE)
}
