# The formula and data-frame interface of fit_hmm(): formulas and columns of
# `data` turned into the matrices the fitter takes (responses y, covariates
# x, transition covariates, times, series lengths), and the same for new
# data under a fitted model.
#
# The parsed result holds a list of response blocks, each with its own
# response matrix `y`, covariates `x` and family, so that models of several
# blocks (one family per block) plug in; a fit takes one block today.

is_formula <- function(f) inherits(f, "formula")

# Formulas of the response blocks: one formula or a list of them.
is_formula_input <- function(y) {
  is_formula(y) || (is.list(y) && !is.data.frame(y) && length(y) > 0L &&
                      all(vapply(y, is_formula, logical(1))))
}

# The value of `id`, given unquoted (a column of `data`), as a column's name
# or as a vector; NULL when not given.
id_value <- function(expr, data, env) {
  if (is.null(expr)) return(NULL)
  if (is.name(expr) && is.data.frame(data) && as.character(expr) %in% names(data))
    return(list(value = data[[as.character(expr)]], name = as.character(expr)))
  v <- eval(expr, env)
  if (is.character(v) && length(v) == 1L && is.data.frame(data) && v %in% names(data))
    return(list(value = data[[v]], name = v))
  if (is.null(v)) NULL else list(value = v, name = NULL)
}

# Rows named in messages: the first five.
first_rows <- function(r) {
  paste(c(utils::head(r, 5L), if (length(r) > 5L) "..."), collapse = ", ")
}

# A design matrix from the right-hand side of a formula: factors and
# interactions expanded by model.matrix() as lm() does, without the
# intercept column (the states' means, or the transitions, have their own).
# A missing value in a variable is an error that names it.
frame_design <- function(formula, data, arg, xlev = NULL, rows = NULL) {
  data <- frame_plain(data)
  tt <- stats::delete.response(stats::terms(formula, data = data))
  mf <- stats::model.frame(tt, data, na.action = stats::na.pass, xlev = xlev,
                           drop.unused.levels = is.null(xlev))
  check_frame_na(mf, arg)
  if (!is.null(rows) && nrow(mf) != rows) qv_stop("frame_rows", arg, rows, nrow(mf))
  X <- stats::model.matrix(tt, mf)
  keep <- colnames(X) != "(Intercept)"
  X <- X[, keep, drop = FALSE]
  attr(X, "assign") <- NULL
  attr(X, "contrasts") <- NULL
  rownames(X) <- NULL
  list(X = if (ncol(X)) X, terms = tt, xlevels = stats::.getXlevels(tt, mf), n = nrow(mf))
}

check_frame_na <- function(mf, arg) {
  for (v in names(mf)) {
    bad <- which(is.na(mf[[v]]))
    if (is.matrix(mf[[v]])) bad <- which(rowSums(is.na(mf[[v]])) > 0)
    if (length(bad)) qv_stop("frame_na", arg, v, first_rows(bad))
  }
}

# One response block: the response matrix (NA = missing) and the covariates
# of the right-hand side.
frame_block <- function(formula, data, xlev = NULL) {
  if (length(formula) != 3L)
    qv_stop("formula_response", paste(deparse(formula), collapse = " "))
  env <- environment(formula)
  lhs <- formula[[2]]
  data <- frame_plain(data)
  # A factor or text response would be coded as numbers by cbind(); alone
  # on the left it is a categorical response, coded once its family is known.
  if (!is.name(lhs)) {
    for (v in all.vars(lhs)) {
      val <- if (is.data.frame(data) && v %in% names(data)) data[[v]] else
        tryCatch(get(v, envir = env), error = function(e) NULL)
      if (!is.null(val) && !is_num(ts_plain(val)) && !inherits(val, "AsIs"))
        qv_stop("frame_column", v, if (is.null(data)) "y" else "data", column_kind(val))
    }
  }
  resp <- ts_plain(eval(lhs, if (is.data.frame(data)) data else NULL, env))
  levels <- NULL
  if (is.null(dim(resp)) && (is.factor(resp) || is.character(resp))) {
    f <- if (is.factor(resp)) resp else factor(resp)
    levels <- levels(f)
    resp <- as.double(unclass(f))
  } else if (is.null(dim(resp)) && !is_num(resp) && !inherits(resp, "AsIs")) {
    qv_stop("frame_column", paste(deparse(lhs), collapse = ""),
            if (is.null(data)) "y" else "data", column_kind(resp))
  }
  if (is.data.frame(resp)) resp <- frame_matrix(resp, "y")
  if (is.null(dim(resp))) {
    resp <- matrix(resp, ncol = 1L, dimnames = list(NULL, paste(deparse(lhs), collapse = "")))
  } else if (is.null(colnames(resp))) {
    colnames(resp) <- paste0("y", seq_len(ncol(resp)))
  }
  rhs <- formula
  rhs[[2]] <- NULL
  des <- frame_design(rhs, data, "data", xlev = xlev, rows = nrow(resp))
  list(y = unclass(resp), x = des$X, formula = formula, terms = des$terms, xlevels = des$xlevels,
       family = NULL, levels = levels)
}

