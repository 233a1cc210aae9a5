# The one EM driver under every fitter. It knows a model only through two
# small lists of functions, an emission family (R/family_*.R) and a hidden
# chain (R/chain_*.R):
#   family$native(par), chain$native(par)  the engine's lists for `par`,
#   family$rows, chain$rows                per-row parts of those lists (cut
#                                          with the data on a cluster), and
#   family$finish, chain$finish            optionally, the name of a function
#                                          that builds the native list from
#                                          the parameters and the rows,
#   family$mstep(stats, par)               new emission fields, or a text
#                                          saying why the run must stop,
#   chain$mstep(par, init, trans)          new chain fields,
#   chain$mstep_fast, chain$native_em      optional: an unchecked M step,
#                                          and a lighter list for the E
#                                          steps of the loop (the checked
#                                          M step then asks for the whole),
#   family$penalty(par)                    optional: the log prior density
#                                          that EM then raises along with
#                                          the log-likelihood,
#   family$score(stats, par) and
#   chain$score(par, init, trans)          optional: the gradient of the
#                                          piece's part of the expected
#                                          complete-data log-likelihood
#                                          in its fields (R/score.R), for
#                                          the standard errors,
# and, for the prologue and epilogue, start(), df(), order()/reorder() and
# label(). An M step that returns `held` (one flag per state) marks the
# run as held by the guard when any flag is set. A parameter set `par` is
# one flat list holding both pieces' fields (delta, gamma, mu, sigma, coef,
# ...).

# Settings of the driver; fitters pass what the user gave.
em_control <- function(tol = 1e-8, maxit = 1000, verbose = FALSE, threads = 1L, cl = NULL,
                       short = 10L, keep = 3L, kick = 0.25, narrow = 0.5,
                       rounds = 3L) {
  list(tol = tol, maxit = maxit, verbose = verbose, threads = as.integer(threads), cl = cl,
       short = as.integer(short), keep = as.integer(keep), kick = kick, narrow = narrow,
       rounds = as.integer(rounds))
}

