#' Multivariate Student-t emissions
#'
#' The emission family of [fit_hmm()] for real-valued vectors with heavy
#' tails: each state emits a multivariate t vector with location `mu` (fixed
#' or linear in the covariates `x`, with coefficients `coef`), scale matrix
#' `sigma` and degrees of freedom `nu`. Missing components are integrated
#' out (the observed part of a t vector is t with the same `nu`).
#'
#' Estimation is by ECM: the t is a normal whose precision is scaled by a
#' gamma variable, and the E step gives each row's expected scaling; the
#' locations and scales then follow by weighted least squares under the
#' covariance structure (as for [mvn()]), and each free `nu` by a
#' one-dimensional maximisation of the expected complete-data
#' log-likelihood, kept within `[0.5, 1000]`. An estimate at 1000 says that
#' the state's data look normal; the log-likelihood is then flat in `nu`, and
#' [vcov()][vcov.qvhmm] gives it no standard error. The working parameter
#' of `nu` is `log(nu)`.
#'
#' `prior` guards against collapsing states as for [mvn()]: an
#' inverse-Wishart prior on the scale matrices, whose log density is added
#' to the log-likelihood (the trace is then the log-posterior). Starts
#' reweight their rows as the t does, so that a few gross outliers neither
#' inflate every state's scale nor take a state of their own.
#'
#' Residuals are the Rosenblatt transform of each row, component by
#' component, through the t distributions of each component given the
#' previous observed ones (univariate data: the t distribution function).
#'
#' @inheritParams mvn
#' @param df Degrees of freedom: `NULL` (estimated in every state), one
#'   value for all states, or one per state, `NA` marking those to
#'   estimate. `Inf` makes a state normal. With values that differ by state
#'   the states keep their order.
#' @return A family description, an object of class `"qv_family"`.
#' @seealso [fit_hmm()], [mvn()].
#' @export
#' @examples
#' set.seed(3)
#' state <- rep(rep(1:2, 5), each = 40)
#' y <- cbind(c(0, 4)[state] + rt(400, 4), rt(400, 4))
#' fit <- fit_hmm(y, 2, family = mvt(), nstart = 3)
#' fit$nu
mvt <- function(covariance = c("full", "diagonal", "spherical", "tied"), df = NULL,
                prior = NULL) {
  covariance <- match_choice(covariance)
  if (!is.null(df) && (!is.numeric(df) || !length(df) || is.object(df) ||
                       any(!is.na(df) & !(df > 0))))
    stop_arg("df", "NULL or positive degrees of freedom (NA: estimated, Inf: normal)")
  structure(list(name = "mvt", covariance = covariance, df = if (!is.null(df)) as.double(df),
                 prior = prior), class = "qv_family")
}

# Estimated degrees of freedom stay within this range.
mvt_df_range <- c(0.5, 1000)

