# What inference on a fit needs: its parameters as a named vector and an
# unconstrained (working) parameterisation with its map back to the
# parameters, each assembled from the parts that the model's chain and
# family contribute (their hooks params() and working()).

# Log-likelihood of the pieces' data at `par`, by the fast forward pass.
pieces_loglik <- function(pc, par, threads = 1L) {
  fast_forward(pc$family$logdens(par, threads = threads), native_chain(pc, par),
               pc$data$ntimes, threads)$loglik
}

# ---- the parameters as a named vector ---------------------------------------

# The parameters of a fit (or of a `par` list of the same model) as one named
# vector: delta[j]; gamma[i,j] or Q[i,j], or omega[i,j] (i != j) and
# dwellprob[j,k] (k up to the aggregate size), or beta[i,j,k] (transition
# covariates, indexed as the fit's array); then the family's: for the
# normal family mu[j,k]; sigma[j,k,l] (k <= l); coef[j,k,l] (state j,
# component k, covariate l).
pieces_params <- function(pc, par = pc$par) c(pc$chain$params(par), pc$family$params(par))

# Natural parameters of a fit, named as in pieces_params().
fit_params <- function(object) pieces_params(model_pieces(object))

# Square matrices row by row.
square_names <- function(s, m) {
  outer(seq_len(m), seq_len(m), function(i, j) sprintf("%s[%d,%d]", s, i, j))
}

named_vec <- function(v, nm) setNames(as.double(v), nm)

params_delta <- function(par) {
  named_vec(par$delta, sprintf("delta[%d]", seq_along(par$delta)))
}

params_gamma <- function(par) {
  m <- length(par$delta)
  c(params_delta(par), named_vec(t(par$gamma), t(square_names("gamma", m))))
}

params_rates <- function(par) {
  m <- length(par$delta)
  c(params_delta(par), named_vec(t(par$Q), t(square_names("Q", m))))
}

params_beta <- function(par) {
  # Origin i outermost, then destination j, then coefficient k (1 the
  # intercept, 1 + l column l of xtrans): the moves' coefficients together.
  b <- par$beta
  m <- dim(b)[1]
  k <- dim(b)[3]
  idx <- expand.grid(k = seq_len(k), j = seq_len(m), i = seq_len(m))
  c(params_delta(par), named_vec(b[cbind(idx$i, idx$j, idx$k)],
                                 sprintf("beta[%d,%d,%d]", idx$i, idx$j, idx$k)))
}

params_hsmm <- function(par, aggsize) {
  m <- length(par$delta)
  off <- t(row(par$omega) != col(par$omega))
  dw <- par$dwellprob
  keep <- col(dw) <= aggsize[row(dw)]
  nm <- outer(seq_len(m), seq_len(ncol(dw)), function(j, k) sprintf("dwellprob[%d,%d]", j, k))
  c(params_delta(par), named_vec(t(par$omega)[off], t(square_names("omega", m))[off]),
    named_vec(t(dw)[t(keep)], t(nm)[t(keep)]))
}

params_mvn <- function(par) {
  m <- length(par$mu)
  out <- list()
  add <- function(v, nm) out[[length(out) + 1L]] <<- named_vec(v, nm)
  d <- length(par$mu[[1]])
  for (j in seq_len(m)) add(par$mu[[j]], sprintf("mu[%d,%d]", j, seq_len(d)))
  up <- which(upper.tri(diag(d), diag = TRUE), arr.ind = TRUE)
  up <- up[order(up[, 1], up[, 2]), , drop = FALSE]
  for (j in seq_len(m))
    add(par$sigma[[j]][up], sprintf("sigma[%d,%d,%d]", j, up[, 1], up[, 2]))
  if (!is.null(par$coef)) {
    for (j in seq_len(m)) {
      cf <- par$coef[[j]]
      nm <- outer(seq_len(nrow(cf)), seq_len(ncol(cf)),
                  function(k, l) sprintf("coef[%d,%d,%d]", j, k, l))
      add(t(cf), t(nm))
    }
  }
  unlist(out)
}

# ---- the working parameterisation --------------------------------------------

# Probabilities below this count as on the boundary of their simplex: they
# are held where they are and get no standard error.
boundary_prob <- 1e-8

