# The hidden chain of a semi-Markov model by its structure ("hsmm"): the
# expanded chain of hsmm_to_hmm() without its sum(aggsize)^2 matrix. A series
# starts at the first expanded state of state i with probability delta[i];
# expanded state r leaves its block with probability hazard[r] (then switches
# through omega), or moves on to r + 1 (stays at the last of its block).
hsmm_chain <- function(delta, omega, dwellprob, aggsize) {
  haz <- unlist(dwell_hazards(dwellprob, aggsize), use.names = FALSE)
  diag(omega) <- 0
  list(type = "hsmm", delta = as.double(delta), omega = omega,
       size = as.integer(aggsize), hazard = pmin(pmax(haz, 0), 1))
}
