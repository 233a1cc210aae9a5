# The discrete-time hidden chain with covariates on its transitions
# (R/xtrans.R): initial distribution `delta` and the coefficients `beta`.
# To the engine it is an "xtrans" chain: the coefficients on a standardised
# design (a per-row part), from which it forms the matrix of every row; its
# pair statistics are what the compiled M step takes.

chain_xtrans <- function(data, xtrans, fixed = NULL, threads = 1L, row = NULL, sc = NULL) {
  m <- data$m
  origin <- identical(row, "origin")
  # Constant columns are refused when a fit is made (fit_hmm(), whose
  # check hands its scaling on as `sc`); in new data any scale of theirs
  # gives the same matrices.
  if (is.null(sc)) sc <- xtrans_scaling(xtrans)
  sc$scale[!(sc$scale > 0)] <- 1
  X <- xtrans_design(xtrans_rows(xtrans, data$ntimes, row), sc)
  k <- ncol(X)
  fg <- fixed$gamma
  fd <- fixed$delta
  fgn <- if (is.null(fg)) NULL else matrix(as.double(fg), m, m)
  cn <- c("(Intercept)", if (!is.null(colnames(xtrans))) colnames(xtrans) else
    paste0("xtrans", seq_len(ncol(xtrans))))
  label <- function(beta) {
    dimnames(beta) <- list(from = state_names(m), to = state_names(m), coefficient = cn)
    beta
  }
  # The coefficients on the standardised design of the last M step, kept so
  # that the next E step takes them as they were, not through a round trip.
  last <- new.env(parent = emptyenv())
  std_beta <- function(beta) {
    if (!is.null(last$user) && identical(last$user, beta)) return(last$std)
    xtrans_to_std(beta, sc)
  }
  keep_std <- function(a, par, init) {
    beta <- xtrans_from_std(a, sc)
    last$user <- beta
    last$std <- a
    list(delta = prob_mstep(par$delta, init, fd), beta = beta)
  }
  native <- function(par) {
    list(type = "xtrans", delta = as.double(par$delta), beta = std_beta(par$beta), fixed = fgn)
  }
  list(
    fields = c("delta", "beta"),
    init_what = "a list with delta, beta (or gamma), mu and sigma",
    # Only the coefficients travel: the engine forms the matrix of each row
    # from them and the row's design, here or on each cluster worker.
    native = native,
    # The EM loop's E steps leave out the per-row pairs out of each origin
    # (T x m) that only the checked M step takes: the driver makes the E step
    # again with them on the rare iteration that needs it.
    native_em = function(par) c(native(par), list(origin = FALSE)),
    rows = list(X = X),
    trans_per_row = TRUE,
    score = function(par, init, trans) score_xtrans(par, X, sc, fg, init, trans),
    mstep = function(par, init, trans) {
      keep_std(xtrans_mstep_native(std_beta(par$beta), X, trans, fg, threads = threads),
               par, init)
    },
    # A generalised M step: one Newton step from the E step's own terms; the
    # driver falls back on `mstep` when the log-likelihood would fall.
    mstep_fast = function(par, init, trans) {
      if (is.null(trans$info)) return(NULL)
      keep_std(xtrans_newton_native(std_beta(par$beta), trans, fg), par, init)
    },
    start = function() {
      g0 <- random_gamma(m)
      g <- gamma_mstep(g0, g0, fg)
      list(delta = prob_mstep(rep(1 / m, m), rep(1, m), fd), beta = xtrans_beta(g, k, fg))
    },
    df = function() prob_df(fd, m) + xtrans_df(m, k, fg),
    reorder = function(par, o) {
      par$delta <- par$delta[o]
      # Unlabelled coefficients stay so (label_fit() names them at the end):
      # an estimate in its final order is then identical to the run's, and
      # its posterior is not made again.
      b <- par$beta[o, o, , drop = FALSE]
      par$beta <- if (is.null(dimnames(par$beta))) b else label(b)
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
    label = label,
    label_fit = function(fit) {
      fit$beta <- label(fit$beta)
      fit
    },
    # ---- what the methods of a fit use
    title = function(family) {
      sprintf("%s hidden Markov model with transition covariates", capitalise(family))
    },
    describe_states = function(object) "",
    describe = function(object) {
      sprintf("transition covariates: %s (the step t-1 -> t uses row %s)",
              paste(colnames(object$xtrans), collapse = ", "),
              if (origin) "t-1, its origin's" else "t, its destination's")
    },
    format = function(par, digits, object) {
      cat("\nTransition coefficients (eta[i, j] = log P(i -> j) / P(i -> ref)):\n")
      print(beta_table(label(par$beta), fg), digits = digits)
      cat("\nTransition matrix at the covariates' means:\n")
      print(named_square(gamma_at_means(par$beta, object$xtrans, fg)), digits = digits)
    },
    sojourn = function(par) {
      list(name = "dwell", label = "expected dwell time",
           value = 1 / (1 - diag(gamma_at_means(par$beta, xtrans, fg))))
    },
    stationary = function(par) stationary(gamma_at_means(par$beta, xtrans, fg)),
    forecast = function(par, last, h, extra, object) {
      h <- check_horizon(h)
      if (!origin) {
        future <- future_xtrans(object, extra$xtrans, max(h), nrow(last))
      } else {
        # The first step past the end is driven by the last row of its
        # series, step u by row u - 1 of the future covariates.
        ends <- cumsum(object$ntimes)
        later <- if (max(h) > 1) future_xtrans(object, extra$xtrans, max(h) - 1, nrow(last))
        future <- lapply(seq_len(nrow(last)), function(k) {
          rbind(object$xtrans[ends[k], , drop = FALSE], later[[k]])
        })
      }
      forecast_xtrans(par$beta, fg, last, h, future)
    },
    new_args = "xtrans",
    new_inputs = function(object, extra, T, ntimes) {
      if (is.null(extra$xtrans)) qv_stop("xtrans_with_newdata")
      list(xtrans = check_xtrans(extra$xtrans, T, object), transition_row = row)
    },
    sim_inputs = function(object, n, extra, nsim, n_x) {
      X <- if (is.null(extra$xtrans)) object$xtrans[seq_len(object$ntimes[1]), , drop = FALSE] else
        check_xtrans(extra$xtrans, NULL, object)
      if (!is.null(n) && n != nrow(X)) stop_arg("n", sprintf("nrow(xtrans) (%d)", nrow(X)))
      XX <- X[rep(seq_len(nrow(X)), nsim), , drop = FALSE]
      list(n = nrow(X), inputs = list(xtrans = XX, transition_row = row), out = list(xtrans = XX))
    },
    predict = list(gamma = function(object, pc, extra) {
      X <- if (is.null(extra$xtrans)) object$xtrans else check_xtrans(extra$xtrans, NULL, object)
      n <- if (is.null(extra$xtrans)) object$ntimes else nrow(X)
      gamma_slices(pc$par$beta, xtrans_rows(X, n, row), fg)
    }),
    plots = list(transition = function(x, pc, col, gr, ...) {
      plot_transition(x, pc$par$beta, fg, col, gr, ...)
    }),
    params = params_beta,
    working = function(acc, object, pc) {
      working_delta(acc, object)
      working_beta(acc, object)
    }
  )
}

# Under the origin convention the step into row t is driven by row t - 1 of
# xtrans: the rows move down by one within each series (the first row of a
# series, whose step the likelihood never takes, keeps its own).
xtrans_rows <- function(xtrans, ntimes, row) {
  if (!identical(row, "origin")) return(xtrans)
  src <- seq_len(nrow(xtrans)) - 1L
  first <- cumsum(c(1, ntimes))[seq_along(ntimes)]
  src[first] <- first
  xtrans[src, , drop = FALSE]
}