# Runs EM from every start (a list of list(par =, kind =)). With more starts
# than `keep`, every start first makes `short` iterations; then, by
# successive cuts, the better third of the runs still going makes twice as
# many iterations in all, and so on until `keep` are left, which go on to
# convergence. A run that rises fast at first but settles low is dropped
# at a later rung, not carried to the end. Then, when both pieces can
# jitter a parameter set, n / 4 kicks from the best optimum so far, and
# narrowing and shifted starts when the pieces have them, are cut alike
# down to one, in rounds (see below). Returns the best run, its posterior
# (one extra E step at the estimate) and the table of starts.
# `arrange(par)` puts the estimate's states in their final order first, so
# that the posterior comes out in that order without a copy of it.
em_fit <- function(data, family, chain, starts, control, arrange = identity) {
  estep <- em_estep(data, family, chain, control)
  on.exit(estep$close(), add = TRUE)
  n <- length(starts)
  runs <- lapply(starts, function(s) list(par = s$par, trace = numeric(0), res = NULL,
                                          status = "not run", converged = FALSE))
  two_phase <- n > control$keep && control$short < control$maxit
  nk <- if (two_phase && !is.null(family$jitter) && !is.null(chain$jitter)) n %/% 4L else 0L
  tick <- progress_ticker(n + if (two_phase) control$keep else 0L)
  # Of the runs that reached the iteration limit with their posterior, only
  # the best so far keeps it: one posterior held at most.
  held <- 0L
  advance <- function(s, limit, count = TRUE) {
    if (control$verbose && n > 1L) cat(sprintf("start %d\n", s))
    runs[[s]] <<- em_run(runs[[s]], estep, family, chain, limit, control)
    if (!is.null(runs[[s]]$res$posterior) && length(runs[[s]]$trace) >= control$maxit &&
        held != s) {
      if (held > 0L && !isTRUE(last(runs[[s]]$trace) > last(runs[[held]]$trace))) {
        runs[[s]]$res$posterior <<- NULL
      } else {
        if (held > 0L) runs[[held]]$res$posterior <<- NULL
        held <<- s
      }
    }
    if (count) tick()
  }
  going <- function() which(vapply(runs, function(r) r$status == "running", logical(1)))
  # Successive halving of the runs `go_on`, which have made `limit`
  # iterations, down to `keep`, which run to convergence: at every rung the
  # better third goes on to twice the iterations.
  halve <- function(go_on, limit, keep, count = TRUE) {
    while (length(go_on) > keep && 2 * limit < control$maxit) {
      ll <- vapply(runs[go_on], function(r) last(r$trace), numeric(1))
      go_on <- go_on[utils::head(order(ll, decreasing = TRUE),
                                 max(keep, ceiling(length(go_on) / 3)))]
      limit <- 2 * limit
      for (s in go_on) advance(s, limit, count = FALSE)
      go_on <- intersect(go_on, going())
    }
    ll <- vapply(runs[go_on], function(r) last(r$trace), numeric(1))
    go_on <- go_on[utils::head(order(ll, decreasing = TRUE), keep)]
    for (s in go_on) advance(s, control$maxit, count)
  }
  if (two_phase) {
    for (s in seq_len(n)) advance(s, control$short)
    halve(going(), control$short, control$keep)
    # Kicks from the best optimum so far, in rounds while a round finds a
    # better one: (1) its parameters jittered, as many new starts as a
    # quarter of the random ones; then, once per new optimum, (2) its
    # shortest-lived state made narrower (when the family can) and (3) with
    # several series, every series started in one state at a time. Nearby
    # optima that random starts rarely reach lie a kick away; a short-lived
    # wide state that shares its rows with its neighbours settles on a
    # better split from a narrower copy; EM moves the initial distribution
    # of a few series only slowly. A round that finds nothing is made once
    # more with kicks twice as large. Each batch makes the short run, then
    # is cut down to one.
    best_par <- function() {
      done <- which(vapply(runs, function(r) r$converged, logical(1)))
      if (!length(done)) return(NULL)
      obj <- vapply(runs[done], function(r) last(r$trace), numeric(1))
      list(par = runs[[done[which.max(obj)]]]$par, obj = max(obj))
    }
    batch <- function(pars, kind) {
      if (!length(pars)) return(invisible())
      first <- length(runs)
      new <- lapply(pars, function(par) list(par = par, kind = kind))
      starts <<- c(starts, new)
      runs <<- c(runs, lapply(new, function(s) list(par = s$par, trace = numeric(0), res = NULL,
                                                     status = "not run", converged = FALSE)))
      for (s in first + seq_along(new)) advance(s, control$short, count = FALSE)
      halve(intersect(first + seq_along(new), going()), control$short, 1L, FALSE)
    }
    shifts <- function(par) {
      if (is.null(chain$shift) || length(data$ntimes) < 2L) return(list())
      lapply(chain$shift(par), function(ch) {
        par[names(ch)] <- ch
        par
      })
    }
    narrowed <- function(par) {
      if (is.null(family$narrow)) return(list())
      nar <- family$narrow(par, control$narrow)
      g <- par$gamma
      if (is.matrix(g) && nrow(g) == length(nar)) nar <- nar[which.min(diag(g))]
      nar
    }
    # A gain within the tolerance of convergence is the same optimum.
    same <- function(a, b) a - b <= 1e-6 * abs(b)
    from <- best_par()
    last_narrowed <- NA_real_
    done <- vapply(runs, function(r) if (r$converged) last(r$trace) else NA_real_, numeric(1))
    done <- sort(done, decreasing = TRUE)
    agree <- length(done) >= control$keep && done[1] - done[control$keep] < 0.01
    # When the runs kept agree, the screen has found no rival optimum: only
    # the narrowing and the shifts from it, and kicks only if they find a
    # better one.
    kicks <- nk
    if (nk > 0L && agree) {
      last_narrowed <- from$obj
      batch(narrowed(from$par), "narrow")
      batch(shifts(from$par), "shift")
      now <- best_par()
      if (same(now$obj, from$obj)) kicks <- 0L else from <- now
    }
    round <- 0L
    amount <- control$kick
    while (kicks > 0L && !is.null(from) && round < control$rounds) {
      round <- round + 1L
      batch(lapply(seq_len(nk), function(i) {
        par <- family$jitter(from$par, amount)
        ch <- chain$jitter(from$par, amount)
        par[names(ch)] <- ch
        par
      }), "kick")
      now <- best_par()
      if (is.na(last_narrowed) || !same(now$obj, last_narrowed)) {
        last_narrowed <- now$obj
        batch(narrowed(now$par), "narrow")
        batch(shifts(now$par), "shift")
        now <- best_par()
      }
      if (same(now$obj, from$obj)) {
        if (amount > control$kick) break
        amount <- 2 * control$kick
        next
      }
      from <- now
      amount <- control$kick
    }
    for (s in going()) runs[[s]]$status <- "short run only"
  } else {
    for (s in seq_len(n)) advance(s, control$maxit)
  }
  for (s in seq_along(runs))
    if (runs[[s]]$status == "running") runs[[s]]$status <- "iteration limit"

  table <- starts_table(runs, starts, !is.null(family$penalty))
  ll <- table$loglik
  if (all(is.na(ll)))
    qv_stop("em_all_failed", paste(unique(table$status), collapse = "; "))
  crit <- if (is.null(table$logpost)) ll else table$logpost
  best <- runs[[which.max(crit)]]
  if (!best$converged) qv_warn("em_not_converged", control$maxit, control$tol)
  par <- arrange(best$par)
  # A run that stopped at the iteration limit has its posterior already,
  # good as it is when the states keep their order.
  post <- best$res$posterior
  if (is.null(post) || !identical(par, best$par)) post <- estep$run(par, posterior = TRUE)$posterior
  list(par = par, loglik = best$loglik, trace = best$trace,
       iterations = length(best$trace), converged = best$converged, starts = table,
       posterior = post)
}