# The unconstrained parameterisation of a fit:
#   probability vectors (delta, rows of gamma, off-diagonal rows of omega,
#     dwell-length probabilities with the mass beyond the last length)
#     by multinomial logits against their largest free entry;
#   rates by their logs (the free rates of a row with a fixed total as a
#     probability vector scaled by what the fixed rates leave);
#   covariances by their Cholesky factor with a log diagonal (a covariance
#     with fixed entries: its free entries as they are), or by the fit's
#     structure (see below);
#   means, coefficients and transition-covariate coefficients as they are.
# Entries that `fixed` holds, structural zeros and probabilities on the
# boundary stay at their values. Returns theta (with a typical scale `step`
# and the state each emission entry belongs to, 0 for the chain),
# to_par(theta), and `held`, the names of the natural parameters without
# standard errors with the reason.
working_map <- function(object, pc = model_pieces(object)) {
  acc <- working_acc(pc$par, object$fixed)
  pc$chain$working(acc, object, pc)
  pc$family$working(acc, object, pc)
  acc$finish(object, pc)
}

# The blocks of a working parameterisation as the pieces add them, and the
# names of the parameters they hold with the reason.
working_acc <- function(par0, fixed) {
  blocks <- list()
  held <- character(0)
  add_block <- function(b) blocks[[length(blocks) + 1L]] <<- b
  is_fixed <- function(field, default) {
    f <- fixed[[field]]
    if (is.null(f)) return(default)
    if (is.list(f)) return(lapply(f, function(v) !is.na(v)))
    !is.na(f)
  }
  hold <- function(nm, why) held[nm] <<- why

  # A probability vector: entries at `pos` of field `field` (with the
  # remainder 1 - sum when `remainder`), `fx` the fixed ones.
  simplex <- function(field, pos, names, fx, remainder = FALSE) {
    p <- par0[[field]][pos]
    full <- if (remainder) c(p, max(0, 1 - sum(p))) else p
    nfull <- if (remainder) c(names, NA) else names
    fxf <- if (remainder) c(fx, FALSE) else fx
    bound <- !fxf & full < boundary_prob
    free <- !fxf & !bound
    for (k in which(fxf & !is.na(nfull))) hold(nfull[k], "fixed")
    for (k in which(bound & !is.na(nfull))) hold(nfull[k], "on the boundary")
    if (sum(free) < 2L) {
      # A single free entry is whatever the held ones leave.
      why <- if (any(bound)) "on the boundary" else if (any(fxf)) "fixed" else
        "determined by the model"
      for (k in which(free & !is.na(nfull))) hold(nfull[k], why)
      return(invisible())
    }
    ref <- which(free)[which.max(full[free])]
    others <- setdiff(which(free), ref)
    mass <- sum(full[free])
    add_block(list(
      theta = log(full[others] / full[ref]), step = rep(1, length(others)), state = 0L,
      set = function(par, th) {
        w <- numeric(length(full))
        w[others] <- th
        w[ref] <- 0
        e <- exp(w[free] - max(w[free]))
        val <- full
        val[free] <- mass * e / sum(e)
        par[[field]][pos] <- val[seq_along(pos)]
        par
      },
      grad = function(g, par) {
        score_simplex(g[[field]][pos], par[[field]][pos], free, others, mass, remainder)
      }))
  }

  finish <- function(object, pc) {
    len <- vapply(blocks, function(b) length(b$theta), integer(1))
    ends <- cumsum(len)
    starts <- ends - len + 1L
    theta <- unlist(lapply(blocks, `[[`, "theta"))
    to_par <- function(th) {
      par <- par0
      for (b in seq_along(blocks))
        par <- blocks[[b]]$set(par, th[starts[b]:ends[b]])
      par
    }
    # The score in the working parameters from the natural one `g` (see
    # R/score.R) at par = to_par(theta), for the parameters `use` (NA for
    # the others).
    grad <- function(g, par, use = rep(TRUE, length(theta))) {
      out <- rep(NA_real_, length(theta))
      for (b in which(vapply(seq_along(blocks), function(b) any(use[starts[b]:ends[b]]),
                             logical(1))))
        out[starts[b]:ends[b]] <- blocks[[b]]$grad(g, par)
      out
    }
    list(theta = theta, step = unlist(lapply(blocks, `[[`, "step")),
         state = rep(vapply(blocks, `[[`, integer(1), "state"), len),
         to_par = to_par, grad = grad, held = held, par = par0, m = object$m,
         params = function(par) pieces_params(pc, par))
  }
  list(par0 = par0, add_block = add_block, hold = hold, is_fixed = is_fixed,
       simplex = simplex, finish = finish, parts = function() list(blocks = blocks, held = held))
}

