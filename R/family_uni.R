# The univariate emission families (Poisson, binomial, normal, gamma,
# negative binomial, categorical, log-normal, Weibull, exponential, beta, von
# Mises), on one builder. Each family's file (R/family_<name>.R) gives its
# constructor and its "kind": the parameters, how a response is read, the
# weighted maximum-likelihood step, draws and the distribution function.
# The log densities and the statistics of the E step are compiled
# (src/family_<name>.cpp): the weights of each state on each distinct value
# of a discrete response, sums of a continuous family's sufficient
# statistics, or (with covariates, or without sufficient statistics) the
# posterior weights of the rows, for an M step on the rows.
#
# A kind has
#   name, title, pars   the C++ family, words for print(), the parameters
#                       (each one number per state)
#   main                the one that takes covariates through the link (1
#                       if not given)
#   link                the default link (NULL: no covariates)
#   main_word           what the coefficients act on, in print() (if not
#                       "mean")
#   discrete, ncol      a count-like response (pseudo-residuals randomised)
#                       and the columns of its prepared response
#   response(y, def)   the prepared response (T x ncol), checked
#   domain              for each parameter: "real", "positive", "prob"
#                       (its working scale)
#   wml(v, W, par, fx)  new parameters from rows v (n x ncol) with state
#                       weights W (n x m), from the current `par` (NULL at a
#                       start), fixed entries fx (list by parameter, NA free)
#   nmom, mom(v, c), from_moments(S, par, fx)
#                       optional: the compiled sufficient statistics (R's
#                       copy for starts) and the M step from their sums
#   centre(v)           the typical value the moments are taken about
#   ld(v, mu, p)        log densities of rows v, mean mu, parameters p (a
#                       list of one number each), for the M step on rows
#   cdf(v, mu, p)       the distribution function (of the value below, for a
#                       discrete family, with `lower = TRUE`)
#   rand(n, mu, p, v)   draws
#   expect(mu, p, v)    the state's expected observation at rows of means mu
#                       (rows v of the response, NULL past the end; a
#                       matrix of one column per level for categories);
#                       `circular`: a mean direction, combined over states
#                       as the mixture's
#   dispersion          the other parameters given the rows' means (link
#                       families with covariates), from rows v, weights w,
#                       means mu, parameters p and fixed values fx
#   variance(mu, p, v), response_mean(v)
#                       the scoring step of the coefficients, as in glm();
#                       or score(v, mu, p): the derivative of each row's log
#                       density in its main parameter (g) and its expected
#                       information (i), for a parameter that is no mean
#   start_u(v)          the rows on a robust scale, for the start partitions

uni_def <- function(name, link = NULL, zero = FALSE, ...) {
  structure(list(name = name, link = link, zero = zero, ...), class = "qv_family")
}

#' Zero-inflated emission families
#'
#' Adds zeros to a family: for counts ([poisson()][stats::poisson],
#' [negbinomial()]) a mixture of a point mass at zero and the count
#' distribution, with probability `zero` of an extra zero; for positive
#' responses ([Gamma()][stats::Gamma], [lognormal()], [weibull()],
#' [exponential()]) a point mass at zero beside the positive distribution
#' (as for step lengths of animal movement), `zero` being the probability
#' of a zero. Each state has its own `zero`, estimated with the other
#' parameters. Covariates `x` act on the family's main parameter as without
#' zeros (for counts the count part's mean, through its link), not on
#' `zero`.
#'
#' @param family A count or positive family: a quorval family or R's
#'   `poisson()` or `Gamma()`.
#' @return A family description of class `"qv_family"`.
#' @seealso [fit_hmm()]
#' @export
#' @examples
#' zero_inflated(stats::poisson())
#' zero_inflated(stats::Gamma(link = "log"))
zero_inflated <- function(family) {
  family <- as_qv_family(family, "family")
  if (!(family$name %in% uni_names) || !isTRUE(uni_kind(family$name)(family)$zero_ok))
    stop_arg("family", "a count family (Poisson, negative binomial) or a positive one")
  family$zero <- TRUE
  family
}

# A stats "family" object as a quorval family description.
as_qv_family <- function(family, arg = "family") {
  if (inherits(family, "qv_family")) return(family)
  if (!inherits(family, "family")) return(family)
  nm <- switch(family$family, poisson = "poisson", binomial = "binomial",
               gaussian = "gaussian", Gamma = "gamma",
               stop_arg(arg, paste("an emission family; of R's glm families poisson(),",
                                   "binomial(), gaussian() and Gamma() are taken")))
  uni_def(nm, link = family$link)
}

# What fit_hmm() takes as a family and a response: a stats family object
# as a quorval family, the response as the family's `input` hook of its
# registry entry reads it (a factor as its codes, say).
family_input <- function(family, y) {
  family <- as_qv_family(family)
  input <- family_entry(family)$input
  if (is.null(input)) list(family = family, y = y) else input(family, y)
}

# The families on this builder, and the kind of each (kind_<name>() in its
# file).
uni_names <- c("poisson", "binomial", "gaussian", "gamma", "negbinomial", "categorical",
               "lognormal", "weibull", "exponential", "beta", "vonmises")
uni_kind <- function(name) get(paste0("kind_", name), mode = "function")
# The kind of a model with q covariates: a family whose parameters change
# with covariates (beta by its mean and precision) gives that kind.
uni_kind_of <- function(def, q) {
  kind <- uni_kind(def$name)(def)
  if (q > 0 && !is.null(kind$with_x)) kind$with_x() else kind
}