# The pieces' family for mvt(): the normal family's machinery (shifts,
# structures, fixed entries, starts) with the E step's weights u, plus the
# degrees of freedom `nu` (one per state) as a field of its own.
family_mvt <- function(data, m, def = mvt(), fixed = NULL) {
  covariance <- def$covariance
  # A start's locations and scales from the partition W of the subsample
  # `rows`: the normal estimates, then the reweighting steps of the t (the
  # E step's expected scalings at 10 degrees of freedom), so that an
  # outlier neither inflates every state's scale nor, by that, draws a
  # state of its own once EM runs.
  t_start <- function(rows, W, est, from_weights) {
    y <- data$y[rows, , drop = FALSE]
    if (any(data$cy != 0)) y <- sweep(y, 2L, data$cy, "+")
    x <- take_rows(data$x, rows)
    if (!is.null(x) && any(data$cx != 0)) x <- sweep(x, 2L, data$cx, "+")
    # Rows by their observed components (one group on complete data).
    obs <- !is.na(y)
    key <- if (!anyNA(y)) rep(1L, nrow(y)) else match(apply(obs, 1, paste, collapse = ""),
                                                      unique(apply(obs, 1, paste, collapse = "")))
    for (it in seq_len(50L)) {
      u <- vapply(seq_len(m), function(j) {
        r <- sweep(y, 2L, est$mu[[j]])
        if (!is.null(x)) r <- r - x %*% t(est$coef[[j]])
        uj <- rep(1, nrow(y))
        for (g in unique(key)) {
          i <- which(key == g)
          o <- which(obs[i[1], ])
          if (!length(o)) next
          R <- tryCatch(chol(est$sigma[[j]][o, o, drop = FALSE]), error = function(e) NULL)
          if (is.null(R)) next
          dist <- colSums(backsolve(R, t(r[i, o, drop = FALSE]), transpose = TRUE)^2)
          uj[i] <- (10 + length(o)) / (10 + dist)
        }
        uj
      }, numeric(nrow(y)))
      new <- from_weights(rows, W * matrix(u, nrow(y), m))
      if (is.null(new)) break
      moved <- max(abs(unlist(new$sigma) - unlist(est$sigma)) / abs(unlist(est$sigma) + 1e-300))
      est <- new
      if (!(moved > 1e-6)) break
    }
    est
  }
  base <- family_mvn(data, m, mvn(covariance, def$prior), fixed, refine = t_start)
  prior <- base$def$prior
  d <- data$d
  df <- def$df
  if (!is.null(df) && !(length(df) %in% c(1L, m)))
    stop_arg("df", sprintf("one value or %d values, one per state", m))
  nu_fixed <- if (is.null(df)) rep(NA_real_, m) else rep_len(df, m)
  free_nu <- is.na(nu_fixed)
  keep_order <- length(unique(nu_fixed)) > 1L
  put_nu <- function(nu) ifelse(free_nu, pmin(pmax(nu, mvt_df_range[1]), mvt_df_range[2]),
                                nu_fixed)
  native <- function(par) {
    c(base$native(par), list(type = "mvt", nu = as.double(par$nu)))
  }
  # The normal family's statistics are those with weights W u (sw stays
  # the sum of W, which divides the scatter).
  as_mvn_stats <- function(stats) stats[c("sw", "Szz", "Szy", "Syy")]
  fam <- base
  fam$fields <- c("mu", "sigma", "coef", "nu")
  fam$native <- native
  fam$mstep <- function(stats, par) {
    new <- base$mstep(as_mvn_stats(stats), par)
    if (is.character(new)) return(new)
    new$nu <- put_nu(vapply(seq_len(m), function(j) {
      if (free_nu[j]) mvt_nu_step(stats$sw[j], stats$slu[j], par$nu[j]) else par$nu[j]
    }, numeric(1)))
    new
  }
  fam$score <- function(stats, par) {
    g <- base$score(as_mvn_stats(stats), par)
    g$nu <- mvt_nu_score(stats$sw, stats$slu, par$nu)
    g
  }
  fam$start <- function(kind) c(base$start(kind), list(nu = put_nu(rep(10, m))))
  fam$start_from <- function(rows, W) {
    out <- base$start_from(rows, W)
    if (is.character(out)) out else c(out, list(nu = put_nu(rep(10, m))))
  }
  fam$check_init <- function(init) {
    out <- base$check_init(init)
    nu <- init$nu
    if (is.null(nu)) nu <- rep(10, m)
    if (!is.numeric(nu) || !(length(nu) %in% c(1L, m)) || any(is.na(nu)) || any(!(nu > 0)))
      stop_arg("init$nu", sprintf("positive degrees of freedom, one or %d", m))
    c(out, list(nu = put_nu(rep_len(as.double(nu), m))))
  }
  fam$df <- function(par = NULL) base$df(par) + sum(free_nu)
  fam$order <- function(par) if (!keep_order) base$order(par)
  fam$keeps_order <- keep_order
  fam$reorder <- function(par, o) {
    par <- base$reorder(par, o)
    par$nu <- par$nu[o]
    par
  }
  def$prior <- prior
  fam$def <- def
  fam$fit_fields <- list(covariance = covariance, prior = prior)
  fam$title <- "multivariate Student-t"
  fam$describe <- function(object) {
    c(if (covariance != "full") sprintf("%s scale matrices", covariance),
      if (!is.null(prior)) sub("covariances", "scale matrices",
                               mvn_describe("full", prior, object$starts)),
      if (any(!free_nu)) sprintf("degrees of freedom fixed in state%s %s",
                                 if (sum(!free_nu) > 1L) "s" else "",
                                 paste(which(!free_nu), collapse = ", ")))
  }
  fam$logdens <- function(par, states = NULL, threads = 1L) {
    nat <- complete_native(native(par), list(pattern = data$pattern), NULL)
    if (!is.null(states)) {
      nat$B <- nat$B[, , states, drop = FALSE]
      nat$sigma <- nat$sigma[, , states, drop = FALSE]
      nat$nu <- nat$nu[states]
    }
    mvn_logdens(data$y, data$x, nat, threads)
  }
  fam$simulate <- function(par, state, x) draw_mvt(par, state, x, d)
  fam$residuals <- function(par, y, x, pred) rosenblatt_t(y, x, par, pred)
  # The conditional mean of the missing part of a t vector is the normal
  # one, so the normal family's imputation holds as it is.
  fam$format <- function(par, digits, object) {
    print_mvn(par, digits, object)
    cat("\nDegrees of freedom:\n")
    print(setNames(par$nu, state_names(m)), digits = digits)
  }
  fam$params <- function(par) {
    c(params_mvn(par), named_vec(par$nu, sprintf("nu[%d]", seq_len(m))))
  }
  fam$working <- function(acc, object, pc) {
    working_mvn(acc, object, pc)
    nu0 <- acc$par0$nu
    for (j in seq_len(m)) {
      nm <- sprintf("nu[%d]", j)
      if (!free_nu[j]) {
        acc$hold(nm, "fixed")
      } else if (nu0[j] >= mvt_df_range[2] * (1 - 1e-8) || nu0[j] <= mvt_df_range[1]) {
        acc$hold(nm, "on the boundary")
      } else {
        acc$add_block(local({
          jj <- j
          list(theta = log(nu0[jj]), step = 1, state = jj,
               set = function(par, th) {
                 par$nu[jj] <- exp(th)
                 par
               }, grad = function(g, par) g$nu[jj] * par$nu[jj])
        }))
      }
    }
  }
  # Means and variances exist for nu > 1 and nu > 2.
  fam$moments <- function(par) {
    inflate <- ifelse(par$nu > 2, par$nu / (par$nu - 2), Inf)
    list(mean = do.call(rbind, lapply(seq_len(m), function(j)
           if (par$nu[j] > 1) par$mu[[j]] else rep(NA_real_, d))),
         variance = do.call(rbind, lapply(seq_len(m), function(j)
           diag(par$sigma[[j]]) * inflate[j])))
  }
  fam
}

