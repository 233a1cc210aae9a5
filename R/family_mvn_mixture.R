#' Mixtures of normals in every state
#'
#' The emission family of [fit_hmm()] in which each state's density is a
#' mixture of `k` multivariate normals (a GMM-HMM). Component `c` of state
#' `j` has weight `mixing[j, c]`, mean `comp_mu[[(j - 1) * k + c]]` (fixed
#' or linear in the covariates `x`, with coefficients `comp_coef`) and
#' covariance `comp_sigma[[(j - 1) * k + c]]`; those are the fit's
#' components. Missing components of a row are integrated out. Parameters
#' are named so in [vcov()][vcov.qvhmm] too: `mu[s,l]` is the mean of
#' column `l` in component `s = (j - 1) * k + c`.
#'
#' EM is exact: the E step splits each row's posterior weight of a state
#' over its components, and the M step is that of [mvn()] over the `m k`
#' components, with the mixing weights as their shares of each state's
#' weight. Within a state the components are put in increasing order of
#' their first mean. The working parameters are those of [mvn()] for every
#' component and multinomial logits for the mixing weights. Residuals are
#' the Rosenblatt transform through the mixture of all states' components.
#'
#' `fixed` of [fit_hmm()] takes `comp_mu`, `comp_sigma` and `comp_coef`
#' (lists of `m k` entries, one per component, as for [mvn()]) and
#' `mixing` (an `m x k` matrix; the free weights of a state share what its
#' fixed ones leave). With any of them the components keep the order they
#' are given in.
#'
#' @param k The number of normal components in each state.
#' @param covariance Covariance structure of every component: `"full"`,
#'   `"diagonal"` or `"spherical"`.
#' @return A family description, an object of class `"qv_family"`.
#' @seealso [fit_hmm()], [mvn()].
#' @export
#' @examples
#' set.seed(4)
#' state <- rep(rep(1:2, 5), each = 50)
#' y <- ifelse(runif(500) < 0.5, -2, 2) * (state == 1) + rnorm(500, 6 * (state == 2))
#' fit <- fit_hmm(y, 2, family = mvn_mixture(2), nstart = 3)
#' fit$mixing
mvn_mixture <- function(k = 2, covariance = c("full", "diagonal", "spherical")) {
  check_whole(k, "k", 1)
  covariance <- match_choice(covariance)
  structure(list(name = "mvn_mixture", k = as.integer(k), covariance = covariance),
            class = "qv_family")
}