# The link of a description, as stats::make.link() gives it; "tanhalf",
# the link of circular regression, maps the real line onto (-pi, pi).
uni_link <- function(name) {
  if (identical(name, "tanhalf")) {
    return(structure(list(linkfun = function(mu) tan(mu / 2),
                          linkinv = function(eta) 2 * atan(eta),
                          mu.eta = function(eta) 2 / (1 + eta^2),
                          valideta = function(eta) all(is.finite(eta)), name = "tanhalf"),
                     class = "link-glm"))
  }
  tryCatch(stats::make.link(name), error = function(e) stop_arg("link", sprintf(
    "a link that stats::make.link() knows, not \"%s\"", name)))
}

# The engine's list of a univariate family for the rows at hand: the
# rows' means from their covariates where the model has them.
uni_native <- function(native, rows) {
  if (!is.null(native$coef)) {
    eta <- cbind(1, rows$x) %*% native$coef
    mu <- uni_link(native$link)$linkinv(eta)
    storage.mode(mu) <- "double"
    native$mean <- mu
  }
  native$coef <- NULL
  native$link <- NULL
  rows$x <- NULL
  native[names(rows)] <- rows
  native
}

# The builder of every univariate family's pieces.
family_uni <- function(data, m, def, fixed = NULL) {
  x <- data$x_user
  q <- if (is.null(x)) 0L else ncol(x)
  kind <- uni_kind_of(def, q)
  obs <- kind$response(data$y_user, def)
  T <- nrow(obs)
  if (q > 0 && is.null(kind$link))
    qv_stop("unsupported", "covariates ('x')", sprintf("%s", kind$title))
  zero <- isTRUE(def$zero)
  link_name <- if (!is.null(kind$link)) (if (is.null(def$link)) kind$link else def$link)
  link <- if (q > 0) uni_link(link_name)
  def$link <- link_name
  pars <- kind$pars
  # What the coefficients act on, in print().
  main_word <- if (is.null(kind$main_word)) "mean" else kind$main_word
  def$main_word <- main_word
  npar <- length(pars)
  cat_k <- if (!is.null(kind$nlev)) kind$nlev
  # The parameter the covariates act on.
  main <- if (is.null(kind[["main"]])) 1L else kind[["main"]]
  fields <- pars
  if (q > 0) fields[main] <- "coefficients"
  fields <- c(fields, if (zero) "zero")
  def$fields <- fields
  ok <- uni_observed(obs)
  # A parameter of the family that this model has not (a mean replaced by
  # coefficients, zeros without zero inflation) cannot be fixed.
  extra <- setdiff(intersect(names(fixed), qv_families[[def$name]]$fixed), fields)
  if (length(extra)) stop_arg(sprintf("fixed$%s", extra[1]), sprintf(
    "entries of this model's parameters (%s)", paste(fields, collapse = ", ")))
  fx <- uni_fixed(fixed, fields, m, q, cat_k, kind)

  # The statistics the engine forms.
  index <- NULL
  values <- NULL
  mode <- "none"
  if (kind$discrete && q == 0L && ncol(obs) == 1L) {
    tab <- .Call(quorval_distinct, obs, 1e5)
    if (!is.null(tab)) {
      index <- tab$index
      values <- matrix(tab$values, ncol = 1L)
      mode <- "table"
    }
  } else if (kind$discrete && q == 0L) {
    key <- obs[, 1] + 1i * obs[, 2]
    u <- unique(key[ok])
    if (length(u) <= 1e5) {
      idx <- match(key, u) - 1L
      idx[!ok] <- -1L
      index <- as.integer(idx)
      values <- cbind(Re(u), Im(u))
      mode <- "table"
    }
  } else if (!is.null(kind$nmom) && q == 0L) {
    mode <- "moments"
  }
  centre <- if (!is.null(kind$centre)) kind$centre(obs[ok, , drop = FALSE]) else 0
  if (is.null(kind$wml)) kind$wml <- function(v, W, par, fx) {
    kind$from_moments(crossprod(kind$mom(v, centre), W), par, fx, centre)
  }

  par_matrix <- function(par) {
    if (!is.null(cat_k)) return(t(par$prob))
    P <- matrix(0, npar, m)
    for (k in seq_len(npar))
      P[k, ] <- if (k == main && q > 0) 0 else par[[pars[k]]]
    P
  }
  native <- function(par) {
    list(family = kind$name, par = par_matrix(par), mean = NULL,
         zero = if (zero) as.double(par$zero), stats = mode, values = values,
         centre = as.double(centre), coef = if (q > 0) par$coefficients,
         link = if (q > 0) link_name)
  }
  rows <- list(obs = obs, index = index, x = if (q > 0) x)
  # Rows' means under every state (covariates), else the states' means.
  means <- function(par, xx = x, n = nrow(xx)) {
    if (q > 0) return(link$linkinv(cbind(1, xx) %*% par$coefficients))
    if (is.null(cat_k) && pars[main] %in% names(par))
      return(matrix(par[[pars[main]]], n, m, byrow = TRUE))
    matrix(NA_real_, n, m)
  }
  # Each state's expected observation at every row (covariates xx, the
  # observations y where trials matter), zeros counted in.
  state_means <- function(par, xx, n, y = NULL) {
    v <- NULL
    if (kind$ncol == 2L) {
      # One column of a two-column response (0/1 binomial data) is one trial
      # a row, past the end too.
      v <- if (!is.null(y)) kind$response(y, def) else
        if (NCOL(data$y_user) == 1L) cbind(rep(1, n), 0)
    }
    mu <- means(par, xx, n)
    lapply(seq_len(m), function(j) {
      e <- as.matrix(kind$expect(mu[, j], state_par(par, j), v))
      if (zero) e <- (1 - par$zero[j]) * e
      kind$user_shape(e, data$y_user)
    })
  }
  # The observations' mean under state weights P: angles by the mean
  # direction of the mixture (the states' mean resultant vectors weighted),
  # levels by their probabilities.
  post_mean <- function(par, P, xx, y) {
    M <- state_means(par, xx, nrow(P), y)
    if (isTRUE(kind$circular)) {
      a <- vapply(seq_len(m), function(j) vm_ratio(par$kappa[j]), numeric(1))
      cs <- Reduce(`+`, lapply(seq_len(m), function(j) P[, j] * a[j] * cos(M[[j]])))
      sn <- Reduce(`+`, lapply(seq_len(m), function(j) P[, j] * a[j] * sin(M[[j]])))
      return(atan2(sn, cs))
    }
    out <- Reduce(`+`, lapply(seq_len(m), function(j) P[, j] * M[[j]]))
    if (!is.null(cat_k))
      colnames(out) <- if (!is.null(def$levels)) def$levels else as.character(seq_len(cat_k))
    out
  }
  # Observations less that mean: a level's indicator less its
  # probability, an angle's difference onto (-pi, pi].
  post_resid <- function(par, P, xx, y) {
    f <- post_mean(par, P, xx, y)
    y <- unname(as.matrix(y))
    if (!is.null(cat_k)) return(outer(y[, 1], seq_len(cat_k), `==`) - f)
    if (isTRUE(kind$circular)) {
      d <- (y - f + pi) %% (2 * pi) - pi
      return(ifelse(d == -pi, pi, d))
    }
    y - f
  }
  state_par <- function(par, j) {
    if (!is.null(cat_k)) return(list(prob = par$prob[j, ]))
    setNames(lapply(pars, function(p) if (p %in% names(par)) par[[p]][j] else NA_real_), pars)
  }

  # Fixed entries back in place.
  conform <- function(new) {
    for (f in names(fx)) new[[f]] <- put_fixed(new[[f]], fx[[f]])
    new
  }
  # A state without weight cannot be estimated.
  empty <- function(sw) {
    j <- which(!(sw > 0))
    if (length(j)) sprintf("state %d has no weight left", j[1])
  }

  # The M step from weights on rows (or on the distinct values of a
  # discrete response).
  mstep_rows <- function(v, W, par) {
    bad <- empty(colSums(W))
    if (!is.null(bad)) return(bad)
    if (q > 0) return(mstep_link(v, W, par))
    if (zero && kind$discrete) return(zi_discrete(v, W, par))
    if (zero) {
      z <- v[, 1] == 0
      new <- kind$wml(v[!z, , drop = FALSE], W[!z, , drop = FALSE], par, fx)
      if (is.character(new)) return(new)
      new$zero <- colSums(W[z, , drop = FALSE]) / colSums(W)
      return(conform(new))
    }
    new <- kind$wml(v, W, par, fx)
    if (is.character(new)) new else conform(new)
  }
  # Zero-inflated counts. Where a state's parameters are all free, its
  # maximum is that of the count distribution truncated at zero on the
  # positive counts, the weight of zeros then in closed form (or none, and
  # the plain distribution, where that weight would be negative); it is
  # taken when it does not lower the state's objective. Other states take
  # EM within the M step.
  zi_discrete <- function(v, W, par) {
    if (is.null(kind$zt_fit)) return(zi_em(v, W, par))
    z <- v[, 1] == 0
    cand <- if (is.null(par)) setNames(lapply(c(pars, "zero"), function(p) rep(NA_real_, m)),
                                       c(pars, "zero")) else par[c(pars, "zero")]
    done <- logical(m)
    for (j in seq_len(m)) {
      if (any(!is.na(vapply(c(pars, "zero"), function(p) fx_of(fx, p, j), numeric(1))))) next
      w <- W[, j]
      wp <- sum(w[!z])
      if (!(wp > 0)) next
      p0 <- if (!is.null(par)) state_par(par, j)
      cp <- kind$zt_fit(v[!z, , drop = FALSE], w[!z], p0)
      f0 <- exp(kind$ld(matrix(0), cp[[pars[main]]], cp))
      pz <- 1 - (wp / sum(w)) / (1 - f0)
      if (!(pz >= 0)) {
        cp <- kind$wml(v, W[, j, drop = FALSE], p0, list())
        if (is.character(cp)) next
        pz <- 0
      }
      for (p in pars) cand[[p]][j] <- cp[[p]]
      cand$zero[j] <- pz
      done[j] <- all(is.finite(unlist(cp))) && is.finite(pz)
    }
    gain <- function(p) colSums(W * zi_logdens(p, v))
    if (any(done)) {
      oc <- gain(cand)
      if (!is.null(par)) done <- done & oc >= gain(par)
      done[is.na(done)] <- FALSE
    }
    if (all(done)) return(conform(cand))
    old <- zi_em(v, W, par)
    if (is.character(old) || !any(done)) return(old)
    take <- done & oc >= gain(old)
    take[is.na(take)] <- FALSE
    for (p in c(pars, "zero")) old[[p]][take] <- cand[[p]][take]
    conform(old)
  }
  # EM within the M step (each inner step raises the expected complete-data
  # log-likelihood) until it stops moving.
  zi_em <- function(v, W, par) {
    z <- v[, 1] == 0
    zi_fit(W, z, par, function(p) zi_count_logdens(p, v),
           function(p) exp(zi_count_logdens(p, v[z, , drop = FALSE])),
           function(W1, p) kind$wml(v, W1, p, fx), 500L)
  }
  zi_count_logdens <- function(p, v) {
    mu <- means(p, n = nrow(v))
    vapply(seq_len(m), function(j) kind$ld(v, mu[, j], state_par(p, j)), numeric(nrow(v)))
  }
  zi_logdens <- function(p, v) zi_mix(zi_count_logdens(p, v), p$zero, v[, 1] == 0)
  # EM steps for the zero weights within an M step, each raising the
  # expected complete-data log-likelihood, at most `iters` of them, from
  # `par` (NULL at a start: the zeros counted half as counts): `count_ld(p)`
  # gives the count log densities of the rows, `dens0(p)` the count
  # densities of the zero rows z, `fit(W1, p)` the count part's weighted fit.
  zi_fit <- function(W, z, par, count_ld, dens0, fit, iters) {
    cur <- if (is.null(par)) {
      W1 <- W
      W1[z, ] <- 0.5 * W1[z, ]
      new <- fit(W1, NULL)
      if (is.character(new)) return(new)
      c(new, list(zero = pmin(0.5, colSums(W[z, , drop = FALSE]) / colSums(W))))
    } else par[fields]
    cur <- conform(cur)
    obj <- function(p) sum(W * zi_mix(count_ld(p), p$zero, z))
    o0 <- obj(cur)
    for (it in seq_len(iters)) {
      z0 <- matrix(cur$zero, sum(z), m, byrow = TRUE)
      r <- z0 / (z0 + (1 - z0) * dens0(cur))
      r[!is.finite(r)] <- 1
      W1 <- W
      W1[z, ] <- W[z, , drop = FALSE] * (1 - r)
      new <- fit(W1, cur)
      if (is.character(new)) return(new)
      new$zero <- colSums(W[z, , drop = FALSE] * r) / colSums(W)
      new <- conform(new)
      o1 <- obj(new)
      if (!(o1 >= o0 - 1e-12 * abs(o0))) break
      cur <- new
      if (o1 - o0 <= 1e-13 * abs(o1)) break
      o0 <- o1
    }
    cur
  }

  # Covariates on the mean through the link: per state, scoring steps with
  # step halving on the state's weighted log-likelihood (a step that does
  # not raise it is halved, and never taken if it cannot), then the other
  # parameters given the means.
  Z <- if (q > 0) cbind(1, x)
  mstep_link <- function(v, W, par) {
    # All rows (a start) or those with a response (an EM step).
    if (nrow(v) == T) {
      v <- v[ok, , drop = FALSE]
      W <- W[ok, , drop = FALSE]
    }
    Zk <- Z[ok, , drop = FALSE]
    if (zero && kind$discrete) return(zi_link(v, W, Zk, par))
    # A point mass at zero beside a positive family: its weight, and the
    # link fitted to the positive rows.
    if (zero) {
      z0 <- v[, 1] == 0
      zp <- colSums(W[z0, , drop = FALSE]) / colSums(W)
      v <- v[!z0, , drop = FALSE]
      W <- W[!z0, , drop = FALSE]
      Zk <- Zk[!z0, , drop = FALSE]
    }
    new <- link_fit(v, W, Zk, par)
    if (is.character(new)) return(new)
    conform(c(new, if (zero) list(zero = zp)))
  }
  # The coefficients of every state, then the other parameters given the
  # means, from weights W on rows v (design Zk) and the current `par` (NULL
  # at a start).
  link_fit <- function(v, W, Zk, par) {
    B <- if (is.null(par)) matrix(NA_real_, q + 1L, m) else par$coefficients
    new <- if (is.null(par)) setNames(vector("list", length(pars) - 1L), pars[-main]) else
      par[pars[-main]]
    for (j in seq_len(m)) {
      w <- W[, j]
      pj <- if (is.null(par)) kind$start_disp(v, w) else state_par(par, j)
      fb <- fx$coefficients[, j]
      b <- B[, j]
      if (anyNA(b)) {
        mu0 <- kind$wmean(v, w)
        b <- c(link$linkfun(mu0), rep(0, q))
      }
      if (!is.null(fb)) b[!is.na(fb)] <- fb[!is.na(fb)]
      free <- if (is.null(fb)) rep(TRUE, q + 1L) else is.na(fb)
      objective <- function(b) {
        mu <- link$linkinv(drop(Zk %*% b))
        if (!kind$valid_mean(mu)) return(-Inf)
        sum(w * kind$ld(v, mu, pj))
      }
      o <- objective(b)
      if (!is.finite(o)) return(sprintf("the mean of state %d is outside its range", j))
      for (it in seq_len(100)) {
        eta <- drop(Zk %*% b)
        mu <- link$linkinv(eta)
        de <- link$mu.eta(eta)
        sc <- if (!is.null(kind$score)) kind$score(v, mu, pj) else {
          vr <- kind$variance(mu, pj, v)
          list(g = (kind$response_mean(v) - mu) / vr, i = 1 / vr)
        }
        g <- crossprod(Zk[, free, drop = FALSE], w * de * sc$g)
        H <- crossprod(Zk[, free, drop = FALSE], (w * de^2 * sc$i) * Zk[, free, drop = FALSE])
        step <- tryCatch(solve(H, g), error = function(e) NULL)
        if (is.null(step) || !all(is.finite(step))) break
        accepted <- FALSE
        for (h in 0:30) {
          b1 <- b
          b1[free] <- b[free] + step / 2^h
          o1 <- objective(b1)
          if (is.finite(o1) && o1 >= o) {
            accepted <- TRUE
            break
          }
        }
        if (!accepted) break
        gain <- o1 - o
        b <- b1
        o <- o1
        if (gain <= 1e-14 * abs(o)) break
      }
      B[, j] <- b
      mu <- link$linkinv(drop(Zk %*% b))
      if (length(pars) > 1L) {
        fj <- lapply(setNames(pars[-main], pars[-main]), function(p) fx_of(fx, p, j))
        dj <- kind$dispersion(v, w, mu, pj, fj)
        for (p in pars[-main]) new[[p]][j] <- dj[[p]]
      }
    }
    c(list(coefficients = B), new)
  }
  # Zero-inflated counts with covariates: EM within the M step as for
  # zi_discrete(), the link fitted to the rows' weights on the count part.
  # A few inner steps only: each raises the objective, and a link fit costs
  # far more than the outer E step that carries on from it.
  zi_link <- function(v, W, Zk, par) {
    z <- v[, 1] == 0
    count_ld <- function(p) {
      mu <- link$linkinv(Zk %*% p$coefficients)
      vapply(seq_len(m), function(j) kind$ld(v, mu[, j], state_par(p, j)), numeric(nrow(v)))
    }
    zi_fit(W, z, par, count_ld, function(p) exp(count_ld(p)[z, , drop = FALSE]),
           function(W1, p) link_fit(v, W1, Zk, p), 3L)
  }

  mstep <- function(S, par) {
    out <- switch(mode,
      table = mstep_rows(values, S, par),
      moments = {
        bad <- empty(colSums(S[if (zero) 1:2 else 1, , drop = FALSE]))
        if (!is.null(bad)) return(bad)
        if (zero) {
          new <- kind$from_moments(S[-1, , drop = FALSE], par, fx, centre)
          if (!is.character(new)) new$zero <- S[1, ] / (S[1, ] + S[2, ])
        } else {
          new <- kind$from_moments(S, par, fx, centre)
        }
        if (is.character(new)) new else conform(new)
      },
      none = mstep_rows(obs[ok, , drop = FALSE], S[ok, , drop = FALSE], par))
    if (!is.character(out)) {
      bad <- uni_check_par(out, kind, fields)
      if (!is.null(bad)) return(bad)
    }
    out
  }
  # Moment statistics in R, for the M step of a start.
  mstep_start <- function(v, W) {
    if (mode != "moments") return(mstep_rows(v, W, NULL))
    z <- if (zero) v[, 1] == 0 else rep(FALSE, nrow(v))
    G <- kind$mom(v[!z, , drop = FALSE], centre)
    S <- crossprod(G, W[!z, , drop = FALSE])
    if (zero) S <- rbind(colSums(W[z, , drop = FALSE]), S)
    mstep(S, NULL)
  }

  # A start's parameters from the weights W of the subsample `rows` (those
  # with a response count).
  from_partition <- function(rows, W) {
    keep <- ok[rows]
    if (q > 0) {
      Wf <- matrix(0, T, m)
      Wf[rows[keep], ] <- W[keep, , drop = FALSE]
      return(mstep_link(obs, Wf, NULL))
    }
    mstep_start(obs[rows[keep], , drop = FALSE], W[keep, , drop = FALSE])
  }

  logdens_all <- function(par, threads = 1L) {
    nat <- complete_native(native(par), rows, "uni_native")
    .Call(quorval_mvn_logdens, obs, NULL, nat, as.integer(threads))
  }

  list(
    fields = fields,
    weights = mode == "none",
    native = native,
    rows = rows,
    finish = "uni_native",
    mstep = mstep,
    start = function(kind_s) {
      rows_s <- start_rows(data, m)
      rows_s <- rows_s[ok[rows_s]]
      v <- obs[rows_s, , drop = FALSE]
      u <- kind$start_u(v)
      if (q > 0) u <- cbind(u, standardise(x[rows_s, , drop = FALSE]))
      for (attempt in 1:5) {
        new <- from_partition(rows_s, start_weights(u, m, kind_s))
        if (!is.character(new) && is.null(uni_check_par(new, kind, fields))) return(new)
      }
      qv_stop("custom_start", kind$title, if (is.character(new)) new else "degenerate")
    },
    # A start from a partition shared with other blocks: the rows on the
    # start's scale (0 where missing), and the parameters of weights W on
    # the subsample `rows`.
    features = function(rows) {
      keep <- ok[rows]
      if (!any(keep)) return(matrix(0, length(rows), 1L))
      uk <- as.matrix(kind$start_u(obs[rows[keep], , drop = FALSE]))
      u <- matrix(0, length(rows), ncol(uk))
      u[keep, ] <- uk
      u
    },
    start_from = function(rows, W) {
      new <- from_partition(rows, W)
      if (is.character(new)) return(new)
      bad <- uni_check_par(new, kind, fields)
      if (is.null(bad)) new else bad
    },
    df = function(par) uni_df(kind, m, q, zero, cat_k, fx),
    order = function(par) {
      if (q > 0 || !is.null(cat_k) || !is.null(fixed)) return(NULL)
      order(par[[pars[1]]])
    },
    reorder = function(par, o) {
      for (f in fields) {
        v <- par[[f]]
        par[[f]] <- if (is.matrix(v) && f == "prob") v[o, , drop = FALSE] else
          if (is.matrix(v)) v[, o, drop = FALSE] else v[o]
      }
      par
    },
    label = function(fit, y, x) {
      sn <- state_names(m)
      for (f in fields) if (!is.matrix(fit[[f]])) names(fit[[f]]) <- sn
      if (!is.null(fit$coefficients))
        dimnames(fit$coefficients) <- list(c("(Intercept)", x_names(x)), sn)
      if (is.matrix(fit$prob))
        dimnames(fit$prob) <- list(sn, if (!is.null(def$levels)) def$levels else
          as.character(seq_len(ncol(fit$prob))))
      fit
    },
    check_init = function(init) {
      out <- list()
      for (f in fields) {
        if (is.null(init[[f]])) stop_arg(sprintf("init$%s", f), "the family's parameters")
        v <- init[[f]]
        out[[f]] <- if (is.matrix(v)) array(as.double(v), dim(v)) else as.double(v)
      }
      out <- conform(out)
      bad <- uni_check_par(out, kind, fields)
      if (!is.null(bad) || length(out[[fields[length(fields)]]]) == 0L)
        stop_arg("init", sprintf("the parameters of the %s family", kind$title))
      out
    },
    # ---- what the methods of a fit use
    def = def,
    fit_fields = list(),
    title = paste0(if (zero) "zero-inflated " else "", kind$title),
    describe = function(object) {
      if (q > 0) sprintf("covariates on the %s through the %s link", main_word, link_name)
    },
    check_size = function(T, nstart, maxit) invisible(T),
    logdens = function(par, states = NULL, threads = 1L) {
      L <- logdens_all(par, threads)
      if (is.null(states)) L else L[, states, drop = FALSE]
    },
    mean = function(par, x, n = nrow(x), y = NULL) state_means(par, x, n, y),
    post_mean = post_mean,
    post_resid = post_resid,
    simulate = function(par, state, x) {
      n <- length(state)
      mu <- means(par, x, n)
      ref <- obs[ok, , drop = FALSE]
      tmpl <- ref[(seq_len(n) - 1L) %% nrow(ref) + 1L, , drop = FALSE]
      out <- matrix(NA_real_, n, ncol(obs))
      for (j in seq_len(m)) {
        r <- which(state == j)
        if (!length(r)) next
        draw <- kind$rand(length(r), mu[r, j], state_par(par, j), tmpl[r, , drop = FALSE])
        if (zero) {
          z <- stats::runif(length(r)) < par$zero[j]
          draw[z] <- 0
        }
        out[r, ] <- if (ncol(obs) > 1L) cbind(draw, tmpl[r, 1] + tmpl[r, 2] - draw) else draw
      }
      kind$user_shape(out, data$y_user)
    },
    residuals = function(par, y, x, pred) {
      v <- kind$response(y, def)
      n <- nrow(v)
      mu <- means(par, x, n)
      good <- uni_observed(v)
      w <- pred / rowSums(pred)
      hi <- lo <- numeric(n)
      for (j in seq_len(m)) {
        pj <- state_par(par, j)
        Fh <- Fl <- numeric(n)
        Fh[good] <- kind$cdf(v[good, , drop = FALSE], mu[good, j], pj)
        Fl[good] <- if (kind$discrete) kind$cdf(v[good, , drop = FALSE], mu[good, j], pj,
                                                lower = TRUE) else Fh[good]
        if (zero) {
          z0 <- par$zero[j]
          pos <- good & v[, 1] > 0
          Fh <- z0 + (1 - z0) * Fh
          Fl <- ifelse(pos, z0 + (1 - z0) * Fl, 0)
          if (!kind$discrete) Fh[good & !pos] <- z0
        }
        hi <- hi + w[, j] * Fh
        lo <- lo + w[, j] * Fl
      }
      u <- if (kind$discrete || zero) lo + (hi - lo) * stats::runif(n) else hi
      u[!good] <- NA
      matrix(stats::qnorm(pmin(pmax(u, 0), 1)), ncol = 1L)
    },
    format = function(par, digits, object) uni_print(par, fields, m, digits, object, def),
    params = function(par) uni_params(par, fields),
    working = function(acc, object, pc) uni_working(acc, object, pc, kind, fields, m, q)
  )
}

