# The continuous-time hidden chain: initial distribution `delta` and rate
# matrix `Q`, observed at the real elapsed times. To the engine it is an
# "indexed" chain with one transition matrix exp(Q dt) per distinct gap dt
# between consecutive rows of a series; `index` (a per-row part) says which
# gap leads into each row. `fixed` (delta, Q; NA = free) holds entries at
# given values. Only the specified entry points (hmm_loglik_ct()
# and its kin) count gaps in whole units.

chain_ct <- function(data, times, fixed = NULL) {
  fd <- fixed$delta
  fQ <- fixed$Q
  m <- data$m
  gaps <- ct_gaps(times, data$ntimes)
  # Gaps of the steps, for the start's rates.
  steps <- gaps$dt[gaps$index[-data$first]]
  pos <- steps[steps > 0]

  list(
    fields = c("delta", "Q"),
    init_what = "a list with delta, Q, mu and sigma",
    native = function(par) ct_chain(par$delta, par$Q, gaps, index = FALSE),
    rows = list(index = gaps$index),
    mstep = function(par, init, trans) {
      list(delta = if (is.null(fd)) init / sum(init) else prob_mstep(par$delta, init, fd),
           Q = ct_rates(par$Q, gaps, trans, fQ))
    },
    score = function(par, init, trans) score_ct(par, gaps, init, trans),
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
    },
    # ---- what the methods of a fit use
    title = function(family) sprintf("Continuous-time %s hidden Markov model", family),
    describe_states = function(object) {
      sprintf(", observed over %s time units", format(sum(obs_spans(object))))
    },
    describe = function(object) NULL,
    format = function(par, digits, object) {
      cat("\nRate matrix:\n")
      print(named_square(par$Q), digits = digits)
    },
    sojourn = function(par) {
      list(name = "sojourn", label = "mean sojourn time", value = -1 / diag(par$Q))
    },
    stationary = function(par) {
      A <- rbind(t(par$Q), rep(1, m))
      s <- tryCatch(qr.solve(A, c(rep(0, m), 1)), error = function(e) NULL)
      if (is.null(s) || any(s < -1e-8)) NULL else pmax(s, 0)
    },
    forecast = function(par, last, h, extra, object) {
      forecast_by_steps(last, check_horizon(h, whole = FALSE),
                        function(t) exp_ahead(par$Q, t))
    },
    new_args = "times",
    new_inputs = function(object, extra, T, ntimes) {
      if (is.null(extra$times)) qv_stop("times_with_newdata")
      check_times(extra$times, T, ntimes)
      list(times = as.double(extra$times))
    },
    sim_inputs = function(object, n, extra, nsim, n_x) {
      times <- extra$times
      if (is.null(times)) times <- object$times[seq_len(object$ntimes[1])]
      check_times(times, length(times))
      if (length(times) < 1L) stop_arg("times", "a non-empty numeric vector")
      if (!is.null(n) && n != length(times)) stop_arg("n", sprintf("length(times) (%d)",
                                                                   length(times)))
      tt <- rep(as.double(times), nsim)
      list(n = length(times), inputs = list(times = tt), out = list(times = tt))
    },
    params = params_rates,
    working = function(acc, object, pc) {
      working_delta(acc, object)
      working_rates(acc, object)
    }
  )
}

# Time from the first to the last observation of every series.
obs_spans <- function(x) {
  last <- cumsum(x$ntimes)
  x$times[last] - x$times[last - x$ntimes + 1]
}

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

# The engine's list for delta and Q: exp(Q dt) for every distinct gap, one
# eigendecomposition of Q for all of them. With index = FALSE the per-row
# part is left to the caller (the driver cuts it with the data).
ct_chain <- function(delta, Q, gaps, index = TRUE) {
  list(type = "indexed", delta = as.double(delta),
       P = .Call(quorval_ct_transitions, Q, gaps$dt),
       index = if (index) gaps$index)
}

# The EM step for Q: from the summed pair probabilities at the ends of the
# gaps of each length (`trans`, m x m x G, in the order of `gaps$dt`), the
# expected time R[i] spent in each state and jumps N[i, j], all m^2 Van Loan
# integrals of a gap at once; the new rate is N[i, j] / R[i]. Gaps of length
# 0 carry no information on Q, and a state in which no time is expected to
# pass keeps its rates. With `fixed` (NA = free) the update is
# rate_mstep_fixed().
ct_rates <- function(Q, gaps, trans, fixed = NULL) {
  cnt <- .Call(quorval_ct_counts, Q, gaps$dt, trans)
  if (!is.null(fixed)) return(rate_mstep_fixed(Q, cnt$time, cnt$jumps, fixed))
  for (i in which(cnt$time > 0)) {
    Q[i, ] <- cnt$jumps[i, ] / cnt$time[i]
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
