# Plots of every fitted model, over the hooks of its family and chain.

# State colours by state number, the same for every m, so that state 2 has
# the same colour in a fit with 2 states as in one with 5 (colour-blind
# safe: Okabe and Ito's palette, then darker tones).
state_palette <- function(m) {
  pal <- c("#0072B2", "#D55E00", "#009E73", "#CC79A7", "#E69F00", "#56B4E9", "#F0E442",
           "#000000", "#882255", "#117733", "#332288", "#999933")
  if (m <= length(pal)) pal[seq_len(m)] else grDevices::hcl.colors(m, "Dark 3")
}

#' Plot a fitted model
#'
#' Base-graphics views of a fit: `"series"` draws each observed variable
#' against time with the points coloured by the decoded (Viterbi) state,
#' `"posterior"` the smoothed probability of each state against time,
#' `"scatter"` the first two variables against each other (a pairs view of
#' every pair for more than two), coloured by decoded state, with each
#' state's 95% ellipse for normal states without covariates, and
#' `"residuals"` for each column of the forecast pseudo-residuals
#' ([residuals()][residuals.qvhmm]) a normal QQ plot, the autocorrelation
#' function and that of the squared residuals (where volatility regimes
#' show). A fit with transition covariates also has `"transition"` (its
#' default): the transition probabilities against one covariate
#' (`covariate`, a column name or number of `xtrans`), the others held at
#' their means, with pointwise 95% bands from [vcov()][vcov.qvhmm] (by the
#' delta method on the logit scale; `bands = FALSE` leaves them out).
#' Vertical dashed lines mark the boundaries of stacked series.
#'
#' The time axis is that of the data: the dates or times of a fit to a time
#' series or a data frame with a date column, the observation times of a
#' continuous-time fit, the row number otherwise. States have fixed
#' colours by their number (the same for any number of states); see
#' [relabel()] to order them.
#'
#' @param x A fitted model from [fit_hmm()] or the `fit_mvn*()` fitters.
#' @param type Which view to draw; by default the first of the fit's views.
#' @param col Colours of the states.
#' @param main,xlab,ylab,xlim,ylim As in [graphics::plot()]: `main` is one
#'   title over the whole figure; `ylab` may give one label per panel.
#' @param ... Further graphical parameters passed to the panels (for
#'   `"transition"`, also `covariate` and `bands`).
#' @return `x`, invisibly.
#' @export
#' @examples
#' # Daily returns (%) of two stock indexes: the dates of the ts on the time
#' # axis, and the calm regime as state 1.
#' r <- 100 * diff(log(EuStockMarkets))
#' set.seed(1)
#' fit <- relabel(fit_mvnhmm(r[, c("DAX", "FTSE")], 2, nstart = 2), "variance")
#' plot(fit, ylab = c("DAX (%)", "FTSE (%)"))
#' plot(fit, type = "posterior", xlim = c(1997, 1998.7), main = "1997 and 1998")
#' plot(fit, type = "scatter")
#' plot(fit, type = "residuals")
plot.qvhmm <- function(x, type = NULL, col = state_palette(x$m), main = NULL, xlab = NULL,
                       ylab = NULL, xlim = NULL, ylim = NULL, ...) {
  pc <- checked_pieces(x, "x")
  types <- c(names(pc$chain$plots), "series", "posterior", "scatter", "residuals")
  type <- if (is.null(type)) types[1] else match_type(type, types)
  if (type == "posterior") check_fit(x, "posterior", "x")
  if (length(col) < x$m) stop_arg("col", sprintf("%d colours, one per state", x$m))
  gr <- list(main = main, xlab = xlab, ylab = ylab, xlim = xlim, ylim = ylim)
  if (type %in% names(pc$chain$plots)) return(pc$chain$plots[[type]](x, pc, col, gr, ...))
  switch(type,
         series = plot_series(x, col, gr, ...),
         posterior = plot_posterior(x, col, gr, ...),
         scatter = plot_scatter(x, pc, col, gr, ...),
         residuals = plot_residuals(x, gr, ...))
  invisible(x)
}

# The time of every row: the fit's index (dates, times) when it has one, the
# observation times of a continuous-time chain, the row number otherwise.
time_axis <- function(x) {
  idx <- x$index$time
  if (!is.null(idx) && length(idx) == x$nobs) return(idx)
  if (is.numeric(x$times) && length(x$times) == x$nobs) return(x$times)
  seq_len(x$nobs)
}

# Where consecutive series meet, on the time axis (NULL for one series or
# series whose times restart).
series_bounds <- function(x, tt) {
  if (length(x$ntimes) < 2L) return(NULL)
  ends <- cumsum(x$ntimes)[-length(x$ntimes)]
  if (inherits(tt, c("Date", "POSIXt")) || !is.numeric(tt) || identical(tt, seq_len(x$nobs)))
    return(if (is.numeric(tt) && identical(tt, seq_len(x$nobs))) ends + 0.5 else tt[ends])
  if (any(diff(tt) < 0)) return(NULL)
  (tt[ends] + tt[ends + 1]) / 2
}