# The pieces' family for mvn_mixture(): the normal family over the m k
# components (component c of state j is its state (j - 1) k + c), which
# gives the native list, the M step of the means and covariances, the
# score and the working blocks; the mixing weights are a field of their own.
# The components' fields are comp_mu, comp_sigma and comp_coef (a fit's mu,
# sigma and coef are one per state); the normal family sees them under
# those names through as_base().
family_mvn_mixture <- function(data, m, def = mvn_mixture(), fixed = NULL) {
  k <- def$k
  mk <- m * k
  covariance <- def$covariance
  d <- data$d
  q <- if (is.null(data$x)) 0L else ncol(data$x)
  # Fixed entries of the components are those of the normal family over
  # the m k components; of the weights, an m x k matrix (NA free).
  fx_comp <- mixture_fixed(fixed, mk, d, q)
  fx_mix <- mixture_fixed_weights(fixed$mixing, m, k)
  # With fixed entries the components keep the order they are given in.
  keep <- !is.null(fx_comp) || !is.null(fx_mix)
  base <- family_mvn(data, mk, mvn(covariance), fx_comp)
  # The weights of each state: fixed ones as they are, free ones sharing
  # what those leave in proportion to sw (the maximiser of sum sw log w).
  put_mixing <- function(sw) {
    w <- sw / rowSums(sw)
    if (is.null(fx_mix)) return(w)
    for (j in seq_len(m)) {
      f <- fx_mix[j, ]
      free <- is.na(f)
      if (!any(!free)) next
      w[j, !free] <- f[!free]
      if (any(free)) {
        rest <- max(0, 1 - sum(f[!free]))
        tot <- sum(sw[j, free])
        w[j, free] <- if (tot > 0) rest * sw[j, free] / tot else rest / sum(free)
      }
    }
    w
  }
  comp <- function(j) (j - 1L) * k + seq_len(k)
  as_base <- function(par) {
    par$mu <- par$comp_mu
    par$sigma <- par$comp_sigma
    par$coef <- par$comp_coef
    par
  }
  from_base <- function(par) {
    par$comp_mu <- par$mu
    par$comp_sigma <- par$sigma
    par$comp_coef <- par$coef
    par[setdiff(names(par), c("mu", "sigma", "coef"))]
  }
  native <- function(par) {
    c(base$native(as_base(par)), list(type = "mvn_mixture", k = as.integer(k),
                             logw = as.double(log(t(par$mixing)))))
  }
  # The components' weights from the state weights `post` (T x m) and the
  # components' log densities: post times each one's share of its state's
  # density.
  comp_weights <- function(par, post, ld) {
    lw <- ld + matrix(log(t(par$mixing)), nrow(ld), mk, byrow = TRUE)
    W <- matrix(0, nrow(ld), mk)
    for (j in seq_len(m)) {
      s <- comp(j)
      W[, s] <- post[, j] * exp(lw[, s, drop = FALSE] - log_rowsums(lw[, s, drop = FALSE]))
    }
    W[!is.finite(W)] <- 0
    W
  }
  fam <- base
  fam$fields <- c("comp_mu", "comp_sigma", "comp_coef", "mixing")
  fam$native <- native
  fam$mstep <- function(stats, par) {
    new <- base$mstep(stats, as_base(par))
    if (is.character(new)) return(new)
    new <- from_base(new)
    new$mixing <- put_mixing(matrix(stats$sw, m, k, byrow = TRUE))
    new
  }
  fam$score <- function(stats, par) {
    g <- base$score(stats, as_base(par))
    g$mixing <- count_ratio(matrix(stats$sw, m, k, byrow = TRUE), par$mixing)
    g
  }
  # A start: a normal state start, each state's mean spread into k
  # components by draws from its own covariance (half its spread).
  one <- family_mvn(data, m, mvn(covariance), NULL)
  spread_start <- function(st) {
    idx <- rep(seq_len(m), each = k)
    mu <- lapply(idx, function(j) {
      st$mu[[j]] + drop(stats::rnorm(d) %*% chol(st$sigma[[j]])) / 2
    })
    list(comp_mu = put_fixed(mu, fx_comp$mu), comp_sigma = put_fixed(st$sigma[idx], fx_comp$sigma),
         comp_coef = if (!is.null(st$coef)) put_fixed(st$coef[idx], fx_comp$coef),
         mixing = put_mixing(matrix(1, m, k)))
  }
  fam$start <- function(kind) spread_start(one$start(kind))
  # A start from a partition shared with other blocks: the states' start,
  # spread as above.
  fam$features <- one$features
  fam$start_from <- function(rows, W) {
    st <- one$start_from(rows, W)
    if (is.character(st)) st else spread_start(st)
  }
  # Kicks of the components as the normal family's.
  fam$jitter <- function(par, amount) from_base(base$jitter(as_base(par), amount))
  fam$narrow <- function(par, factor) lapply(base$narrow(as_base(par), factor), from_base)
  fam$check_init <- function(init) {
    out <- from_base(base$check_init(list(mu = init$comp_mu, sigma = init$comp_sigma,
                                          coef = init$comp_coef)))
    w <- init$mixing
    if (!is.matrix(w) || !is.numeric(w) || !identical(dim(w), c(m, k)) ||
        any(!is.finite(w)) || any(w < 0) || any(abs(rowSums(w) - 1) > 1e-8))
      stop_arg("init$mixing", sprintf("a %d x %d matrix of weights, rows adding up to 1", m, k))
    c(out, list(mixing = if (is.null(fx_mix)) w else put_mixing(w)))
  }
  fam$check_size <- function(T, nstart, maxit) check_fit_size(T, mk, d, nstart, maxit)
  fam$df <- function(par = NULL) {
    nfix <- if (is.null(fx_mix)) 0 else
      sum(vapply(seq_len(m), function(j) min(sum(!is.na(fx_mix[j, ])), k - 1L), numeric(1)))
    base$df(par) + m * (k - 1L) - nfix
  }
  # States by their mean's first component; components within a state by
  # their own.
  fam$order <- function(par) {
    order(vapply(seq_len(m), function(j) {
      sum(par$mixing[j, ] * vapply(par$comp_mu[comp(j)], `[`, numeric(1), 1))
    }, numeric(1)))
  }
  fam$reorder <- function(par, o) {
    s <- unlist(lapply(o, function(j) {
      cj <- comp(j)
      if (keep) cj else cj[order(vapply(par$comp_mu[cj], `[`, numeric(1), 1))]
    }))
    par <- from_base(base$reorder(as_base(par), s))
    par$mixing <- matrix(t(par$mixing)[s], m, k, byrow = TRUE)
    par
  }
  fam$def <- def
  fam$fit_fields <- list(covariance = covariance)
  fam$title <- sprintf("mixture of %d normals", k)
  fam$describe <- function(object) {
    if (covariance != "full") sprintf("%s covariances", covariance)
  }
  fam$logdens <- function(par, states = NULL, threads = 1L) {
    nat <- complete_native(native(par), list(pattern = data$pattern), NULL)
    if (!is.null(states)) {
      s <- unlist(lapply(states, comp))
      nat$B <- nat$B[, , s, drop = FALSE]
      nat$sigma <- nat$sigma[, , s, drop = FALSE]
      nat$logw <- as.double(log(t(par$mixing[states, , drop = FALSE])))
    }
    mvn_logdens(data$y, data$x, nat, threads)
  }
  fam$simulate <- function(par, state, x) {
    c <- vapply(state, function(j) sample.int(k, 1L, prob = par$mixing[j, ]), integer(1))
    draw_mvn(as_base(par), (state - 1L) * k + c, x, d)
  }
  spread <- function(par, pred) {
    pred[, rep(seq_len(m), each = k), drop = FALSE] *
      matrix(as.vector(t(par$mixing)), nrow(pred), mk, byrow = TRUE)
  }
  fam$residuals <- function(par, y, x, pred) {
    rosenblatt(y, x, par$comp_mu, par$comp_coef, par$comp_sigma, spread(par, pred))
  }
  fam$impute <- function(par, y, x, post) {
    mp <- missing_patterns(y)
    p <- 1L + if (is.null(x)) 0L else ncol(x)
    B <- array(vapply(seq_len(mk), function(s) {
                        rbind(par$comp_mu[[s]], if (p > 1L) t(par$comp_coef[[s]]))
                      },
                      matrix(0, p, d)), c(p, d, mk))
    nat <- list(B = B, sigma = array(unlist(par$comp_sigma), c(d, d, mk)),
                diagonal = covariance != "full", pattern = mp$pattern, observed = mp$observed)
    W <- comp_weights(par, post, mvn_logdens(unname(y) + 0, if (!is.null(x)) unname(x) + 0,
                                             nat))
    impute_obs(y, x, W, par$comp_mu, par$comp_sigma, par$comp_coef)
  }
  fam$format <- function(par, digits, object) {
    cat("\nMixing weights (one row per state):\n")
    print(`dimnames<-`(par$mixing, list(state_names(m), sprintf("component %d", seq_len(k)))),
          digits = digits)
    obj <- object
    obj$m <- mk
    cat(sprintf("\nComponent c of state j is column (j - 1) * %d + c below.\n", k))
    print_mvn(as_base(par), digits, obj)
  }
  fam$params <- function(par) {
    nm <- outer(seq_len(m), seq_len(k), function(j, c) sprintf("mixing[%d,%d]", j, c))
    c(named_vec(t(par$mixing), t(nm)), params_mvn(as_base(par)))
  }
  fam$working <- function(acc, object, pc) {
    # Each state's weights by logits against its largest, as a block of
    # that state; weights on the boundary are held.
    for (j in seq_len(m)) {
      w0 <- acc$par0$mixing[j, ]
      nm <- sprintf("mixing[%d,%d]", j, seq_len(k))
      fxj <- if (is.null(fx_mix)) rep(FALSE, k) else !is.na(fx_mix[j, ])
      free <- w0 >= boundary_prob & !fxj
      for (c in which(fxj)) acc$hold(nm[c], "fixed")
      for (c in which(!free & !fxj)) acc$hold(nm[c], "on the boundary")
      if (sum(free) < 2L) {
        for (c in which(free)) acc$hold(nm[c], "determined by the model")
        next
      }
      acc$add_block(local({
        jj <- j
        ref <- which(free)[which.max(w0[free])]
        others <- setdiff(which(free), ref)
        mass <- sum(w0[free])
        list(theta = log(w0[others] / w0[ref]), step = rep(1, length(others)), state = jj,
             set = function(par, th) {
               e <- numeric(k)
               e[others] <- th
               v <- exp(e[free] - max(e[free]))
               par$mixing[jj, free] <- mass * v / sum(v)
               par
             },
             grad = function(g, par) {
               score_simplex(g$mixing[jj, ], par$mixing[jj, ], free, others, mass, FALSE)
             })
      }))
    }
    # The components' blocks, each tied to the state it belongs to.
    inner <- acc
    inner$par0 <- as_base(acc$par0)
    inner$is_fixed <- function(field, default) {
      f <- fx_comp[[field]]
      if (is.null(f)) return(default)
      if (is.list(f)) lapply(f, function(v) !is.na(v)) else !is.na(f)
    }
    inner$add_block <- function(b) {
      if (b$state > 0L) b$state <- (b$state - 1L) %/% k + 1L
      set <- b$set
      grad <- b$grad
      b$set <- function(par, th) from_base(set(as_base(par), th))
      b$grad <- function(g, par) grad(g, as_base(par))
      acc$add_block(b)
    }
    obj <- object
    obj$m <- mk
    obj$fixed <- fx_comp
    working_mvn(inner, obj, pc)
  }
  fam$moments <- function(par) {
    mean <- variance <- matrix(0, m, d)
    for (j in seq_len(m)) {
      w <- par$mixing[j, ]
      mus <- do.call(rbind, par$comp_mu[comp(j)])
      mean[j, ] <- colSums(w * mus)
      vars <- do.call(rbind, lapply(par$comp_sigma[comp(j)], diag))
      variance[j, ] <- colSums(w * (vars + mus^2)) - mean[j, ]^2
    }
    list(mean = mean, variance = variance)
  }
  fam$ellipses <- NULL
  # A state's mean is its components' weighted mean (at the covariates);
  # without covariates its covariance is the mixture's.
  fam$mean <- function(par, x, n = nrow(x), y = NULL) {
    M <- base$mean(as_base(par), x, n)
    lapply(seq_len(m), function(j) {
      Reduce(`+`, lapply(seq_len(k), function(c) par$mixing[j, c] * M[[comp(j)[c]]]))
    })
  }
  fam$variance <- if (q == 0L) function(par) {
    lapply(seq_len(m), function(j) {
      w <- par$mixing[j, ]
      mu <- Reduce(`+`, Map(`*`, w, par$comp_mu[comp(j)]))
      Reduce(`+`, Map(function(wc, mc, sc) wc * (sc + tcrossprod(mc)), w, par$comp_mu[comp(j)],
                      par$comp_sigma[comp(j)])) - tcrossprod(mu)
    })
  }
  fam$label <- function(fit, y, x) {
    nm <- name_emission(list(mu = fit$comp_mu, sigma = fit$comp_sigma, coef = fit$comp_coef),
                        y, x)
    fit$comp_mu <- nm$mu
    fit$comp_sigma <- nm$sigma
    fit$comp_coef <- nm$coef
    fit
  }
  fam
}

