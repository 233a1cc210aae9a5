# Texts of the errors and warnings that the R functions raise, in one place.
# Each entry is a sprintf() format; qv_stop() and qv_warn() fill it in.
qv_text <- list(
  arg_must_be = "'%s' must be %s",
  ct_newdata_args = "'times', 'ntimes' and 'x' go with 'newdata'",
  ct_times_needed = "'times' must be given with 'newdata'",
  x_unused = "the model has no covariates: 'x' is not used",
  x_needed = "the model has covariates: give 'x' with %d rows, one per entry of 'times'"
)

qv_stop <- function(key, ...) {
  stop(do.call(sprintf, c(list(qv_text[[key]]), list(...))), call. = FALSE)
}

qv_warn <- function(key, ...) {
  warning(do.call(sprintf, c(list(qv_text[[key]]), list(...))), call. = FALSE)
}
