#' Methods for fits with transition covariates
#'
#' A fit of [fit_mvnhmm()] with `xtrans` has one transition matrix per time
#' point. `predict(type = "gamma")` returns them; `"posterior"`, `"viterbi"`
#' and `"local"` are as in [predict.mvnhmm()], with the matrices of each
#' step. `plot(type = "transition")` draws the transition probabilities
#' against one covariate, the others held at their means; the other plot
#' types are those of [plot.mvnhmm()]. `summary()` reports dwell times at
#' the covariates' means, and standard errors of every parameter.
#'
#' @param object,x A fit of [fit_mvnhmm()] with `xtrans`.
#' @param newdata,ntimes Optional new observations and their series lengths.
#' @param xtrans Transition covariates, one row per time point: those of
#'   `newdata` (required with it), or, for `type = "gamma"` alone, any rows.
#'   For `type = "forecast"`, required: the covariates of the steps past the
#'   end of the fitted series, row `u` for the step `u` past the end (at
#'   least `max(h)` rows), shared by every series, or a list of such
#'   matrices, one per series.
#' @param type For `predict()`: `"posterior"`, `"viterbi"`, `"local"`,
#'   `"gamma"` or `"forecast"` (the state probabilities `h` steps past the
#'   end of each fitted series, through the matrices of the future
#'   covariates `xtrans`). For `plot()`: `"transition"` or a type of
#'   [plot.mvnhmm()].
#' @param h For `type = "forecast"`: horizons, whole numbers of steps.
#' @param covariate For `type = "transition"`: the column of `xtrans` (name
#'   or number) to vary.
#' @param col Colours of the states.
#' @param nsim,seed For `simulate()`: number of series (each as long as
#'   `xtrans`, by default the first series of the fit) and an optional seed,
#'   as in [simulate.mvnhmm()].
#' @param se,level,threads For `summary()`: whether to add standard errors
#'   and Wald intervals (of the transition coefficients `beta[i,j,k]` too),
#'   their level, and the threads of the log-likelihood evaluations; see
#'   [vcov()][vcov.mvnhmm].
#' @param digits Number of significant digits to print.
#' @param ... For `plot()`, passed to [plot.mvnhmm()] or to the panels.
#' @return `simulate()`: a list as from [simulate.mvnhmm()] with the
#'   stacked `xtrans` of the series. `predict(type = "gamma")`: an array `T x m x m` whose slice
#'   `[t, , ]` is the transition matrix of the step into time `t` (from
#'   `t - 1`); the rows that start a series hold the matrix at their
#'   covariates, which the likelihood does not use. Other types as in
#'   [predict.mvnhmm()]; `"forecast"` as there. `summary()`: as
#'   [summary()][mvnhmm-methods], standard errors included.
#' @name mvnhmm_xtrans-methods
#' @examples
#' set.seed(5)
#' n <- 400
#' z <- sin(seq_len(n) / 20)
#' s <- integer(n)
#' s[1] <- 1
#' for (t in 2:n) {
#'   stay <- plogis(2 + 2 * z[t] * (if (s[t - 1] == 1) 1 else -1))
#'   s[t] <- if (runif(1) < stay) s[t - 1] else 3 - s[t - 1]
#' }
#' y <- rnorm(n, 3 * s)
#' fit <- fit_mvnhmm(y, 2, xtrans = cbind(z = z), nstart = 2)
#' fit$beta
#' dim(predict(fit, type = "gamma"))
#' plot(fit, type = "transition", covariate = "z")
NULL

#' @rdname mvnhmm_xtrans-methods
#' @export
predict.mvnhmm_xtrans <- function(object, newdata = NULL, ntimes = NULL, x = NULL,
                                  xtrans = NULL, type = c("posterior", "viterbi", "local",
                                                          "gamma", "forecast"), h = 1, ...) {
  type <- match_choice(type)
  check_fit(object, c("delta", "beta", "xtrans", "mu", "sigma", "coef", "ntimes"))
  if (type == "forecast") {
    if (!is.null(newdata)) qv_stop("forecast_newdata")
    return(forecast_states(object, h, xtrans))
  }
  if (type == "gamma") {
    X <- if (is.null(xtrans)) object$xtrans else check_xtrans(xtrans, NULL, object)
    return(gamma_slices(object, X))
  }
  if (is.null(newdata)) {
    if (!is.null(ntimes) || !is.null(x) || !is.null(xtrans))
      qv_stop("with_newdata", "'ntimes', 'x' and 'xtrans'")
    if (type %in% c("posterior", "local")) check_fit(object, "posterior")
    if (type == "posterior") return(state_cols(object$posterior))
    if (type == "local") return(max.col(object$posterior, ties.method = "first"))
    y <- object$y
    x <- object$x
    X <- object$xtrans
    ntimes <- object$ntimes
  } else {
    y <- newdata_obs(object, newdata)
    if (is.null(ntimes)) ntimes <- nrow(y)
    check_ntimes(ntimes, nrow(y))
    if (is.null(xtrans)) qv_stop("xtrans_with_newdata")
    X <- check_xtrans(xtrans, nrow(y), object)
    if (is.null(object$x) != is.null(x))
      qv_stop(if (is.null(x)) "needs_x" else "no_x")
    if (!is.null(x)) x <- as_obs(x, "x")
  }
  fam <- fit_family_native(object, y)
  P <- xtrans_probs(object$beta, cbind(1, X), object$fixed$gamma)
  if (type == "viterbi")
    return(viterbi_rows(object$delta, P, mvn_logdens(y, x, fam), ntimes))
  post <- engine_estep(y, x, as.double(ntimes), fam,
                       list(type = "indexed", delta = object$delta, P = P,
                            index = seq_len(nrow(y))), posterior = TRUE)$posterior
  if (type == "posterior") state_cols(post) else max.col(post, ties.method = "first")
}