# The rows of a prepared response (one or two columns) that are observed.
uni_observed <- function(v) {
  if (!anyNA(v)) return(rep_len(TRUE, nrow(v)))
  !is.na(v[, 1]) & (if (ncol(v) > 1L) !is.na(v[, 2]) else TRUE)
}

x_names <- function(x) {
  if (!is.null(colnames(x))) colnames(x) else paste0("x", seq_len(ncol(x)))
}

# Parameters within their domains (finite, positive, probabilities).
uni_check_par <- function(par, kind, fields) {
  for (f in fields) {
    v <- par[[f]]
    if (is.null(v) || !all(is.finite(v))) return(sprintf("the %s left its range", f))
    dom <- if (f == "zero") "prob" else if (f == "coefficients") "real" else kind$domain[[f]]
    if (dom == "positive" && !all(v > 0)) return(sprintf("the %s left its range", f))
    if (dom == "prob" && !all(v >= 0 & v <= 1)) return(sprintf("the %s left its range", f))
  }
  NULL
}

# The family's entries of `fixed`: one number per state (NA free), the
# coefficients a (1 + ncol(x)) x m matrix, categorical probabilities m x K.
uni_fixed <- function(fixed, fields, m, q, K, kind) {
  out <- list()
  for (f in intersect(names(fixed), fields)) {
    v <- fixed[[f]]
    dims <- if (f == "coefficients") c(q + 1L, m) else if (f == "prob" && !is.null(K)) c(m, K)
    ok <- (is.numeric(v) || is.logical(v)) && !is.object(v) && all(is.na(v) | is.finite(v)) &&
      (if (is.null(dims)) length(v) == m && is.null(dim(v)) else
        is.matrix(v) && identical(as.integer(dim(v)), as.integer(dims)))
    if (!ok) stop_arg(sprintf("fixed$%s", f), if (is.null(dims))
      sprintf("a vector of length %d (NA for a free entry)", m) else
        sprintf("a %d x %d matrix (NA for a free entry)", dims[1], dims[2]))
    v <- if (is.matrix(v)) array(as.double(v), dim(v)) else as.double(v)
    dom <- if (f == "zero") "prob" else if (f == "coefficients") "real" else kind$domain[[f]]
    fv <- v[!is.na(v)]
    if ((dom == "positive" && any(fv <= 0)) || (dom == "prob" && any(fv < 0 | fv > 1)))
      stop_arg(sprintf("fixed$%s", f), sprintf("values in the range of the %s", f))
    if (f == "prob" && !is.null(K)) for (j in seq_len(m)) {
      fj <- v[j, !is.na(v[j, ])]
      if (sum(fj) > 1 + prob_tol || (length(fj) == K && abs(sum(fj) - 1) > prob_tol))
        stop_arg(sprintf("fixed$prob[%d, ]", j),
                 "probabilities that leave the free entries 1 - their sum")
    }
    out[[f]] <- v
  }
  out
}