# The components' fixed entries (comp_mu, comp_sigma, comp_coef) checked as
# the normal family's over mk components, with errors naming them as given.
mixture_fixed <- function(fixed, mk, d, q) {
  fx <- list(mu = fixed$comp_mu, sigma = fixed$comp_sigma, coef = fixed$comp_coef)
  fx <- fx[!vapply(fx, is.null, logical(1))]
  if (!length(fx)) return(NULL)
  withCallingHandlers(check_fixed(fx, c("mu", "sigma", "coef"), mk, d, q),
    error = function(e) {
      stop(gsub("fixed\\$(mu|sigma|coef)", "fixed$comp_\\1", conditionMessage(e)),
           call. = FALSE)
    })
}

# Fixed mixing weights: an m x k matrix, NA free, each row's fixed weights
# non-negative and leaving the free ones 1 - their sum.
mixture_fixed_weights <- function(w, m, k) {
  if (is.null(w)) return(NULL)
  what <- sprintf("a %d x %d matrix of weights (NA for a free entry)", m, k)
  if (!is.matrix(w) || !(is.numeric(w) || is.logical(w)) || !identical(dim(w), c(m, k)) ||
      !all(is.na(w) | is.finite(w)))
    stop_arg("fixed$mixing", what)
  w <- array(as.double(w), dim(w))
  for (j in seq_len(m)) {
    f <- w[j, !is.na(w[j, ])]
    if (any(f < 0) || sum(f) > 1 + prob_tol || (length(f) == k && abs(sum(f) - 1) > prob_tol))
      stop_arg(sprintf("fixed$mixing[%d, ]", j),
               "weights that are non-negative and leave the free entries 1 - their sum")
  }
  if (all(is.na(w))) NULL else w
}
