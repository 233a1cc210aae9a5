# The discrete-time hidden chain with covariates on its transitions
# (R/xtrans.R): initial distribution `delta` and the coefficients `beta`.
# To the engine it is an "indexed" chain with one matrix per row, and its
# pair statistics come back per row.

chain_xtrans <- function(data, xtrans, fixed = NULL) {
  m <- data$m
  X <- cbind(1, xtrans)
  k <- ncol(X)
  fg <- fixed$gamma
  fd <- fixed$delta
  cn <- c("(Intercept)", if (!is.null(colnames(xtrans))) colnames(xtrans) else
    paste0("xtrans", seq_len(ncol(xtrans))))
  label <- function(beta) {
    dimnames(beta) <- list(from = state_names(m), to = state_names(m), coefficient = cn)
    beta
  }
  list(
    fields = c("delta", "beta"),
    init_what = "a list with delta, beta (or gamma), mu and sigma",
    # Only the coefficients travel: the matrices of the rows at hand are
    # formed by xtrans_native(), here or on each cluster worker.
    native = function(par) list(delta = par$delta, beta = par$beta, fixed_gamma = fg),
    rows = list(X = X),
    finish = "xtrans_native",
    trans_per_row = TRUE,
    mstep = function(par, init, trans) {
      list(delta = prob_mstep(par$delta, init, fd), beta = xtrans_mstep(par$beta, X, trans, fg))
    },
    score = function(par, init, trans) score_xtrans(par, X, fg, init, trans),
    start = function() {
      g0 <- random_gamma(m)
      g <- gamma_mstep(g0, g0, fg)
      list(delta = prob_mstep(rep(1 / m, m), rep(1, m), fd), beta = xtrans_beta(g, k, fg))
    },
    df = function() prob_df(fd, m) + xtrans_df(m, k, fg),
    reorder = function(par, o) {
      par$delta <- par$delta[o]
      par$beta <- label(par$beta[o, o, , drop = FALSE])
      par
    },
    check_init = function(init) {
      check_prob(init$delta, "init$delta", m)
      delta <- prob_mstep(as.double(init$delta), as.double(init$delta), fd)
      if (!is.null(init$beta)) {
        b <- init$beta
        if (!is.array(b) || !is_num(b) || !identical(as.integer(dim(b)), c(m, m, k)) ||
            !all(is.finite(b)))
          stop_arg("init$beta", sprintf("a %d x %d x %d numeric array", m, m, k))
        b <- array(as.double(b), c(m, m, k))
        for (i in seq_len(m)) b[i, i, ] <- 0
      } else {
        check_transition(init$gamma, "init$gamma", m)
        b <- xtrans_beta(gamma_mstep(init$gamma, init$gamma, fg), k, fg)
      }
      list(delta = delta, beta = b)
    },
    label = label
  )
}

# The engine's chain for the rows of X (1, xtrans) at hand.
xtrans_native <- function(native, rows) {
  list(type = "indexed", delta = native$delta,
       P = xtrans_probs(native$beta, rows$X, native$fixed_gamma), index = seq_len(nrow(rows$X)))
}