working_delta <- function(acc, object, pc = NULL) {
  m <- object$m
  hold <- acc$hold
  is_fixed <- acc$is_fixed
  simplex <- acc$simplex
  # Initial distribution. With a single series its estimate is a vertex of
  # the simplex, which EM only approaches: it is on the boundary as a whole.
  fx <- is_fixed("delta", rep(FALSE, m))
  if (length(object$ntimes) == 1L) {
    for (k in which(!fx)) hold(sprintf("delta[%d]", k), "on the boundary (one series)")
    for (k in which(fx)) hold(sprintf("delta[%d]", k), "fixed")
  } else {
    simplex("delta", seq_len(m), sprintf("delta[%d]", seq_len(m)), fx)
  }

}

working_gamma <- function(acc, object, pc = NULL) {
  par0 <- acc$par0
  m <- object$m
  is_fixed <- acc$is_fixed
  simplex <- acc$simplex
  if (!is.null(par0$gamma)) {
    fx <- is_fixed("gamma", matrix(FALSE, m, m))
    for (i in seq_len(m)) {
      pos <- cbind(i, seq_len(m))
      simplex("gamma", (pos[, 2] - 1L) * m + i, sprintf("gamma[%d,%d]", i, seq_len(m)),
              fx[pos])
    }
  }
}

working_rates <- function(acc, object, pc = NULL) {
  par0 <- acc$par0
  m <- object$m
  hold <- acc$hold
  add_block <- acc$add_block
  is_fixed <- acc$is_fixed
  simplex <- acc$simplex
  if (!is.null(par0$Q)) {
    fx <- is_fixed("Q", matrix(FALSE, m, m))
    for (i in seq_len(m)) {
      js <- setdiff(seq_len(m), i)
      if (fx[i, i]) {
        # A fixed total: the free rates share what the fixed ones leave, a
        # simplex scaled by that remainder.
        hold(sprintf("Q[%d,%d]", i, i), "fixed")
        simplex("Q", (js - 1L) * m + i, sprintf("Q[%d,%d]", i, js), fx[cbind(i, js)])
        next
      }
      for (j in js) {
        nm <- sprintf("Q[%d,%d]", i, j)
        q <- par0$Q[i, j]
        if (fx[i, j] || q <= 0) {
          hold(nm, if (fx[i, j]) "fixed" else "on the boundary")
          next
        }
        add_block(local({
          ii <- i
          jj <- j
          list(theta = log(q), step = 1, state = 0L, set = function(par, th) {
            par$Q[ii, jj] <- exp(th)
            par$Q[ii, ii] <- 0
            par$Q[ii, ii] <- -sum(par$Q[ii, ])
            par
          }, grad = function(g, par) par$Q[ii, jj] * (g$Q[ii, jj] - g$Q[ii, ii]))
        }))
      }
    }
  }
}

working_beta <- function(acc, object, pc = NULL) {
  par0 <- acc$par0
  m <- object$m
  fixed <- object$fixed
  hold <- acc$hold
  add_block <- acc$add_block
  if (!is.null(par0$beta)) {
    # Transition covariates: the coefficients of every free move but the
    # reference of its row (eta = 0), as they are; intercepts on a unit
    # scale, slopes on that of their covariate.
    b0 <- par0$beta
    k <- dim(b0)[3]
    X <- cbind(1, object$xtrans)
    sc <- c(1, 1 / sqrt(pmax(col_var(X[, -1L, drop = FALSE]), 1e-300)))
    for (i in seq_len(m)) {
      fr <- xtrans_free(fixed$gamma, i, m)
      ref <- xtrans_ref(fr)
      for (j in seq_len(m)) {
        nm <- sprintf("beta[%d,%d,%d]", i, j, seq_len(k))
        if (!fr$u[j]) {
          for (v in nm) hold(v, "fixed")
          next
        }
        if (j == ref) {
          for (v in nm) hold(v, "the reference move of its row (zero)")
          next
        }
        add_block(local({
          ii <- i
          jj <- j
          list(theta = b0[ii, jj, ], step = sc, state = 0L, set = function(par, th) {
            par$beta[ii, jj, ] <- th
            par
          }, grad = function(g, par) g$beta[ii, jj, ])
        }))
      }
    }
  }
}

