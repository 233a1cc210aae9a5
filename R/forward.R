# The fast forward pass: log-likelihood, one-step predictive state
# probabilities and the filtered probabilities at the end of every series,
# from log densities (T x m) and a chain in the engine's native form
# (`"indexed"`: delta, P, index; `"hsmm"`: delta, omega, size, hazard). The
# arguments are checked by the callers.
fast_forward <- function(logdens, chain, ntimes, threads = 1L, predictive = FALSE,
                         last = FALSE) {
  .Call(quorval_fast_forward, logdens, chain, as.double(ntimes),
        list(threads = as.integer(threads), predictive = predictive, last = last))
}
