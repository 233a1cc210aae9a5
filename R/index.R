# The time index of a fit's input, kept so that methods which return one row
# per time point give them back in the input's class and order.
#
# fit$index (NULL for a plain matrix) is a list:
#   type   "ts", "zoo" or "frame"
#   time   the time of each fitted row, in the fit's row order: a Date,
#          POSIXct or numeric vector (time() of a ts, index() of a zoo or
#          xts series, the first date column of `data` or the `times`
#          given), or NULL; plots put it on their x-axis
#   rows   "frame": the rows of `data` in the fit's order, NULL when that is
#          the order of `data` (rows of an id gathered into one series)
#   names  "frame": the row names of `data`, in its order
#   tsp    "ts": tsp() of the series
#   class  "zoo": the class of the series (zoo or xts)

# The index of observations given as a matrix-like object.
index_of <- function(y) {
  if (inherits(y, "zoo")) {
    return(list(type = "zoo", time = zoo::index(y), class = class(y)))
  }
  if (inherits(y, "ts")) {
    return(list(type = "ts", time = as.numeric(stats::time(y)), tsp = stats::tsp(y)))
  }
  if (is.data.frame(y)) {
    rn <- attr(y, "row.names")
    return(list(type = "frame", time = frame_time_column(y),
                names = if (is.character(rn)) rn))
  }
  NULL
}

# The index of a parsed model frame.
frame_index <- function(fr) {
  time <- fr$time
  if (!is.null(time) && !is.null(fr$rows)) time <- time[fr$rows]
  list(type = "frame", time = time, rows = fr$rows,
       names = if (!is.null(fr$row_names) && !is.integer(fr$row_names)) fr$row_names)
}

# Rows of a result (a matrix or vector, one row per fitted time point) in
# the class and order of the input that `index` describes.
as_input <- function(out, index) {
  if (is.null(index)) return(out)
  n <- if (is.null(dim(out))) length(out) else nrow(out)
  switch(index$type,
    ts = if (n == round((index$tsp[2] - index$tsp[1]) * index$tsp[3]) + 1L)
      stats::ts(out, start = index$tsp[1], frequency = index$tsp[3]) else out,
    zoo = if ("xts" %in% index$class && requireNamespace("xts", quietly = TRUE))
      xts::xts(out, order.by = index$time) else zoo::zoo(out, index$time),
    frame = {
      if (!is.null(index$rows)) {
        back <- order(index$rows)
        out <- if (is.null(dim(out))) out[back] else out[back, , drop = FALSE]
      }
      if (!is.null(index$names) && !is.null(dim(out))) rownames(out) <- index$names
      out
    },
    out)
}