# Iterates one run until it converges, breaks down or has made `limit`
# iterations in all. The run keeps its last E-step result, so a short run
# can go on where it stopped; `par` is always the parameter set at which the
# last log-likelihood was computed.
em_run <- function(run, estep, family, chain, limit, control) {
  if (run$status %in% c("converged", "abandoned")) return(run)
  tol <- control$tol
  # A family written in R (or of blocks) takes the posterior weights for its
  # M step.
  weights <- !is.null(family$weights) && !isFALSE(family$weights)
  # Under a prior the trace holds the log-posterior, which EM raises.
  objective <- function(ll, par) if (is.null(family$penalty)) ll else ll + family$penalty(par)
  while (length(run$trace) < limit) {
    clock <- proc.time()[[3]]
    par <- run$par
    fast <- FALSE
    if (!is.null(run$res)) {
      par <- em_mstep(par, run$res, family, chain, fast = TRUE)
      if (is.character(par)) return(abandon(run, par, control$verbose))
      fast <- isTRUE(attr(par, "fast"))
      attr(par, "fast") <- NULL
    }
    # The last iteration a run may make keeps the weights for the fit.
    want_post <- weights || length(run$trace) + 1L >= control$maxit
    res <- estep$run(par, posterior = want_post)
    ll <- res$loglik
    prev <- last(run$trace)
    # A chain's unchecked M step is kept only when the objective does not
    # fall; otherwise the iteration is made again with its checked M step.
    if (fast && !isTRUE(objective(ll, par) >= prev)) {
      # After a light E step the checked M step has it made again whole,
      # at the same parameters (the same numbers, and what it left out).
      last_res <- if (isTRUE(estep$light)) {
        estep$run(run$par, posterior = weights, full = TRUE)
      } else {
        run$res
      }
      par <- em_mstep(run$par, last_res, family, chain)
      if (is.character(par)) return(abandon(run, par, control$verbose))
      res <- estep$run(par, posterior = want_post)
      ll <- res$loglik
    }
    if (!is.finite(ll)) return(abandon(run, qv_text$em_zero_density, control$verbose))
    obj <- objective(ll, par)
    run$par <- par
    run$res <- res
    run$loglik <- ll
    if (isTRUE(any(par$held))) run$guarded <- TRUE
    run$trace <- c(run$trace, obj)
    if (control$verbose)
      cat(sprintf("  iteration %4d  %s %.8f  change %11s  %.3f s\n",
                  length(run$trace), if (is.null(family$penalty)) "log-likelihood" else
                    "log-posterior", obj, if (is.na(prev)) "" else sprintf("%.4e", obj - prev),
                  proc.time()[[3]] - clock))
    if (!is.na(prev) && obj - prev <= tol * abs(prev)) {
      run$status <- "converged"
      run$converged <- TRUE
      return(run)
    }
  }
  run$status <- "running"
  run
}

last <- function(v) if (length(v)) v[length(v)] else NA_real_

# With `fast`, a chain's unchecked M step (chain$mstep_fast, which may
# return NULL to decline) is taken where it has one; the result then says so
# in its attribute "fast". A family that needs both the statistics and the
# weights (blocks, some with an M step on the weights) takes the whole
# E-step result.
em_mstep <- function(par, res, family, chain, fast = FALSE) {
  em <- family$mstep(if (identical(family$weights, "both")) res else
    if (isTRUE(family$weights)) res$posterior else res$stats, par)
  if (is.character(em)) return(em)
  par[names(em)] <- em
  ch <- if (fast && !is.null(chain$mstep_fast)) chain$mstep_fast(par, res$init, res$trans)
  if (is.null(ch)) {
    ch <- chain$mstep(par, res$init, res$trans)
  } else {
    attr(par, "fast") <- TRUE
  }
  par[names(ch)] <- ch
  par
}

