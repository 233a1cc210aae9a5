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
# their means: one panel per origin state.
plot_transition <- function(x, beta, fg, col, covariate = 1, ...) {
  X <- x$xtrans
  cn <- colnames(X)
  k <- if (is.character(covariate)) match(covariate, cn) else covariate
  if (length(k) != 1L || is.na(k) || !is_num(k) || k < 1 || k > ncol(X) || k != round(k))
    stop_arg("covariate", sprintf("a column of xtrans (one of %s)",
                                  paste(if (is.null(cn)) seq_len(ncol(X)) else cn,
                                        collapse = ", ")))
  grid <- seq(min(X[, k]), max(X[, k]), length.out = 200)
  G <- matrix(colMeans(X), length(grid), ncol(X), byrow = TRUE)
  G[, k] <- grid
  P <- xtrans_probs(beta, cbind(1, G), fg)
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