# T x m x m: slice [t, , ] the matrix of the step into row t.
gamma_slices <- function(object, X) {
  P <- aperm(xtrans_probs(object$beta, cbind(1, X), object$fixed$gamma), c(3, 1, 2))
  dimnames(P) <- list(NULL, from = state_names(object$m), to = state_names(object$m))
  P
}

# The emission's native list at a fit's estimates.
fit_family_native <- function(object, y) {
  m <- object$m
  d <- ncol(y)
  p <- 1L + if (is.null(object$x)) 0L else ncol(object$x)
  B <- array(0, c(p, d, m))
  for (j in seq_len(m))
    B[, , j] <- rbind(object$mu[[j]], if (p > 1L) t(object$coef[[j]]))
  miss <- missing_patterns(y)
  list(B = B, sigma = array(unlist(object$sigma), c(d, d, m)),
       diagonal = isTRUE(object$covariance %in% c("diagonal", "spherical")),
       pattern = miss$pattern, observed = miss$observed)
}

# Viterbi path in log space with one transition matrix per row (P: m x m x
# T, slice t the step into row t); ties go to the lower state.
viterbi_rows <- function(delta, P, logdens, ntimes) {
  m <- ncol(logdens)
  path <- integer(nrow(logdens))
  start <- 0L
  for (n in ntimes) {
    rows <- start + seq_len(n)
    v <- log(delta) + logdens[rows[1], ]
    back <- matrix(0L, n, m)
    for (u in seq_len(n)[-1]) {
      cand <- v + log(matrix(P[, , rows[u]], m, m))
      back[u, ] <- max.col(t(cand), ties.method = "first")
      v <- cand[cbind(back[u, ], seq_len(m))] + logdens[rows[u], ]
    }
    s <- which.max(v)
    path[rows[n]] <- s
    for (u in rev(seq_len(n)[-1])) {
      s <- back[u, s]
      path[rows[u - 1]] <- s
    }
    start <- start + as.integer(n)
  }
  path
}

#' @rdname mvnhmm_xtrans-methods
#' @export
plot.mvnhmm_xtrans <- function(x, type = c("transition", "series", "posterior", "scatter"),
                               covariate = 1, col = hcl.colors(x$m, "Dark 3"), ...) {
  type <- match_choice(type)
  if (type != "transition") return(NextMethod(type = type))
  check_fit(x, c("beta", "xtrans"), "x")
  X <- x$xtrans
  cn <- colnames(X)
  k <- if (is.character(covariate)) match(covariate, cn) else covariate
  if (length(k) != 1L || is.na(k) || !is_num(k) || k < 1 || k > ncol(X) || k != round(k))
    stop_arg("covariate", sprintf("a column of xtrans (one of %s)",
                                  paste(if (is.null(cn)) seq_len(ncol(X)) else cn,
                                        collapse = ", ")))
  if (length(col) < x$m) stop_arg("col", sprintf("%d colours, one per state", x$m))
  grid <- seq(min(X[, k]), max(X[, k]), length.out = 200)
  G <- matrix(colMeans(X), length(grid), ncol(X), byrow = TRUE)
  G[, k] <- grid
  P <- xtrans_probs(x$beta, cbind(1, G), x$fixed$gamma)
  m <- x$m
  op <- graphics::par(mfrow = rev(grDevices::n2mfrow(m)), mar = c(4, 4, 2, 1))
  on.exit(graphics::par(op))
  lab <- if (is.null(cn)) paste0("xtrans", k) else cn[k]
  for (i in seq_len(m)) {
    graphics::matplot(grid, t(matrix(P[i, , ], m)), type = "l", lty = 1, lwd = 2,
                      col = col[seq_len(m)], ylim = c(0, 1), xlab = lab,
                      ylab = "transition probability", main = sprintf("from state %d", i),
                      ...)
    graphics::rug(X[, k], col = "grey60")
    if (i == 1L)
      graphics::legend("right", legend = paste("to", state_names(m)),
                       col = col[seq_len(m)], lty = 1, lwd = 2, bty = "n", cex = 0.8)
  }
  invisible(x)
}

