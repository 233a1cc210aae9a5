# Plots of every fitted model, over the hooks of its family and chain.

#' Plot a fitted model
#'
#' Base-graphics views of a fit: `"series"` draws each observed variable
#' against time with the points coloured by the decoded (Viterbi) state,
#' `"posterior"` the smoothed probability of each state against time,
#' `"scatter"` the first two variables against each other, coloured by
#' decoded state (with each state's 95\% ellipse for normal states without
#' covariates), and `"residuals"` a normal QQ plot and the autocorrelation
#' function of each column of the forecast pseudo-residuals
#' ([residuals()][residuals.qvhmm]). A fit with transition covariates also
#' has `"transition"`: the transition probabilities against one covariate
#' (`covariate`, a column name or number of `xtrans`), the others held at
#' their means. Vertical dashed lines mark the boundaries of stacked series.
#'
#' @param x A fitted model from [fit_hmm()] or the `fit_mvn*()` fitters.
#' @param type Which view to draw.
#' @param col Colours of the states.
#' @param ... Further graphical parameters passed to [graphics::plot()];
#'   for `"transition"`, `covariate`.
#' @return `x`, invisibly.
#' @importFrom grDevices hcl.colors
#' @export
#' @examples
#' set.seed(1)
#' gamma <- matrix(c(0.9, 0.1, 0.1, 0.9), 2)
#' sim <- rmvnhmm(200, c(0.5, 0.5), gamma, list(c(0, 0), c(3, 3)),
#'                list(diag(2), diag(2)))
#' fit <- fit_mvnhmm(sim$series, 2, nstart = 2)
#' plot(fit)
#' plot(fit, type = "posterior")
#' plot(fit, type = "scatter")
#' plot(fit, type = "residuals")
plot.qvhmm <- function(x, type = NULL, col = hcl.colors(x$m, "Dark 3"), ...) {
  pc <- checked_pieces(x, "x")
  types <- c(names(pc$chain$plots), "series", "posterior", "scatter", "residuals")
  type <- if (is.null(type)) types[1] else match_type(type, types)
  if (type == "posterior") check_fit(x, "posterior", "x")
  if (length(col) < x$m) stop_arg("col", sprintf("%d colours, one per state", x$m))
  if (type %in% names(pc$chain$plots)) return(pc$chain$plots[[type]](x, pc, col, ...))
  if (type == "residuals") return(plot_residuals(x, ...))
  T <- x$nobs
  bounds <- cumsum(x$ntimes)[-length(x$ntimes)] + 0.5
  if (type == "series") {
    state <- predict(x, type = "viterbi")
    d <- ncol(x$y)
    op <- graphics::par(mfrow = c(d, 1), mar = c(2, 4, 1.5, 1), oma = c(2, 0, 1.5, 0))
    on.exit(graphics::par(op))
    nm <- var_names(x$y)
    for (k in seq_len(d)) {
      graphics::plot(seq_len(T), x$y[, k], type = "l", col = "grey75", xlab = "",
                     ylab = nm[k], ...)
      graphics::points(seq_len(T), x$y[, k], pch = 20, col = col[state])
      graphics::abline(v = bounds, lty = 2, col = "grey40")
      if (k == 1L) state_legend(x$m, col, pch = 20)
    }
    graphics::mtext("time", side = 1, outer = TRUE, line = 0.5)
    graphics::mtext("observations coloured by decoded state", side = 3, outer = TRUE,
                    adj = 0.05, line = 0.5)
  } else if (type == "posterior") {
    # Stacked bands: the height of band j at time t is P(state j | data).
    op <- graphics::par(mar = c(4, 4, 3, 1))
    on.exit(graphics::par(op))
    graphics::plot(NA, xlim = c(0.5, T + 0.5), ylim = c(0, 1), xaxs = "i", yaxs = "i",
                   xlab = "time", ylab = "posterior state probability", ...)
    upper <- t(apply(x$posterior, 1, cumsum))
    if (x$m == 1L) upper <- t(upper)
    lower <- cbind(0, upper[, -x$m, drop = FALSE])
    tt <- c(seq_len(T) - 0.5, seq_len(T) + 0.5)
    o <- order(tt)
    for (j in seq_len(x$m)) {
      graphics::polygon(c(tt[o], rev(tt[o])),
                        c(rep(upper[, j], 2)[o], rev(rep(lower[, j], 2)[o])),
                        col = col[j], border = NA)
    }
    graphics::abline(v = bounds, lty = 2, col = "grey20")
    state_legend(x$m, col, pch = 15)
  } else {
    if (ncol(x$y) < 2L) qv_stop("scatter_vars")
    state <- predict(x, type = "viterbi")
    nm <- var_names(x$y)
    graphics::plot(x$y[, 1], x$y[, 2], pch = 20, col = col[state], xlab = nm[1],
                   ylab = nm[2], ...)
    el <- if (!is.null(pc$family$ellipses)) pc$family$ellipses(pc$par)
    if (length(el)) {
      r <- sqrt(stats::qchisq(0.95, 2))
      a <- seq(0, 2 * pi, length.out = 100)
      for (j in seq_along(el)) {
        L <- t(chol(el[[j]]$cov[1:2, 1:2]))
        e <- t(el[[j]]$centre[1:2] + r * L %*% rbind(cos(a), sin(a)))
        graphics::lines(e, col = col[j], lwd = 2)
      }
    }
    graphics::legend("topleft", legend = state_names(x$m), col = col[seq_len(x$m)],
                     pch = 20, bty = "n", cex = 0.8)
  }
  invisible(x)
}

# QQ plots and autocorrelations of the pseudo-residuals, one row per column.
plot_residuals <- function(x, ...) {
  r <- residuals(x)
  d <- ncol(r)
  nm <- colnames(r)
  op <- graphics::par(mfrow = c(d, 2), mar = c(4, 4, 2, 1))
  on.exit(graphics::par(op))
  for (k in seq_len(d)) {
    v <- r[, k]
    stats::qqnorm(v, main = sprintf("Normal QQ plot: %s", nm[k]), pch = 20,
                  col = grDevices::adjustcolor("black", 0.4), ...)
    stats::qqline(v, col = "red")
    stats::acf(v, na.action = stats::na.pass, main = sprintf("ACF: %s", nm[k]))
  }
  invisible(x)
}
