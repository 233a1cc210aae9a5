# The fitting engine's R side: one E step over all series (log-likelihood,
# first-row and pair probabilities, the emission statistics) and the log
# densities. The compiled routine is used when the library has it; until
# then the plain-R reference stands in with the same result.

native_routine <- function(name) get0(name, envir = topenv(), inherits = FALSE)

engine_estep <- function(y, x, ntimes, family, chain, posterior = FALSE, threads = 1L) {
  routine <- native_routine("quorval_em_estep")
  if (is.null(routine)) return(engine_estep_r(y, x, ntimes, family, chain, posterior))
  .Call(routine, y, x, as.double(ntimes), family, chain,
        list(threads = as.integer(threads), posterior = posterior))
}

mvn_logdens <- function(y, x, family, threads = 1L) {
  routine <- native_routine("quorval_mvn_logdens")
  if (is.null(routine)) return(mvn_logdens_r(y, x, family))
  .Call(routine, y, x, family, as.integer(threads))
}

# Missingness patterns of y, found once per fit: `pattern[t]` is 0 for a
# complete row, otherwise the row of `observed` that says which components
# row t has. Both are NULL when nothing is missing.
missing_patterns <- function(y) {
  miss <- is.na(y)
  incomplete <- rowSums(miss) > 0
  if (!any(incomplete)) return(list(pattern = NULL, observed = NULL))
  key <- apply(miss[incomplete, , drop = FALSE], 1, function(r) paste(which(r), collapse = ","))
  keys <- unique(key)
  pattern <- integer(nrow(y))
  pattern[incomplete] <- match(key, keys)
  first <- which(incomplete)[match(keys, key)]
  list(pattern = pattern, observed = !miss[first, , drop = FALSE])
}