# An outer title over a figure of panels, kept inside the device.
outer_title <- function(main) {
  if (is.null(main) || !nzchar(main[1])) return(invisible())
  graphics::mtext(main, side = 3, outer = TRUE, line = 0.3, font = 2, cex = 1.1)
}

plot_series <- function(x, col, gr, ...) {
  state <- predict(x, type = "viterbi")
  tt <- time_axis(x)
  d <- ncol(x$y)
  nm <- if (is.null(gr$ylab)) var_names(x$y) else rep_len(gr$ylab, d)
  op <- graphics::par(mfrow = c(d, 1), mar = c(2, 4, 1, 1), oma = c(2.5, 0, 2.5, 0))
  on.exit(graphics::par(op))
  bounds <- series_bounds(x, tt)
  for (k in seq_len(d)) {
    graphics::plot(tt, x$y[, k], type = "l", col = "grey75", xlab = "", ylab = nm[k],
                   xlim = gr$xlim, ylim = gr$ylim, ...)
    graphics::points(tt, x$y[, k], pch = 20, col = col[state])
    if (length(bounds)) graphics::abline(v = bounds, lty = 2, col = "grey40")
    if (k == 1L) state_legend(x$m, col, pch = 20)
  }
  graphics::mtext(if (is.null(gr$xlab)) "time" else gr$xlab, side = 1, outer = TRUE,
                  line = 1)
  outer_title(if (is.null(gr$main)) "Observations coloured by decoded state" else gr$main)
}

plot_posterior <- function(x, col, gr, ...) {
  tt <- time_axis(x)
  T <- x$nobs
  num <- as.numeric(tt)
  # Each row's band spans halfway to its neighbours.
  mid <- if (T > 1) (num[-1] + num[-T]) / 2 else numeric(0)
  half <- if (T > 1) c(num[1] - (mid[1] - num[1]), mid) else num - 0.5
  left <- half
  right <- c(mid, if (T > 1) num[T] + (num[T] - mid[T - 1]) else num + 0.5)
  op <- graphics::par(mar = c(4, 4, 3.5, 1))
  on.exit(graphics::par(op))
  xl <- if (is.null(gr$xlim)) range(left, right) else as.numeric(gr$xlim)
  graphics::plot(NA, xlim = xl, ylim = if (is.null(gr$ylim)) c(0, 1) else gr$ylim,
                 xaxs = "i", yaxs = "i", xaxt = if (inherits(tt, c("Date", "POSIXt"))) "n" else "s",
                 xlab = if (is.null(gr$xlab)) "time" else gr$xlab,
                 ylab = if (is.null(gr$ylab)) "posterior state probability" else gr$ylab,
                 main = if (is.null(gr$main)) "" else gr$main, ...)
  if (inherits(tt, "Date")) graphics::axis.Date(1, tt)
  if (inherits(tt, "POSIXt")) graphics::axis.POSIXct(1, tt)
  upper <- t(apply(x$posterior, 1, cumsum))
  if (x$m == 1L) upper <- t(upper)
  lower <- cbind(0, upper[, -x$m, drop = FALSE])
  xs <- as.vector(rbind(left, right))
  for (j in seq_len(x$m)) {
    graphics::polygon(c(xs, rev(xs)), c(rep(upper[, j], each = 2), rev(rep(lower[, j], each = 2))),
                      col = col[j], border = NA)
  }
  bounds <- series_bounds(x, tt)
  if (length(bounds)) graphics::abline(v = as.numeric(bounds), lty = 2, col = "grey20")
  state_legend(x$m, col, pch = 15)
}

plot_scatter <- function(x, pc, col, gr, ...) {
  d <- ncol(x$y)
  if (d < 2L) qv_stop("scatter_vars")
  state <- predict(x, type = "viterbi")
  nm <- var_names(x$y)
  el <- if (!is.null(pc$family$ellipses)) pc$family$ellipses(pc$par)
  ellipse <- function(j, a, b) {
    r <- sqrt(stats::qchisq(0.95, 2))
    u <- seq(0, 2 * pi, length.out = 100)
    S <- el[[j]]$cov[c(a, b), c(a, b)]
    L <- t(chol(S))
    t(el[[j]]$centre[c(a, b)] + r * L %*% rbind(cos(u), sin(u)))
  }
  if (d > 2L) {
    panel <- function(u, v, ...) {
      graphics::points(u, v, pch = 20, col = col[state], ...)
    }
    graphics::pairs(x$y, labels = nm, panel = panel, oma = c(3, 3, 5, 3),
                    main = if (is.null(gr$main)) "Observations coloured by decoded state" else
                      gr$main, ...)
    return(invisible())
  }
  graphics::plot(x$y[, 1], x$y[, 2], pch = 20, col = col[state],
                 xlab = if (is.null(gr$xlab)) nm[1] else gr$xlab,
                 ylab = if (is.null(gr$ylab)) nm[2] else gr$ylab,
                 xlim = gr$xlim, ylim = gr$ylim, main = if (is.null(gr$main)) "" else gr$main,
                 ...)
  for (j in seq_along(el)) graphics::lines(ellipse(j, 1, 2), col = col[j], lwd = 2)
  graphics::legend("topleft", legend = state_names(x$m), col = col[seq_len(x$m)],
                   pch = 20, bty = "n", cex = 0.8)
}