# A state's part of the expected complete-data log-likelihood in nu, up to
# a constant, from the E step's sums sw = sum W and slu = sum W (E log u -
# E u): g(nu) = sw ((nu/2) log(nu/2) - lgamma(nu/2)) + (nu/2) slu, which is
# concave. Its maximiser within the range, unless that is no better than
# the current value (an ECM step never lowers the objective).
mvt_nu_step <- function(sw, slu, nu, range = mvt_df_range) {
  if (!(sw > 0) || !is.finite(slu)) return(nu)
  g <- function(v) sw * (v / 2 * log(v / 2) - lgamma(v / 2)) + v / 2 * slu
  h <- function(lv) mvt_nu_score(sw, slu, exp(lv))
  lr <- log(range)
  new <- if (h(lr[1]) <= 0) range[1] else if (h(lr[2]) >= 0) range[2] else
    exp(stats::uniroot(h, lr, tol = 1e-12)$root)
  if (is.finite(nu) && g(new) < g(nu)) nu else new
}

# dg/dnu; at nu = Inf (a normal state) 0.
mvt_nu_score <- function(sw, slu, nu) {
  ifelse(is.finite(nu), (sw * (log(nu / 2) + 1 - digamma(nu / 2)) + slu) / 2, 0)
}

# Observations for a state path: normal draws scaled by sqrt(nu / chi^2_nu)
# (rows of a normal state unscaled).
draw_mvt <- function(par, state, x, d) {
  y <- draw_mvn(par, state, x, d)
  N <- length(state)
  nu <- par$nu[state]
  w <- rep(1, N)
  fin <- is.finite(nu)
  w[fin] <- stats::rchisq(sum(fin), nu[fin]) / nu[fin]
  mean <- matrix(0, N, d)
  for (j in seq_along(par$mu)) {
    r <- which(state == j)
    if (!length(r)) next
    mean[r, ] <- matrix(par$mu[[j]], length(r), d, byrow = TRUE)
    if (!is.null(x)) mean[r, ] <- mean[r, ] + x[r, , drop = FALSE] %*% t(par$coef[[j]])
  }
  mean + (y - mean) / sqrt(w)
}

