# The discrete-time hidden chain: initial distribution `delta` and one
# transition matrix `gamma` for every step. To the engine it is an
# "indexed" chain with a single slice. `fixed` (delta, gamma; NA = free)
# holds entries at given values.

chain_discrete <- function(m, fixed = NULL) {
  fd <- fixed$delta
  fg <- fixed$gamma
  list(
    fields = c("delta", "gamma"),
    init_what = "a list with delta, gamma, mu and sigma",
    native = function(par) {
      list(type = "indexed", delta = par$delta, P = array(par$gamma, c(m, m, 1L)),
           index = NULL)
    },
    rows = list(),
    mstep = function(par, init, trans) {
      counts <- matrix(trans[, , 1], m, m)
      if (is.null(fixed)) return(list(delta = init / sum(init),
                                      gamma = transition_mstep(par$gamma, counts)))
      list(delta = prob_mstep(par$delta, init, fd), gamma = gamma_mstep(par$gamma, counts, fg))
    },
    # Fixed entries in place; the free ones of a row share what is left in
    # the proportions of the random start.
    score = function(par, init, trans) score_discrete(par, init, trans),
    # `counts` (expected initial and transition counts of a partition that a
    # start gives) set the start in their place.
    start = function(counts = NULL) {
      if (!is.null(counts))
        return(list(delta = prob_mstep(rep(1 / m, m), counts$init, fd),
                    gamma = gamma_mstep(counts$trans, counts$trans, fg)))
      g <- random_gamma(m)
      list(delta = prob_mstep(rep(1 / m, m), rep(1, m), fd), gamma = gamma_mstep(g, g, fg))
    },
    # Shifts: one parameter set per state, every series starting in that
    # state (the states that already hold nearly all of delta left out).
    # With several series EM moves delta only slowly from where a start put
    # it, as the states' fits move with it.
    shift = function(par) {
      if (!is.null(fd) && !anyNA(fd)) return(list())
      lapply(which(par$delta < 0.9), function(j)
        list(delta = prob_mstep(par$delta, replace(rep(0.02 / m, m), j, 0.98), fd)))
    },
    # A kick: every row mixed with the uniform one, by half of `amount`.
    jitter = function(par, amount) {
      mix <- function(p) (1 - amount / 2) * p + amount / (2 * m)
      list(delta = prob_mstep(par$delta, mix(par$delta), fd),
           gamma = gamma_mstep(par$gamma, mix(par$gamma), fg))
    },
    df = function() prob_df(fd, m) + gamma_df(m, fg),
    reorder = function(par, o) {
      par$delta <- par$delta[o]
      par$gamma <- par$gamma[o, o, drop = FALSE]
      par
    },
    check_init = function(init) {
      check_prob(init$delta, "init$delta", m)
      check_transition(init$gamma, "init$gamma", m)
      delta <- as.double(init$delta)
      gamma <- unname(init$gamma) + 0
      list(delta = prob_mstep(delta, delta, fd), gamma = gamma_mstep(gamma, gamma, fg))
    },
    # ---- what the methods of a fit use
    title = function(family) sprintf("%s hidden Markov model", capitalise(family)),
    describe_states = function(object) "",
    describe = function(object) NULL,
    format = function(par, digits, object) {
      cat("\nTransition matrix:\n")
      print(named_square(par$gamma), digits = digits)
    },
    sojourn = function(par) {
      list(name = "dwell", label = "expected dwell time", value = 1 / (1 - diag(par$gamma)))
    },
    stationary = function(par) stationary(par$gamma),
    forecast = function(par, last, h, extra, object) {
      forecast_by_steps(last, check_horizon(h), function(k) power_by_squaring(par$gamma, k))
    },
    new_args = character(0),
    new_inputs = function(object, extra, T, ntimes) list(),
    sim_inputs = function(object, n, extra, nsim, n_x) sim_steps(object, n, nsim, n_x),
    params = params_gamma,
    working = function(acc, object, pc) {
      working_delta(acc, object)
      working_gamma(acc, object)
    }
  )
}

# Expected transition counts normalised by row; a state that no pair of
# time points visits keeps its row.
transition_mstep <- function(gamma, counts) {
  rs <- rowSums(counts)
  gamma[rs > 0, ] <- counts[rs > 0, , drop = FALSE] / rs[rs > 0]
  gamma
}

# A start: each state stays with a random probability between 0.2 and 0.95
# and leaves to the others alike, so that starts do not all presume the same
# persistence.
random_gamma <- function(m) {
  if (m == 1) return(matrix(1, 1, 1))
  stay <- stats::runif(m, 0.2, 0.95)
  g <- matrix((1 - stay) / (m - 1), m, m)
  diag(g) <- stay
  g
}