# A numeric ts column is taken as its values.
ts_plain <- function(v) {
  if (stats::is.ts(v) && is_num(unclass(v))) {
    v <- unclass(v)
    attr(v, "tsp") <- NULL
  }
  v
}

frame_plain <- function(data) {
  if (is.data.frame(data)) data[] <- lapply(data, ts_plain)
  data
}

# A block's factor response under its family: the levels' codes for a
# categorical family (against the family's levels when it names them, or
# `levels`, those of a fit); for any other family an error naming the column.
frame_factor <- function(b, family, levels = NULL) {
  if (is.null(b$levels)) return(list(y = b$y, family = family))
  family <- as_qv_family(family)
  if (is.null(family_entry(family)$input)) qv_stop("factor_response", colnames(b$y)[1])
  f <- factor(b$levels[b$y[, 1]], levels = b$levels)
  if (!is.null(levels) && is.null(family$levels)) family$levels <- levels
  fi <- family_input(family, f)
  list(y = matrix(fi$y, ncol = 1L, dimnames = list(NULL, colnames(b$y))), family = fi$family)
}

# The parsed model frame of a fit from formulas: the response blocks, the
# chain's inputs from `times` and `transition`, the series from `id` (or
# `ntimes`), and the rows and time index of `data` they came from.
hmm_frame <- function(formula, data, times, transition, id, ntimes) {
  forms <- if (is_formula(formula)) list(formula) else formula
  if (!is.null(data) && !is.data.frame(data)) stop_arg("data", "a data frame")
  blocks <- lapply(forms, frame_block, data = data)
  n <- nrow(blocks[[1]]$y)
  for (b in blocks)
    if (nrow(b$y) != n) qv_stop("frame_rows", "y", n, nrow(b$y))
  out <- list(blocks = blocks, n = n)
  if (!is.null(transition)) {
    if (!is_formula(transition)) stop_arg("transition", "a one-sided formula such as ~ z")
    des <- frame_design(transition, data, "transition", rows = n)
    if (is.null(des$X)) stop_arg("transition", "a formula with at least one covariate")
    out$xtrans <- des$X
    out$transition <- list(terms = des$terms, xlevels = des$xlevels)
  }
  tm <- frame_times(times, data, n)
  out$times <- tm$value
  out$times_def <- tm$def
  out$time <- if (!is.null(tm$time)) tm$time else frame_time_column(data)
  out$id <- id$name
  out$row_names <- if (is.data.frame(data)) row.names(data)
  out <- frame_series(out, id, ntimes)
  out
}

# `times` as a formula (~ t), a column name or a vector; dates count in days
# and date-times in seconds. The original values are the fit's time index.
frame_times <- function(times, data, n) {
  if (is.null(times)) return(list())
  def <- NULL
  if (is_formula(times)) {
    def <- times
    v <- eval(times[[length(times)]], if (is.data.frame(data)) data else NULL,
              environment(times))
  } else if (is.character(times) && length(times) == 1L && is.data.frame(data) &&
             times %in% names(data)) {
    def <- times
    v <- data[[times]]
  } else {
    v <- times
  }
  name <- if (is_formula(def)) paste(deparse(def[[length(def)]]), collapse = "") else
    if (is.character(def)) def else "times"
  if (length(v) != n) qv_stop("frame_rows", "times", n, length(v))
  bad <- which(is.na(v))
  if (length(bad)) qv_stop("frame_na", "times", name, first_rows(bad))
  time <- if (inherits(v, c("Date", "POSIXt"))) v
  num <- if (inherits(v, "POSIXt")) as.numeric(as.POSIXct(v)) else as.numeric(v)
  if (!is_num(unclass(v)) && is.null(time))
    stop_arg("times", "numeric observation times, dates or date-times")
  list(value = num, def = def, time = time)
}

# The first column of dates or date-times of `data`, kept as the time index.
frame_time_column <- function(data) {
  if (!is.data.frame(data)) return(NULL)
  k <- which(vapply(data, inherits, logical(1), what = c("Date", "POSIXt")))
  if (length(k)) data[[k[1]]]
}

