# The semi-Markov hidden chain, fitted as the Markov chain of hsmm_to_hmm():
# initial distribution `delta`, switching matrix `omega` and dwell-length
# probabilities `dwellprob` with a geometric tail beyond `aggsize`. To the
# engine it is an "hsmm" chain given by its structure (the hazards of the
# expanded states), and it hands back the expected moves along the blocks,
# dwell ends and switches. `fixed` (delta, omega, dwellprob; NA = free)
# holds entries at given values.

chain_hsmm <- function(data, aggsize, fixed = NULL) {
  m <- data$m
  fd <- fixed$delta
  fo <- fixed$omega
  fw <- fixed$dwellprob
  # Fixed entries in place: omega's free entries share what is left, and
  # free dwell probabilities shrink if the fixed ones leave them too little.
  fixed_in <- function(par) {
    if (is.null(fixed)) return(par)
    par$delta <- prob_mstep(par$delta, par$delta, fd)
    if (!is.null(fo)) par$omega <- omega_mstep(par$omega, par$omega, fo)
    if (!is.null(fw)) {
      for (i in seq_len(m)) {
        k <- seq_len(aggsize[i])
        p <- put_fixed(par$dwellprob[i, k], fw[i, k])
        free <- is.na(fw[i, k])
        over <- sum(p) - 0.99
        if (over > 0 && any(free) && sum(p[free]) > 0)
          p[free] <- p[free] * max(0, 1 - over / sum(p[free]))
        par$dwellprob[i, k] <- p
      }
    }
    par
  }
  block <- rep(seq_len(m), aggsize)
  list(
    fields = c("delta", "omega", "dwellprob", "aggsize"),
    init_what = "a list with delta, omega, dwellprob, mu and sigma",
    # The sizes travel with the states once reorder() has permuted them.
    native = function(par) {
      hsmm_chain(par$delta, par$omega, par$dwellprob,
                 if (is.null(par$aggsize)) aggsize else par$aggsize)
    },
    rows = list(),
    mstep = function(par, init, trans) {
      delta <- as.vector(rowsum(init, block))
      haz <- dwell_hazards(par$dwellprob, aggsize)
      omega <- par$omega
      for (i in seq_len(m)) {
        r <- which(block == i)
        seen <- trans$exit[r] + trans$stay[r] > 0
        # A dwell length that no dwell reaches keeps its exit probability.
        haz[[i]][seen] <- trans$exit[r][seen] / (trans$exit[r][seen] + trans$stay[r][seen])
        sw <- trans$switch[i, -i]
        if (sum(sw) > 0) omega[i, -i] <- sw / sum(sw)
      }
      if (is.null(fixed))
        return(list(delta = delta / sum(delta), omega = omega,
                    dwellprob = hazards_to_dwell(haz, ncol(par$dwellprob))))
      dw <- par$dwellprob
      for (i in seq_len(m)) {
        r <- which(block == i)
        k <- seq_len(aggsize[i])
        dw[i, k] <- dwell_mstep(dw[i, k], trans$exit[r], trans$stay[r],
                                if (!is.null(fw)) fw[i, k])
      }
      list(delta = prob_mstep(par$delta, delta, fd),
           omega = omega_mstep(par$omega, trans$switch, fo), dwellprob = dw)
    },
    score = function(par, init, trans) score_hsmm(par, aggsize, init, trans),
    start = function() {
      omega <- matrix(1 / (m - 1), m, m)
      diag(omega) <- 0
      fixed_in(list(delta = rep(1 / m, m), omega = omega,
                    dwellprob = hazards_to_dwell(lapply(aggsize, function(n) rep(0.2, n)),
                                                 max(aggsize))))
    },
    df = function() prob_df(fd, m) + omega_df(m, fo) + dwell_df(aggsize, fw),
    reorder = function(par, o) {
      par$delta <- par$delta[o]
      par$omega <- par$omega[o, o, drop = FALSE]
      par$dwellprob <- par$dwellprob[o, , drop = FALSE]
      par$aggsize <- aggsize[o]
      par
    },
    check_init = function(init) {
      fixed_in(check_init_hsmm(init, m, data$d, data$x, aggsize)[c("delta", "omega",
                                                                   "dwellprob")])
    },
    # ---- what the methods of a fit use (`par$aggsize`: the sizes in the
    # order of the fitted states)
    title = function(family) sprintf("%s hidden semi-Markov model", capitalise(family)),
    describe_states = function(object) {
      sprintf(" (aggregate sizes %s)", paste(object$aggsize, collapse = ", "))
    },
    describe = function(object) NULL,
    format = function(par, digits, object) {
      cat("\nSwitching matrix:\n")
      print(named_square(par$omega), digits = digits)
      cat("\nDwell-time probabilities (lengths 1, 2, ...; geometric beyond the last):\n")
      dw <- par$dwellprob
      dimnames(dw) <- list(state_names(m), seq_len(ncol(dw)))
      print(dw, digits = digits)
    },
    sojourn = function(par) {
      list(name = "dwell", label = "mean dwell time",
           value = mean_dwell(par$dwellprob, par$aggsize))
    },
    stationary = function(par) {
      s <- stationary(expand_chain(par, par$aggsize)$gamma)
      if (!is.null(s)) as.vector(rowsum(s, rep(seq_len(m), par$aggsize)))
    },
    forecast = function(par, last, h, extra, object) {
      G <- expand_chain(par, par$aggsize)$gamma
      forecast_by_steps(last, check_horizon(h), function(k) power_by_squaring(G, k),
                        block = rep(seq_len(m), par$aggsize))
    },
    new_args = character(0),
    new_inputs = function(object, extra, T, ntimes) list(aggsize = object$aggsize),
    sim_inputs = function(object, n, extra, nsim, n_x) {
      out <- sim_steps(object, n, nsim, n_x)
      out$inputs <- list(aggsize = object$aggsize)
      out
    },
    params = function(par) params_hsmm(par, par$aggsize),
    working = function(acc, object, pc) {
      working_delta(acc, object)
      working_hsmm(acc, object)
    }
  )
}

# The engine's list for a parameter set: a series starts at the first
# expanded state of state i with probability delta[i]; expanded state r
# leaves its block with probability hazard[r] (then switches through omega),
# or moves on to r + 1 (stays at the last of its block). The hazards are
# those of hsmm_to_hmm(), kept within [0, 1] against rounding.
hsmm_chain <- function(delta, omega, dwellprob, aggsize) {
  haz <- unlist(dwell_hazards(dwellprob, aggsize), use.names = FALSE)
  diag(omega) <- 0
  list(type = "hsmm", delta = as.double(delta), omega = omega,
       size = as.integer(aggsize), hazard = pmin(pmax(haz, 0), 1))
}
