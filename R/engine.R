# The compiled E step of the EM fitters and the log densities it is built on.
# Arguments and results are described with the native routines; the callers
# have checked their inputs.

# One pass over the stacked series: log-likelihood and the statistics of an
# EM step (see the fitters), and the posterior state probabilities if asked.
# `workspace` (from engine_workspace()) keeps the pass's memory from one call
# to the next.
engine_estep <- function(y, x, ntimes, family, chain, posterior = FALSE, threads = 1L,
                         workspace = NULL) {
  .Call(quorval_em_estep, y, x, ntimes, family, chain,
        list(threads = as.integer(threads), posterior = isTRUE(posterior),
             workspace = workspace))
}

# A workspace for the E steps of one fit, and its release.
engine_workspace <- function() .Call(quorval_em_workspace, NULL)
engine_workspace_free <- function(workspace) invisible(.Call(quorval_em_workspace, workspace))

# Log densities of every row under every state (T x m); missing components
# are integrated out, and a row with nothing observed gives 0.
mvn_logdens <- function(y, x, family, threads = 1L) {
  .Call(quorval_mvn_logdens, y, x, family, as.integer(threads))
}

# Missingness patterns of y, found once per fit: `pattern[t]` is 0 for a
# complete row and otherwise the row of `observed` (TRUE = observed) that
# row t follows. NULLs when nothing is missing.
missing_patterns <- function(y) {
  if (!anyNA(y)) return(list(pattern = NULL, observed = NULL))
  miss <- is.na(y)
  d <- ncol(y)
  pattern <- integer(nrow(y))
  if (d <= 20L) {
    # A row's pattern is the number whose binary digits are its missing
    # components; a table over all 2^d of them numbers those that occur.
    code <- as.integer(miss %*% 2^(seq_len(d) - 1))
    partial <- which(code > 0L)
    code <- code[partial]
    present <- which(tabulate(code, 2^d - 1) > 0L)
    lut <- integer(2^d - 1)
    lut[present] <- seq_along(present)
    pattern[partial] <- lut[code]
    observed <- outer(present, seq_len(d) - 1, function(c, k) (c %/% 2^k) %% 2 == 0)
  } else {
    partial <- which(rowSums(miss) > 0)
    key <- apply(miss[partial, , drop = FALSE], 1, function(r) paste(as.integer(r), collapse = ""))
    ukey <- unique(key)
    pattern[partial] <- match(key, ukey)
    observed <- !miss[partial[match(ukey, key)], , drop = FALSE]
    dimnames(observed) <- NULL
  }
  list(pattern = pattern, observed = observed)
}