# For each column of the pseudo-residuals: a normal QQ plot, the ACF and the
# ACF of the squares.
plot_residuals <- function(x, gr = list(), ...) {
  r <- residuals(x)
  nm <- colnames(r)
  # Plain columns: a time series' lags would otherwise be read in its units.
  r <- matrix(as.numeric(r), ncol = length(nm))
  d <- ncol(r)
  op <- graphics::par(mfrow = c(d, 3), mar = c(4, 4, 3.5, 1), oma = c(0, 0, 2.5, 0),
                      cex.main = 0.9)
  on.exit(graphics::par(op))
  for (k in seq_len(d)) {
    v <- r[, k]
    stats::qqnorm(v, main = sprintf("QQ: %s", nm[k]), pch = 20,
                  col = grDevices::adjustcolor("black", 0.4), xlim = gr$xlim, ylim = gr$ylim,
                  ...)
    stats::qqline(v, col = "red")
    stats::acf(v, na.action = stats::na.pass, main = sprintf("ACF: %s", nm[k]))
    stats::acf(v^2, na.action = stats::na.pass, main = sprintf("ACF of squares: %s", nm[k]),
               ylab = "ACF")
  }
  outer_title(if (is.null(gr$main)) "Forecast pseudo-residuals" else gr$main)
  invisible(x)
}

#' Order or relabel the states of a fit
#'
#' States of a hidden Markov model are numbered arbitrarily; `relabel()`
#' renumbers them, with every estimate, the posterior and the starts table
#' following, so that fits of the same data (or of different numbers of
#' states) show comparable states in the same colours.
#'
#' @param fit A fitted model.
#' @param order The new order: a permutation of `1:m` (state `order[1]`
#'   becomes state 1), `"mean"` or `"variance"` (increasing mean or
#'   variance of column `column` of the observations, for families that
#'   have them), or a function of the fit returning one number per state to
#'   sort by.
#' @param column For `"mean"` and `"variance"`: the column (number or name).
#' @return The fit with its states renumbered.
#' @export
#' @examples
#' set.seed(1)
#' gamma <- matrix(c(0.9, 0.1, 0.1, 0.9), 2)
#' sim <- rmvnhmm(200, c(0.5, 0.5), gamma, list(c(0, 5), c(3, 0)),
#'                list(diag(2), diag(2)))
#' fit <- fit_mvnhmm(sim$series, 2, nstart = 2)
#' sapply(relabel(fit, "mean", column = 2)$mu, `[`, 2)
#' relabel(fit, c(2, 1))$gamma
relabel <- function(fit, order, column = 1) {
  pc <- checked_pieces(fit, "fit", more = "posterior")
  m <- fit$m
  o <- if (is.function(order)) {
    key <- order(fit)
    if (!is_num(key) || length(key) != m) stop_arg("order", sprintf(
      "a function returning %d numbers, one per state", m))
    base::order(key)
  } else if (is.character(order)) {
    what <- match_type(order, c("mean", "variance"), "order")
    mom <- if (!is.null(pc$family$moments)) pc$family$moments(pc$par)
    if (is.null(mom)) qv_stop("unsupported", sprintf("order = \"%s\"", what), pc$family$title)
    M <- mom[[what]]
    k <- if (is.character(column)) match(column, var_names(fit$y)) else column
    if (length(k) != 1L || is.na(k) || !is_num(k) || k < 1 || k > ncol(M) || k != round(k))
      stop_arg("column", sprintf("a column of the observations (1 to %d, or a name)", ncol(M)))
    base::order(M[, k])
  } else {
    if (!is_num(order) || length(order) != m || !setequal(order, seq_len(m)))
      stop_arg("order", sprintf("a permutation of 1:%d, \"mean\", \"variance\" or a function", m))
    as.integer(order)
  }
  if (identical(pc$family$reorder(pc$par, o), pc$par) && !identical(o, seq_len(m)))
    qv_stop("unsupported", "relabel()", pc$family$title)
  par <- pc$chain$reorder(pc$family$reorder(pc$par, o), o)
  for (f in names(par)) fit[f] <- list(par[[f]])
  fit$posterior <- fit$posterior[, o, drop = FALSE]
  fit <- pc$family$label(fit, fit$y, fit$x)
  if (!is.null(pc$chain$label_fit)) fit <- pc$chain$label_fit(fit)
  fit
}