uni_df <- function(kind, m, q, zero, K, fx) {
  n <- if (!is.null(K)) m * (K - 1L) else m * (length(kind$pars) - 1L) + m * (q + 1L)
  if (zero) n <- n + m
  nfix <- sum(vapply(fx, function(v) sum(!is.na(v)), numeric(1)))
  if (!is.null(K) && !is.null(fx$prob))
    nfix <- nfix - sum(rowSums(!is.na(fx$prob)) == K)
  n - nfix
}

uni_params <- function(par, fields) {
  out <- list()
  for (f in fields) {
    v <- par[[f]]
    if (f == "coefficients") {
      nm <- outer(seq_len(nrow(v)), seq_len(ncol(v)), function(k, j)
        sprintf("coefficients[%d,%d]", j, k))
      out[[f]] <- named_vec(v, nm)
    } else if (f == "prob" && is.matrix(v)) {
      nm <- outer(seq_len(nrow(v)), seq_len(ncol(v)), function(j, k)
        sprintf("prob[%d,%d]", j, k))
      out[[f]] <- named_vec(t(v), t(nm))
    } else {
      out[[f]] <- named_vec(v, sprintf("%s[%d]", f, seq_along(v)))
    }
  }
  unlist(unname(out))
}

uni_print <- function(par, fields, m, digits, object, def) {
  sn <- state_names(m)
  vec <- fields[!vapply(fields, function(f) is.matrix(par[[f]]), logical(1))]
  if (!is.null(par$coefficients)) {
    cat(sprintf("\nCoefficients of the %s (%s link; one column per state):\n",
                if (is.null(def$main_word)) "mean" else def$main_word, def$link))
    cf <- par$coefficients
    dimnames(cf) <- list(c("(Intercept)", x_names(object$x)), sn)
    print(cf, digits = digits)
  }
  if (!is.null(par$prob) && is.matrix(par$prob)) {
    cat("\nProbabilities of the levels (one row per state):\n")
    pr <- par$prob
    dimnames(pr) <- list(sn, if (!is.null(def$levels)) def$levels else
      as.character(seq_len(ncol(pr))))
    print(pr, digits = digits)
  }
  if (length(vec)) {
    cat("\nParameters (one column per state):\n")
    tab <- do.call(rbind, lapply(vec, function(f) as.double(par[[f]])))
    dimnames(tab) <- list(vec, sn)
    print(tab, digits = digits)
  }
}

