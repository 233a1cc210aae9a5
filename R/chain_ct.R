# The hidden chain of a continuous-time model on the real elapsed times, in
# the form the compiled kernels take ("indexed"): one transition matrix
# exp(Q dt) per distinct gap dt between consecutive observations of a series,
# and per row the slice of the gap into it.

# Distinct gaps of `times` (stacked as `ntimes`, already checked) in order of
# first appearance, and the slice of every row. The first row of a series is
# not a step; it points at the gap 0 (the identity), which is always there.
ct_gaps <- function(times, ntimes) {
  T <- length(times)
  dt <- c(0, times[-1L] - times[-T])
  dt[cumsum(c(1, ntimes))[seq_along(ntimes)]] <- 0
  if (any(dt < 0)) stop_arg("times", "non-decreasing within each series")
  gaps <- unique(dt)
  list(dt = gaps, index = match(dt, gaps))
}

ct_chain <- function(delta, Q, gaps) {
  list(type = "indexed", delta = as.double(delta),
       P = .Call(quorval_ct_transitions, Q, gaps$dt), index = gaps$index)
}

# The EM step for Q: from the summed pair probabilities at the ends of the
# gaps of each length (`trans`, m x m x G, as the chain's slices `P`), the
# expected time R[i] spent in each state and jumps N[i, j]; the new rate is
# N[i, j] / R[i]. A state in which no time is expected to pass keeps its rates.
ct_rates <- function(Q, gaps, trans) {
  cnt <- .Call(quorval_ct_counts, Q, gaps$dt, trans)
  for (i in which(cnt$time > 0)) {
    Q[i, ] <- cnt$jumps[i, ] / cnt$time[i]
    Q[i, i] <- -sum(Q[i, -i])
  }
  Q
}
