# The continuous-time hidden chain: initial distribution `delta` and rate
# matrix `Q`. To the engine it is an "indexed" chain with one transition
# matrix exp(Q g) per distinct gap g between consecutive rows of a series;
# `index` (a per-row part) says which gap leads into each row.
#
# Gaps count in whole units here, as in hmm_loglik_ct(): `gap_of()` is the
# one place that says so.

gap_of <- function(dt) trunc(dt)

chain_ct <- function(data, times, fixed = NULL) {
  fd <- fixed$delta
  fQ <- fixed$Q
  m <- data$m
  T <- data$T
  first <- data$first
  inner <- setdiff(seq_len(T), first)
  gap <- gap_of(times[inner] - times[inner - 1L])
  gaps <- sort(unique(gap))
  index <- rep(1L, T)
  index[inner] <- match(gap, gaps)
  # Median observed gap, for the start's rates.
  pos <- gap[gap > 0]

  list(
    fields = c("delta", "Q"),
    init_what = "a list with delta, Q, mu and sigma",
    native = function(par) {
      P <- array(0, c(m, m, max(1L, length(gaps))))
      for (g in seq_along(gaps))
        P[, , g] <- .Call("quorval_matrixexp", par$Q, gaps[g], PACKAGE = "quorval")
      if (!length(gaps)) P[, , 1] <- diag(m)
      list(type = "indexed", delta = par$delta, P = P, index = NULL)
    },
    rows = list(index = index),
    mstep = function(par, init, trans) {
      list(delta = if (is.null(fd)) init / sum(init) else prob_mstep(par$delta, init, fd),
           Q = rate_mstep(par$Q, trans, gaps, fQ))
    },
    start = function() {
      rate <- if (m > 1 && length(pos)) -log(0.8) / stats::median(pos) / (m - 1) else 0
      Q <- matrix(rate, m, m)
      diag(Q) <- -(m - 1) * rate
      list(delta = prob_mstep(rep(1 / m, m), rep(1, m), fd), Q = rates_fixed_in(Q, fQ))
    },
    df = function() prob_df(fd, m) + rate_df(m, fQ),
    reorder = function(par, o) {
      par$delta <- par$delta[o]
      par$Q <- par$Q[o, o, drop = FALSE]
      par
    },
    check_init = function(init) {
      check_prob(init$delta, "init$delta", m)
      check_rate(init$Q, "init$Q", m)
      delta <- as.double(init$delta)
      list(delta = prob_mstep(delta, delta, fd), Q = rates_fixed_in(unname(init$Q) + 0, fQ))
    }
  )
}

# The EM step of a rate matrix observed at discrete times. For every gap g
# and pair (i, j) of states at its ends, the expected time spent in each
# state and the expected number of jumps follow from the Van Loan integral
# divided by the transition probability; weighted by the expected pair
# counts trans[, , g] they sum to the time R[i] spent in state i and the
# jumps N[i, j], and the new rate is N[i, j] / R[i]. Gaps of length 0 carry
# no information on Q. With `fixed` (NA = free) the update is
# rate_mstep_fixed().
rate_mstep <- function(Q, trans, gaps, fixed = NULL) {
  m <- nrow(Q)
  R <- numeric(m)
  N <- matrix(0, m, m)
  for (g in which(gaps > 0)) {
    t <- gaps[g]
    W <- matrix(trans[, , g], m, m)
    if (!any(W > 0)) next
    P <- .Call("quorval_matrixexp", Q, t, PACKAGE = "quorval")
    WP <- ifelse(W > 0, W / P, 0)
    for (i in seq_len(m)) for (j in seq_len(m)) {
      if (i != j && Q[i, j] == 0) next
      I <- .Call("quorval_matrixintegral", Q, t, i - 1L, j - 1L, PACKAGE = "quorval")
      if (i == j) R[i] <- R[i] + sum(WP * I) else N[i, j] <- N[i, j] + Q[i, j] * sum(WP * I)
    }
  }
  if (!is.null(fixed)) return(rate_mstep_fixed(Q, R, N, fixed))
  # A state in which no time is expected to pass keeps its rates.
  for (i in which(R > 0)) {
    Q[i, ] <- N[i, ] / R[i]
    Q[i, i] <- -sum(Q[i, -i])
  }
  Q
}

# Fixed rates put into Q; with a fixed total the free rates share what is
# left in their current proportions.
rates_fixed_in <- function(Q, fixed) {
  if (is.null(fixed)) return(Q)
  N <- Q
  diag(N) <- 0
  rate_mstep_fixed(Q, rep(0, nrow(Q)), N, fixed)
}