# Series from `id`: rows of one id form a series; an id whose rows are not
# contiguous has them gathered in their order, series in the order of each
# id's first row (the fit keeps the rows it took in `rows`, and methods
# return results in the order of `data`).
frame_series <- function(fr, id, ntimes) {
  n <- fr$n
  if (!is.null(id)) {
    if (!is.null(ntimes)) qv_stop("id_with_ntimes")
    g <- id$value
    if (length(g) != n) qv_stop("frame_rows", "id", n, length(g))
    if (anyNA(g)) qv_stop("frame_na", "id", if (is.null(id$name)) "id" else id$name,
                          first_rows(which(is.na(g))))
    key <- match(g, unique(g))
    o <- order(key)
    fr$ntimes <- as.double(tabulate(key))
    fr$ids <- unique(g)
    if (!identical(o, seq_len(n))) fr$rows <- o
  } else {
    fr$ntimes <- if (is.null(ntimes)) n else ntimes
  }
  o <- fr$rows
  if (!is.null(o)) {
    fr$blocks <- lapply(fr$blocks, function(b) {
      b$y <- b$y[o, , drop = FALSE]
      if (!is.null(b$x)) b$x <- b$x[o, , drop = FALSE]
      b
    })
    if (!is.null(fr$xtrans)) fr$xtrans <- fr$xtrans[o, , drop = FALSE]
    if (!is.null(fr$times)) fr$times <- fr$times[o]
  }
  fr
}

# Series grouped by an id vector in the matrix interface: the rows of y and
# of the per-row inputs are gathered by id as frame_series() does.
matrix_series <- function(id, n, ntimes) {
  fr <- frame_series(list(n = n, blocks = list()), id, ntimes)
  list(ntimes = fr$ntimes, rows = fr$rows, ids = fr$ids)
}

take <- function(v, o) {
  if (is.null(v) || is.null(o)) v else if (is.null(dim(v))) v[o] else v[o, , drop = FALSE]
}

# Covariates that already hold an intercept, or columns that are linearly
# dependent (among themselves or with the intercept that quorval adds), are
# refused by name. Judged on standardised columns, so units do not matter.
check_design <- function(x, arg) {
  if (is.null(x) || !ncol(x)) return(invisible(x))
  rng <- apply(x, 2, function(v) diff(range(v)))
  big <- apply(abs(x), 2, max)
  const <- which(!(rng > 1e-12 * big))
  if (length(const))
    qv_stop("second_intercept", arg, sprintf("a constant column, %s", column_label(x, const[1])))
  # Centred columns are dependent when the columns are, with or without the
  # intercept; the intercept takes part when the dependency's constant,
  # sum(b * means), is not zero.
  mn <- colMeans(x) / rng
  Z <- scale(x, center = TRUE, scale = rng)
  q <- qr(Z, tol = 1e-9)
  if (q$rank < ncol(Z)) {
    k <- q$pivot[q$rank + 1L]
    kept <- q$pivot[seq_len(q$rank)]
    b <- if (length(kept)) qr.coef(qr(Z[, kept, drop = FALSE]), Z[, k]) else numeric(0)
    part <- sort(c(kept[abs(b) > 1e-8], k))
    lev <- mn[k] - sum(b * mn[kept])
    with_one <- abs(lev) > 1e-8 * (abs(mn[k]) + sum(abs(b * mn[kept])))
    cols <- vapply(part, function(j) column_label(x, j), "")
    qv_stop("collinear_columns", paste(cols, collapse = ", "), arg,
            if (with_one) " together with the intercept that quorval adds" else "")
  }
  invisible(x)
}

# ---- new data under a fitted formula ------------------------------------------

# The inputs of `newdata` (a data frame with the formula's variables) under
# a fit from a formula: responses, covariates, series, and the chain's
# inputs (times, transition covariates).
frame_newdata <- function(object, newdata, ntimes = NULL) {
  def <- object$frame
  if (!is.data.frame(newdata))
    qv_stop("newdata_frame", paste(def$vars, collapse = ", "))
  blks <- lapply(def$blocks, function(b) frame_block(b$formula, newdata, xlev = b$xlevels))
  # A factor response is coded by the levels of the fit's family.
  fam <- model_of(object)$family
  fams <- if (identical(fam$name, "blocks")) fam$families else list(fam)
  blks <- Map(function(b, f) {
    b$y <- frame_factor(b, f)$y
    b
  }, blks, fams)
  n <- nrow(blks[[1]]$y)
  fr <- list(blocks = blks, n = n)
  if (!is.null(def$transition)) {
    des <- frame_design(def$transition$terms, newdata, "newdata",
                        xlev = def$transition$xlevels, rows = n)
    fr$xtrans <- des$X
  }
  if (!is.null(def$times)) fr$times <- frame_times(def$times, newdata, n)$value
  id <- if (!is.null(def$id) && def$id %in% names(newdata) && is.null(ntimes))
    list(value = newdata[[def$id]], name = def$id)
  fr <- frame_series(fr, id, ntimes)
  fr$time <- frame_time_column(newdata)
  fr$row_names <- row.names(newdata)
  fr
}

# What a fit keeps of its formulas, for new data and for update().
frame_def <- function(fr, times) {
  list(blocks = lapply(fr$blocks, function(b) b[c("formula", "xlevels")]),
       transition = fr$transition, times = fr$times_def, id = fr$id,
       vars = unique(unlist(lapply(fr$blocks, function(b) all.vars(b$formula)))))
}
