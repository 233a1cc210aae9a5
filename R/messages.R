# Texts of the errors and warnings that the R functions raise, in one place.
# Each entry is a sprintf() format; qv_stop() and qv_warn() fill it in.
qv_text <- list(
  arg_must_be = "'%s' must be %s",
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