# Working parameters: positive ones by their logs, probabilities by their
# logits (held on the boundary), means, angles and coefficients as they are,
# categorical probabilities as a simplex per state.
uni_working <- function(acc, object, pc, kind, fields, m, q) {
  par0 <- acc$par0
  fixed <- object$fixed
  for (f in fields) {
    v <- par0[[f]]
    fxf <- fixed[[f]]
    if (f == "prob" && is.matrix(v)) {
      K <- ncol(v)
      for (j in seq_len(m)) {
        fj <- if (is.null(fxf)) rep(FALSE, K) else !is.na(fxf[j, ])
        acc$simplex("prob", (seq_len(K) - 1L) * m + j, sprintf("prob[%d,%d]", j, seq_len(K)), fj)
      }
      next
    }
    if (f == "coefficients") {
      sc <- c(1, 1 / sqrt(pmax(col_var(object$x), 1e-300)))
      for (j in seq_len(m)) for (k in seq_len(nrow(v))) {
        nm <- sprintf("coefficients[%d,%d]", j, k)
        if (!is.null(fxf) && !is.na(fxf[k, j])) {
          acc$hold(nm, "fixed")
          next
        }
        acc$add_block(local({
          jj <- j
          kk <- k
          list(theta = v[kk, jj], step = sc[kk], state = jj, set = function(par, th) {
            par$coefficients[kk, jj] <- th
            par
          })
        }))
      }
      next
    }
    dom <- if (f == "zero") "prob" else kind$domain[[f]]
    for (j in seq_len(m)) {
      nm <- sprintf("%s[%d]", f, j)
      if (!is.null(fxf) && !is.na(fxf[j])) {
        acc$hold(nm, "fixed")
        next
      }
      val <- v[j]
      if (dom == "prob" && (val < boundary_prob || val > 1 - boundary_prob)) {
        acc$hold(nm, "on the boundary")
        next
      }
      step <- if (dom == "real") kind$real_step(pc, par0, j) else 1
      acc$add_block(local({
        jj <- j
        ff <- f
        tr <- switch(dom, positive = list(log, exp), prob = list(stats::qlogis, stats::plogis),
                     list(identity, identity))
        list(theta = tr[[1]](val), step = step, state = jj, set = function(par, th) {
          par[[ff]][jj] <- tr[[2]](th)
          par
        })
      }))
    }
  }
}