abandon <- function(run, status, verbose) {
  if (verbose) cat("  abandoned:", status, "\n")
  run$status <- status
  run$abandoned <- TRUE
  run$converged <- FALSE
  run$res <- NULL
  run
}

# One row per start. Runs that converged are numbered by the optimum they
# reached (1 = best): log-likelihoods (log-posteriors under a prior) closer
# than about 1e-7 relative count as one optimum. Under a prior the table
# also has the log-posterior and whether the guard held a state of the run.
starts_table <- function(runs, starts, penalised = FALSE) {
  failed <- vapply(runs, function(r) isTRUE(r$abandoned), logical(1))
  obj <- vapply(runs, function(r) last(r$trace), numeric(1))
  ll <- vapply(runs, function(r) if (is.null(r$loglik)) NA_real_ else r$loglik, numeric(1))
  ll[failed] <- NA_real_
  obj[failed] <- NA_real_
  conv <- vapply(runs, function(r) r$converged, logical(1))
  table <- data.frame(
    start = seq_along(runs),
    init = vapply(starts, function(s) s$kind, character(1)),
    loglik = ll,
    iterations = vapply(runs, function(r) length(r$trace), numeric(1)),
    converged = conv,
    status = vapply(runs, function(r) r$status, character(1)),
    optimum = optimum_ids(ifelse(conv, obj, NA_real_)),
    stringsAsFactors = FALSE)
  if (penalised) {
    table$logpost <- obj
    table$guarded <- vapply(runs, function(r) isTRUE(r$guarded), logical(1))
  }
  table
}

optimum_ids <- function(ll) {
  id <- rep(NA_integer_, length(ll))
  ok <- which(!is.na(ll))
  if (!length(ok)) return(id)
  o <- ok[order(ll[ok], decreasing = TRUE)]
  gap <- -diff(ll[o]) > 1e-7 * abs(ll[o[-1]]) + 1e-6
  id[o] <- cumsum(c(TRUE, gap))
  id
}

# Number of distinct optima in a starts table, for print() and summary().
n_optima <- function(starts) {
  if (is.null(starts$optimum) || all(is.na(starts$optimum))) 0L else
    max(starts$optimum, na.rm = TRUE)
}

# The E step as the driver sees it: on the whole data in this process, or
# on the shards of a cluster.
em_estep <- function(data, family, chain, control) {
  if (!is.null(control$cl)) return(cluster_estep(data, family, chain, control))
  ws <- engine_workspace()
  # A chain may give the EM loop a lighter list (chain$native_em), whose
  # statistics leave out what only its checked M step takes; `full` asks
  # for the whole.
  light <- !is.null(chain$native_em)
  list(run = function(par, posterior = FALSE, full = FALSE) {
         ch <- if (light && !full) chain$native_em(par) else chain$native(par)
         engine_estep(data$y, data$x, data$ntimes,
                      complete_native(family$native(par), family$rows, family$finish),
                      complete_native(ch, chain$rows, chain$finish),
                      posterior, control$threads, ws)
       },
       light = light,
       close = function() engine_workspace_free(ws))
}

# A piece's native list for the rows at hand: its per-row parts go in by
# name (a NULL stays as an element). A piece whose native list must be built
# from per-row data (say one transition matrix per row from covariates)
# names a function of this package in `finish`, called as
# finish(native, rows) here and on every cluster worker for its shard, so
# that only the parameters ever travel.
complete_native <- function(native, rows, finish = NULL) {
  if (!is.null(finish)) return(get(finish, envir = topenv(), mode = "function")(native, rows))
  if (length(rows)) native[names(rows)] <- rows
  native
}

# Calls tick() once per start done: a progressr progressor when progressr
# is installed (the user's handlers decide what shows, also across cluster
# workers), a text bar in interactive sessions otherwise.
progress_ticker <- function(steps, envir = parent.frame()) {
  if (steps < 2L) return(function() invisible())
  if (requireNamespace("progressr", quietly = TRUE))
    return(progressr::progressor(steps = steps, envir = envir))
  if (!interactive()) return(function() invisible())
  bar <- utils::txtProgressBar(max = steps, style = 3)
  done <- 0L
  function() {
    done <<- done + 1L
    utils::setTxtProgressBar(bar, done)
    if (done == steps) close(bar)
  }
}
