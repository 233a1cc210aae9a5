# What the methods of a fit with transition covariates show of its chain:
# the matrix of every step, the curves against a covariate, the table of
# coefficients and the matrix at the covariates' means.

# T x m x m: slice [t, , ] the matrix of the step into row t of X.
gamma_slices <- function(beta, X, fg) {
  m <- dim(beta)[1]
  P <- aperm(xtrans_probs(beta, cbind(1, X), fg), c(3, 1, 2))
  dimnames(P) <- list(NULL, from = state_names(m), to = state_names(m))
  P
}

# The transition matrix at the means of the covariates.
gamma_at_means <- function(beta, xtrans, fg) {
  X <- matrix(c(1, colMeans(xtrans)), 1)
  matrix(xtrans_probs(beta, X, fg)[, , 1], dim(beta)[1])
}

# One row per free move, one column per coefficient.
beta_table <- function(beta, fg) {
  m <- dim(beta)[1]
  rows <- list()
  nm <- character(0)
  for (i in seq_len(m)) {
    fr <- xtrans_free(fg, i, m)
    ref <- xtrans_ref(fr)
    if (is.na(ref)) next
    for (j in setdiff(which(fr$u), ref)) {
      rows[[length(rows) + 1L]] <- beta[i, j, ]
      nm <- c(nm, sprintf("%d -> %d", i, j))
    }
  }
  if (!length(rows)) return(NULL)
  tab <- do.call(rbind, rows)
  dimnames(tab) <- list(nm, dimnames(beta)[[3]])
  tab
}

# State probabilities past the end: each series' filtered probabilities
# (rows of `last`) carried along its own future covariates, one matrix per
# step and series.
forecast_xtrans <- function(beta, fg, last, h, future) {
  m <- dim(beta)[1]
  out <- vector("list", length(h))
  pr <- last
  for (u in seq_len(max(h))) {
    for (k in seq_len(nrow(pr))) {
      P <- xtrans_probs(beta, cbind(1, future[[k]][u, , drop = FALSE]), fg)
      pr[k, ] <- pr[k, ] %*% matrix(P[, , 1], m)
    }
    out[h == u] <- list(pr)
  }
  out
}

# The transition probabilities against one covariate, the others held at
# their means: one panel per origin state, with pointwise bands from the
# covariance of the coefficients (delta method on the logit scale).
plot_transition <- function(x, beta, fg, col, gr, covariate = 1, bands = TRUE, ...) {
  X <- x$xtrans
  cn <- colnames(X)
  k <- if (is.character(covariate)) match(covariate, cn) else covariate
  if (length(k) != 1L || is.na(k) || !is_num(k) || k < 1 || k > ncol(X) || k != round(k))
    stop_arg("covariate", sprintf("a column of xtrans (one of %s)",
                                  paste(if (is.null(cn)) seq_len(ncol(X)) else cn,
                                        collapse = ", ")))
  check_flag(bands, "bands")
  grid <- seq(min(X[, k]), max(X[, k]), length.out = 200)
  G <- matrix(colMeans(X), length(grid), ncol(X), byrow = TRUE)
  G[, k] <- grid
  Z <- cbind(1, G)
  P <- xtrans_probs(beta, Z, fg)
  m <- x$m
  se <- if (bands) transition_se(x, beta, fg, Z)
  op <- graphics::par(mfrow = rev(grDevices::n2mfrow(m)), mar = c(4, 4, 2, 1),
                      oma = c(0, 0, if (is.null(gr$main)) 0 else 2.5, 0))
  on.exit(graphics::par(op))
  lab <- if (!is.null(gr$xlab)) gr$xlab else if (is.null(cn)) paste0("xtrans", k) else cn[k]
  z <- stats::qnorm(0.975)
  for (i in seq_len(m)) {
    graphics::plot(NA, xlim = if (is.null(gr$xlim)) range(grid) else gr$xlim,
                   ylim = if (is.null(gr$ylim)) c(0, 1) else gr$ylim, xlab = lab,
                   ylab = if (is.null(gr$ylab)) "transition probability" else gr$ylab,
                   main = sprintf("from state %d", i), ...)
    for (j in seq_len(m)) {
      p <- P[i, j, ]
      if (!is.null(se)) {
        s <- se[i, j, ]
        ok <- is.finite(s) & p > 0 & p < 1
        if (any(ok)) {
          eta <- stats::qlogis(p[ok])
          graphics::polygon(c(grid[ok], rev(grid[ok])),
                            c(stats::plogis(eta - z * s[ok]), rev(stats::plogis(eta + z * s[ok]))),
                            col = grDevices::adjustcolor(col[j], 0.2), border = NA)
        }
      }
      graphics::lines(grid, p, col = col[j], lwd = 2)
    }
    graphics::rug(X[, k], col = "grey60")
    if (i == 1L)
      graphics::legend("right", legend = paste("to", state_names(m)),
                       col = col[seq_len(m)], lty = 1, lwd = 2, bty = "n", cex = 0.8)
  }
  outer_title(gr$main)
  invisible(x)
}

# Standard errors of logit P(i -> j) at every row of Z (m x m x nrow(Z)),
# from vcov() of the coefficients; NULL when it cannot be formed.
transition_se <- function(x, beta, fg, Z) {
  V <- tryCatch(suppressWarnings(vcov(x)), error = function(e) NULL)
  if (is.null(V)) return(NULL)
  nm <- grep("^beta\\[", rownames(V), value = TRUE)
  nm <- nm[is.finite(diag(V)[nm])]
  if (!length(nm)) return(NULL)
  idx <- t(vapply(strsplit(gsub("beta\\[|\\]", "", nm), ","), as.integer, integer(3)))
  lp <- function(b) stats::qlogis(pmin(pmax(xtrans_probs(b, Z, fg), 1e-300), 1 - 1e-16))
  base <- lp(beta)
  J <- lapply(seq_along(nm), function(a) {
    h <- 1e-6 * max(1, abs(beta[idx[a, , drop = FALSE]]))
    b <- beta
    b[idx[a, , drop = FALSE]] <- b[idx[a, , drop = FALSE]] + h
    (lp(b) - base) / h
  })
  Vb <- V[nm, nm, drop = FALSE]
  out <- array(0, dim(base))
  for (a in seq_along(nm)) for (b in seq_along(nm)) out <- out + J[[a]] * J[[b]] * Vb[a, b]
  sqrt(pmax(out, 0))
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
