# The compiled E step of the EM fitters and the log densities it is built on.
# Arguments and results are described with the native routines; the callers
# have checked their inputs.

# One pass over the stacked series: log-likelihood and the statistics of an
# EM step (see the fitters), and the posterior state probabilities if asked.
engine_estep <- function(y, x, ntimes, family, chain, posterior = FALSE, threads = 1L) {
  .Call(quorval_em_estep, y, x, ntimes, family, chain,
        list(threads = as.integer(threads), posterior = isTRUE(posterior)))
}

# Log densities of every row under every state (T x m); missing components
# are integrated out, and a row with nothing observed gives 0.
mvn_logdens <- function(y, x, family, threads = 1L) {
  .Call(quorval_mvn_logdens, y, x, family, as.integer(threads))
}

# Missingness patterns of y, found once per fit: `pattern[t]` is 0 for a
# complete row and otherwise the row of `observed` (TRUE = observed) that
# row t follows. NULLs when nothing is missing.
missing_patterns <- function(y) {
  miss <- is.na(y)
  if (!any(miss)) return(list(pattern = NULL, observed = NULL))
  partial <- which(rowSums(miss) > 0)
  key <- apply(miss[partial, , drop = FALSE], 1, function(r) paste(as.integer(r), collapse = ""))
  ukey <- unique(key)
  pattern <- integer(nrow(y))
  pattern[partial] <- match(key, ukey)
  observed <- !miss[partial[match(ukey, key)], , drop = FALSE]
  dimnames(observed) <- NULL
  list(pattern = pattern, observed = observed)
}