# Pseudo-residuals of the t family: the Rosenblatt transform as for the
# normal family (see rosenblatt()), through the t distribution of each
# observed component given the previous observed ones: with E those and
# delta their Mahalanobis distance, a t with nu + |E| degrees of freedom,
# the regression's location and the conditional scale times
# (nu + delta) / (nu + |E|).
rosenblatt_t <- function(y, x, par, pred) {
  T <- nrow(y)
  d <- ncol(y)
  m <- length(par$mu)
  obs <- !is.na(y)
  key <- if (d == 1L) as.integer(obs) else apply(obs, 1, function(r) sum(r * 2^(seq_along(r) - 1)))
  out <- matrix(NA_real_, T, d)
  means <- lapply(seq_len(m), function(j) {
    M <- matrix(par$mu[[j]], T, d, byrow = TRUE)
    if (!is.null(par$coef)) M <- M + x %*% t(par$coef[[j]])
    M
  })
  lw0 <- log(pred)
  for (kk in unique(key)) {
    rows <- which(key == kk)
    o <- which(obs[rows[1], ])
    if (!length(o)) next
    n <- length(rows)
    lw <- lw0[rows, , drop = FALSE]
    resids <- lapply(means, function(M) y[rows, , drop = FALSE] - M[rows, , drop = FALSE])
    for (a in seq_along(o)) {
      k <- o[a]
      E <- o[seq_len(a - 1L)]
      lower <- upper <- ldens <- matrix(0, n, m)
      for (j in seq_len(m)) {
        S <- par$sigma[[j]]
        nu <- par$nu[j]
        resid <- resids[[j]]
        if (length(E)) {
          beta <- solve(S[E, E, drop = FALSE], S[E, k])
          cm <- drop(resid[, E, drop = FALSE] %*% beta)
          v <- S[k, k] - sum(S[k, E] * beta)
          delta <- rowSums((resid[, E, drop = FALSE] %*% solve(S[E, E, drop = FALSE])) *
                             resid[, E, drop = FALSE])
        } else {
          cm <- 0
          v <- S[k, k]
          delta <- 0
        }
        nu_k <- nu + length(E)
        s <- sqrt(v * if (is.finite(nu)) (nu + delta) / nu_k else 1)
        z <- (resid[, k] - cm) / s
        if (is.finite(nu)) {
          lower[, j] <- stats::pt(z, nu_k, log.p = TRUE)
          upper[, j] <- stats::pt(z, nu_k, lower.tail = FALSE, log.p = TRUE)
          ldens[, j] <- stats::dt(z, nu_k, log = TRUE) - log(s)
        } else {
          lower[, j] <- stats::pnorm(z, log.p = TRUE)
          upper[, j] <- stats::pnorm(z, lower.tail = FALSE, log.p = TRUE)
          ldens[, j] <- stats::dnorm(z, log = TRUE) - log(s)
        }
      }
      lwn <- lw - log_rowsums(lw)
      lo <- log_rowsums(lwn + lower)
      up <- log_rowsums(lwn + upper)
      out[rows, k] <- ifelse(lo < log(0.5), stats::qnorm(lo, log.p = TRUE),
                             stats::qnorm(up, lower.tail = FALSE, log.p = TRUE))
      lw <- lw + ldens
    }
  }
  out
}