working_hsmm <- function(acc, object, pc = NULL) {
  par0 <- acc$par0
  m <- object$m
  is_fixed <- acc$is_fixed
  simplex <- acc$simplex
  if (!is.null(par0$omega)) {
    fx <- is_fixed("omega", matrix(FALSE, m, m))
    for (i in seq_len(m)) {
      js <- setdiff(seq_len(m), i)
      simplex("omega", (js - 1L) * m + i, sprintf("omega[%d,%d]", i, js), fx[cbind(i, js)])
    }
  }
  if (!is.null(par0$dwellprob)) {
    dw <- par0$dwellprob
    fx <- is_fixed("dwellprob", matrix(FALSE, nrow(dw), ncol(dw)))
    for (j in seq_len(m)) {
      ks <- seq_len(object$aggsize[j])
      simplex("dwellprob", (ks - 1L) * m + j, sprintf("dwellprob[%d,%d]", j, ks),
              fx[cbind(j, ks)], remainder = TRUE)
    }
  }

}

working_mvn <- function(acc, object, pc = NULL) {
  par0 <- acc$par0
  m <- object$m
  hold <- acc$hold
  add_block <- acc$add_block
  is_fixed <- acc$is_fixed
  d <- length(par0$mu[[1]])
  # Covariance structures other than "full": a diagonal covariance by its
  # log variances, a spherical one by its log variance, tied covariances by
  # one log-Cholesky factor shared by all states (state -1: every state's
  # densities change). Off-diagonal entries of the first two are held at 0.
  # Fixed entries are held: a fixed variance of a spherical covariance holds
  # it whole, and the free entries of a tied covariance with fixed ones are
  # shared entries on their own scale.
  structure <- if (is.null(object$covariance)) "full" else object$covariance
  covariance_structure <- function(j, fs) {
    S <- par0$sigma[[j]]
    offdiag <- sprintf("sigma[%d,%d,%d]", j, up[up[, 1] < up[, 2], 1], up[up[, 1] < up[, 2], 2])
    if (structure %in% c("diagonal", "spherical"))
      for (nm in offdiag) hold(nm, "zero by the covariance structure")
    vnames <- sprintf("sigma[%d,%d,%d]", j, seq_len(d), seq_len(d))
    if (structure == "diagonal") {
      fd <- diag(fs)
      for (nm in vnames[fd]) hold(nm, "fixed")
      if (!all(fd)) add_block(local({
        jj <- j
        fr <- which(!fd)
        list(theta = log(diag(S)[fr]), step = rep(1, length(fr)), state = jj,
             set = function(par, th) {
               v <- diag(par$sigma[[jj]])
               v[fr] <- exp(th)
               par$sigma[[jj]] <- diag(v, d)
               par
             },
             grad = function(g, par) diag(g$sigma[[jj]])[fr] * diag(par$sigma[[jj]])[fr])
      }))
    } else if (structure == "spherical") {
      if (any(diag(fs))) {
        for (nm in vnames) hold(nm, "fixed")
      } else {
        add_block(local({
          jj <- j
          list(theta = log(S[1, 1]), step = 1, state = jj,
               set = function(par, th) {
                 par$sigma[[jj]] <- diag(exp(th), d)
                 par
               },
               grad = function(g, par) sum(diag(g$sigma[[jj]])) * par$sigma[[jj]][1, 1])
        }))
      }
    } else if (structure == "tied" && any(fs)) {
      for (r in seq_len(nrow(up))) {
        kk <- up[r, 1]
        ll <- up[r, 2]
        if (fs[kk, ll]) {
          hold(sprintf("sigma[%d,%d,%d]", j, kk, ll), "fixed")
        } else if (j == 1L) {
          sj <- sqrt(diag(S))
          add_block(local({
            k0 <- kk
            l0 <- ll
            list(theta = S[k0, l0], step = sj[k0] * sj[l0], state = -1L,
                 set = function(par, th) {
                   for (jj in seq_len(m)) {
                     par$sigma[[jj]][k0, l0] <- th
                     par$sigma[[jj]][l0, k0] <- th
                   }
                   par
                 }, grad = function(g, par) score_entry(g$sigma, k0, l0))
          }))
        }
      }
    } else if (structure == "tied" && j == 1L) {
      add_block(local({
        L <- t(chol(S))
        low <- which(lower.tri(L), arr.ind = TRUE)
        sd1 <- sqrt(diag(S))
        list(theta = c(log(diag(L)), L[low]), step = c(rep(1, d), sd1[low[, 1]]),
             state = -1L, set = function(par, th) {
               Lt <- diag(exp(th[seq_len(d)]), d)
               Lt[low] <- th[-seq_len(d)]
               par$sigma <- rep(list(tcrossprod(Lt)), m)
               par
             }, grad = function(g, par) score_cholesky(g$sigma, par$sigma[[1]], low))
      }))
    }
  }
  fmu <- is_fixed("mu", rep(list(rep(FALSE, d)), m))
  fsig <- is_fixed("sigma", rep(list(matrix(FALSE, d, d)), m))
  fcoef <- if (!is.null(par0$coef)) is_fixed("coef", lapply(par0$coef, function(cf)
    matrix(FALSE, nrow(cf), ncol(cf))))
  sd_x <- if (!is.null(object$x)) sqrt(pmax(col_var(object$x), 1e-300))
  for (j in seq_len(m)) {
    sj <- sqrt(diag(par0$sigma[[j]]))
    for (k in seq_len(d)) {
      nm <- sprintf("mu[%d,%d]", j, k)
      if (fmu[[j]][k]) {
        hold(nm, "fixed")
        next
      }
      add_block(local({
        jj <- j
        kk <- k
        list(theta = par0$mu[[jj]][kk], step = sj[kk], state = jj,
             set = function(par, th) {
               par$mu[[jj]][kk] <- th
               par
             }, grad = function(g, par) g$mu[[jj]][kk])
      }))
    }
    if (!is.null(par0$coef)) {
      cf <- par0$coef[[j]]
      for (k in seq_len(nrow(cf))) for (l in seq_len(ncol(cf))) {
        nm <- sprintf("coef[%d,%d,%d]", j, k, l)
        if (fcoef[[j]][k, l]) {
          hold(nm, "fixed")
          next
        }
        add_block(local({
          jj <- j
          kk <- k
          ll <- l
          list(theta = cf[kk, ll], step = sj[kk] / sd_x[ll], state = jj,
               set = function(par, th) {
                 par$coef[[jj]][kk, ll] <- th
                 par
               }, grad = function(g, par) g$coef[[jj]][kk, ll])
        }))
      }
    }
    S <- par0$sigma[[j]]
    fs <- fsig[[j]] | t(fsig[[j]])
    up <- which(upper.tri(S, diag = TRUE), arr.ind = TRUE)
    up <- up[order(up[, 1], up[, 2]), , drop = FALSE]
    if (structure != "full") {
      covariance_structure(j, fs)
    } else if (!any(fs)) {
      add_block(local({
        jj <- j
        L <- t(chol(S))
        low <- which(lower.tri(L), arr.ind = TRUE)
        list(theta = c(log(diag(L)), L[low]), step = c(rep(1, d), sj[low[, 1]]), state = jj,
             set = function(par, th) {
               Lt <- diag(exp(th[seq_len(d)]), d)
               Lt[low] <- th[-seq_len(d)]
               par$sigma[[jj]] <- tcrossprod(Lt)
               par
             }, grad = function(g, par) score_cholesky(g$sigma[[jj]], par$sigma[[jj]], low))
      }))
    } else {
      # Free entries of a covariance with fixed ones, on their own scale.
      for (r in seq_len(nrow(up))) {
        k <- up[r, 1]
        l <- up[r, 2]
        nm <- sprintf("sigma[%d,%d,%d]", j, k, l)
        if (fs[k, l]) {
          hold(nm, "fixed")
          next
        }
        add_block(local({
          jj <- j
          kk <- k
          ll <- l
          list(theta = S[kk, ll], step = sj[kk] * sj[ll], state = jj,
               set = function(par, th) {
                 par$sigma[[jj]][kk, ll] <- th
                 par$sigma[[jj]][ll, kk] <- th
                 par
               }, grad = function(g, par) score_entry(g$sigma[[jj]], kk, ll))
        }))
      }
    }
  }

}