# ---- shared pieces of the kinds ----------------------------------------------

# A numeric one-column response, checked against a predicate, or with `ok`
# a range c(lo, hi), as whole numbers in that range.
uni_column <- function(y, ok, what) {
  if (is.data.frame(y)) y <- as.matrix(y)
  if (is.null(dim(y))) y <- matrix(y, ncol = 1L)
  if (!is.numeric(y) || ncol(y) != 1L) stop_arg("y", what)
  # A plain double column is used as it is: no copy of a long response.
  v <- if (is.double(y) && identical(names(attributes(y)), "dim")) y else
    matrix(as.double(y[, 1]), ncol = 1L)
  good <- if (is.numeric(ok)) .Call(quorval_whole_in, v, as.double(ok[1]), as.double(ok[2])) else
    all(ok(v[!is.na(v)]))
  if (!good) stop_arg("y", what)
  v
}

# Robust scale: (u - median) / mad, the mad replaced by the spread when
# half the values tie.
robust_z <- function(u) {
  u <- as.matrix(u)
  apply(u, 2, function(c) {
    s <- stats::mad(c)
    if (!(s > 0)) s <- stats::sd(c)
    if (!(s > 0)) s <- 1
    (c - stats::median(c)) / s
  })
}

# Ascent with step halving for a concave objective f (on a working scale),
# from t0: never returns a point with a lower value than t0. step(t) gives
# the direction to try from t, or NULL to stop.
ascend <- function(f, step, t0, maxit) {
  t <- t0
  o <- f(t)
  if (!is.finite(o)) return(t0)
  for (it in seq_len(maxit)) {
    s <- step(t)
    if (is.null(s)) break
    acc <- FALSE
    for (h in 0:40) {
      t1 <- t + s / 2^h
      o1 <- f(t1)
      if (is.finite(o1) && o1 >= o) {
        acc <- TRUE
        break
      }
    }
    if (!acc) break
    done <- max(abs(t1 - t)) < 1e-12 * max(1, abs(t))
    t <- t1
    o <- o1
    if (done) break
  }
  t
}