#' @rdname mvnhmm_xtrans-methods
#' @export
print.mvnhmm_xtrans <- function(x, digits = max(3L, getOption("digits") - 3L), ...) {
  print_header(x, "Multivariate normal hidden Markov model with transition covariates", "",
               digits)
  cat("\nTransition coefficients (eta[i, j] = log P(i -> j) / P(i -> ref)):\n")
  print(beta_table(x), digits = digits)
  cat("\nTransition matrix at the covariates' means:\n")
  print(named_square(gamma_at_means(x)), digits = digits)
  print_emission(x, digits)
  invisible(x)
}

# One row per free move, one column per coefficient.
beta_table <- function(x) {
  m <- x$m
  rows <- list()
  nm <- character(0)
  for (i in seq_len(m)) {
    fr <- xtrans_free(x$fixed$gamma, i, m)
    ref <- xtrans_ref(fr)
    if (is.na(ref)) next
    for (j in setdiff(which(fr$u), ref)) {
      rows[[length(rows) + 1L]] <- x$beta[i, j, ]
      nm <- c(nm, sprintf("%d -> %d", i, j))
    }
  }
  if (!length(rows)) return(NULL)
  tab <- do.call(rbind, rows)
  dimnames(tab) <- list(nm, dimnames(x$beta)[[3]])
  tab
}

gamma_at_means <- function(x) gamma_at_means_of(x, x)

#' @rdname mvnhmm_xtrans-methods
#' @export
summary.mvnhmm_xtrans <- function(object, se = TRUE, level = 0.95,
                                  threads = getOption("quorval.threads", 1L), ...) {
  check_fit(object, summary_fields(object))
  g <- gamma_at_means(object)
  fit_summary(object, "dwell", 1 / (1 - diag(g)), "summary.mvnhmm",
              inference = summary_inference(object, se, level, threads))
}

#' @rdname mvnhmm_xtrans-methods
#' @export
simulate.mvnhmm_xtrans <- function(object, nsim = 1, seed = NULL, xtrans = NULL, x = NULL,
                                   ...) {
  check_whole(nsim, "nsim", 1)
  check_fit(object, c("delta", "beta", "xtrans", "mu", "sigma", "coef", "ntimes"))
  X <- if (is.null(xtrans)) object$xtrans[seq_len(object$ntimes[1]), , drop = FALSE] else
    check_xtrans(xtrans, NULL, object)
  n <- nrow(X)
  if (!is.null(object$coef)) {
    if (is.null(x)) x <- object$x[seq_len(min(n, nrow(object$x))), , drop = FALSE]
    x <- as_obs(x, "x")
    if (nrow(x) != n || ncol(x) != ncol(object$x))
      stop_arg("x", sprintf("a matrix with %d rows and %d columns", n, ncol(object$x)))
  } else if (!is.null(x)) {
    qv_stop("no_x")
  }
  scope <- seed_scope(seed)
  on.exit(scope$restore())
  rng <- scope$rng
  P <- xtrans_probs(object$beta, cbind(1, X), object$fixed$gamma)
  m <- object$m
  d <- ncol(object$y)
  draw <- function() {
    s <- integer(n)
    s[1] <- sample.int(m, 1, prob = object$delta)
    for (u in seq_len(n)[-1]) s[u] <- sample.int(m, 1, prob = P[s[u - 1], , u])
    y <- t(vapply(seq_len(n), function(u) {
      mu <- object$mu[[s[u]]]
      if (!is.null(object$coef)) mu <- mu + as.vector(object$coef[[s[u]]] %*% x[u, ])
      as.vector(mvn_sample(1, mu, object$sigma[[s[u]]]))
    }, numeric(d)))
    list(y = matrix(y, nrow = n), s = s)
  }
  sims <- lapply(seq_len(nsim), function(i) draw())
  series <- do.call(rbind, lapply(sims, `[[`, "y"))
  colnames(series) <- colnames(object$y)
  structure(list(series = series, state = unlist(lapply(sims, `[[`, "s")),
                 ntimes = rep(as.double(n), nsim),
                 xtrans = X[rep(seq_len(n), nsim), , drop = FALSE]),
            seed = rng)
}

# xtrans as a double matrix with finite entries and the fit's columns
# (when `object` is given) and `T` rows (when given).
check_xtrans <- function(xtrans, T, object = NULL) {
  if (is.data.frame(xtrans)) xtrans <- as.matrix(xtrans)
  if (is_num(xtrans) && is.null(dim(xtrans))) xtrans <- matrix(xtrans, ncol = 1L)
  q <- if (!is.null(object)) ncol(object$xtrans)
  what <- paste0("a numeric matrix with finite entries",
                 if (!is.null(T)) sprintf(", %d rows", T),
                 if (!is.null(q)) sprintf(" and %d columns", q),
                 if (is.null(T) && is.null(q)) "" else "")
  if (!is.matrix(xtrans) || !is_num(xtrans) || !all(is.finite(xtrans)) ||
      (!is.null(T) && nrow(xtrans) != T) || (!is.null(q) && ncol(xtrans) != q) ||
      ncol(xtrans) < 1L)
    stop_arg("xtrans", what)
  storage.mode(xtrans) <- "double"
  xtrans
}