# Newton's method for a concave objective of one variable: d(t) gives the
# first and second derivatives (a gradient step where it is not concave).
newton_1d <- function(f, d, t0, maxit = 100L) {
  ascend(f, function(t) {
    g <- d(t)
    if (!all(is.finite(g))) return(NULL)
    step <- if (g[2] < 0) -g[1] / g[2] else sign(g[1]) * 1
    if (is.finite(step) && step != 0) step
  }, t0, maxit)
}

# Newton's method for a concave objective of several variables: d(t) gives
# list(grad, hess) (a gradient step where Newton's is no ascent).
newton_nd <- function(f, d, t0, maxit = 100L) {
  ascend(f, function(t) {
    g <- d(t)
    if (!all(is.finite(unlist(g)))) return(NULL)
    step <- tryCatch(-solve(g$hess, g$grad), error = function(e) g$grad)
    if (sum(step * g$grad) <= 0) step <- g$grad
    step
  }, t0, maxit)
}

# The fixed value of parameter p of state j, or NA.
fx_of <- function(fx, p, j) if (is.null(fx[[p]])) NA_real_ else fx[[p]][j]

# Per state: `fn(j, fixed values by parameter)`, collected by parameter.
per_state <- function(m, pars, fx, fn) {
  out <- setNames(lapply(pars, function(p) numeric(m)), pars)
  for (j in seq_len(m)) {
    r <- fn(j, setNames(lapply(pars, function(p) fx_of(fx, p, j)), pars))
    if (is.character(r)) return(r)
    for (p in pars) out[[p]][j] <- r[[p]]
  }
  out
}

# Log densities of a zero-inflated count: the count log densities L (rows
# by states), zero probabilities `zero` of the states, zero rows z.
zi_mix <- function(L, zero, z) {
  z0 <- matrix(zero, nrow(L), length(zero), byrow = TRUE)
  out <- log1p(-z0) + L
  out[z, ] <- log(z0[z, , drop = FALSE] + (1 - z0[z, , drop = FALSE]) * exp(L[z, , drop = FALSE]))
  out
}
