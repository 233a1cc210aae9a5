# Argument checks of the R functions. Each failure names the argument and says
# what was expected, so the compiled kernels only ever see well-formed input.

stop_arg <- function(arg, what) qv_stop("arg_must_be", arg, what)

# all(is.finite(x)) without the logical copy of x, which a fit of 10^7 rows
# would carry in its peak memory.
all_finite <- function(x) {
  length(x) == 0L || (!anyNA(x) && is.finite(min(x)) && is.finite(max(x)))
}

is_num <- function(x) (is.numeric(x) || is.logical(x)) && !is.object(x)

# Whether x may hold an infinite value, without a logical copy of x (all
# missing also answers TRUE, which only costs the caller a closer look).
any_infinite <- function(x) {
  length(x) > 0L &&
    any(is.infinite(suppressWarnings(c(min(x, na.rm = TRUE), max(x, na.rm = TRUE)))))
}

check_matrix <- function(x, arg, finite = TRUE) {
  if (!is.matrix(x) || !is_num(x) || (finite && !all_finite(x)))
    stop_arg(arg, if (finite) "a numeric matrix with finite entries" else "a numeric matrix")
  invisible(x)
}

check_square <- function(x, arg, m = NULL) {
  check_matrix(x, arg)
  if (nrow(x) != ncol(x) || (!is.null(m) && nrow(x) != m))
    stop_arg(arg, if (is.null(m)) "a square matrix" else sprintf("a %d x %d matrix", m, m))
  invisible(x)
}

check_scalar <- function(x, arg, what = "a finite number") {
  if (!is_num(x) || length(x) != 1L || !is.finite(x)) stop_arg(arg, what)
  invisible(x)
}

# A count: TRUE is not 1 here.
check_whole <- function(x, arg, min = 0) {
  what <- sprintf("a whole number of at least %s", format(min))
  if (!is.numeric(x)) stop_arg(arg, what)
  check_scalar(x, arg, what)
  if (x != round(x) || x < min || x > .Machine$integer.max) stop_arg(arg, what)
  invisible(x)
}

# match.arg() that names the argument and its choices in its error. The
# choices default to those in the calling function's formals; as with
# match.arg(), the default vector itself or NULL gives the first choice and
# unique abbreviations are accepted.
match_choice <- function(arg, choices, name = deparse(substitute(arg))) {
  if (missing(choices)) {
    parent <- sys.parent()
    choices <- eval(formals(sys.function(parent))[[name]], envir = sys.frame(parent))
  }
  if (is.null(arg) || identical(arg, choices)) return(choices[1L])
  i <- if (is.character(arg) && length(arg) == 1L && !is.na(arg)) pmatch(arg, choices) else NA
  if (is.na(i)) stop_arg(name, paste("one of", paste0('"', choices, '"', collapse = ", ")))
  choices[i]
}

# A confidence level; NA is refused here, not by the comparison it would reach.
check_level <- function(level, arg = "level") {
  if (!is_num(level) || length(level) != 1L || is.na(level) || !(level > 0 && level < 1))
    stop_arg(arg, "a number between 0 and 1")
  invisible(level)
}

check_flag <- function(x, arg) {
  if (!is.logical(x) || length(x) != 1L || is.na(x)) stop_arg(arg, "TRUE or FALSE")
  invisible(x)
}

check_vector <- function(x, arg, len = NULL) {
  if (!is_num(x) || (!is.null(dim(x)) && length(dim(x)) > 2L) || !all(is.finite(x)) ||
      (!is.null(len) && length(x) != len))
    stop_arg(arg, if (is.null(len)) "a numeric vector with finite entries" else
      sprintf("a numeric vector of length %d with finite entries", len))
  invisible(x)
}

# Probabilities must be non-negative and add up to 1 up to rounding.
prob_tol <- 1e-8

# Each of these checks has a predicate (is_*) and a description (what_*), which
# the checks of fitted objects share.
is_prob <- function(x, len) {
  is_num(x) && length(x) == len && all(is.finite(x)) && all(x >= 0) &&
    abs(sum(x) - 1) <= prob_tol
}
what_prob <- function(len) {
  sprintf("a probability vector of length %d (non-negative, summing to 1)", len)
}
check_prob <- function(x, arg, len) {
  if (!is_prob(x, len)) stop_arg(arg, what_prob(len))
  invisible(x)
}

is_square_num <- function(x, m) {
  is.matrix(x) && is_num(x) && nrow(x) == m && ncol(x) == m && all(is.finite(x))
}

is_transition <- function(x, m) {
  is_square_num(x, m) && all(x >= 0) && all(abs(rowSums(x) - 1) <= prob_tol)
}
what_transition <- function(m) {
  sprintf("a %d x %d transition matrix (non-negative rows summing to 1)", m, m)
}
check_transition <- function(x, arg, m) {
  if (!is_transition(x, m)) stop_arg(arg, what_transition(m))
  invisible(x)
}

is_rate <- function(x, m) {
  is_square_num(x, m) && all(x[row(x) != col(x)] >= 0) &&
    all(abs(rowSums(x)) <= prob_tol * max(1, abs(diag(x))))
}
what_rate <- function(m) {
  sprintf("a %d x %d rate matrix (non-negative off the diagonal, rows summing to 0)", m, m)
}
check_rate <- function(x, arg, m) {
  if (!is_rate(x, m)) stop_arg(arg, what_rate(m))
  invisible(x)
}

# Only the upper triangle reaches the kernels; a covariance that is not
# symmetric is a mistake, not a shortcut.
is_cov <- function(x, d) {
  is_square_num(x, d) && isSymmetric(unname(x), tol = 1e-10) &&
    !inherits(try(chol(x), silent = TRUE), "try-error")
}
what_cov <- function(d) sprintf("a symmetric positive definite %d x %d matrix", d, d)
check_cov <- function(x, arg, d) {
  if (!is_cov(x, d)) stop_arg(arg, what_cov(d))
  invisible(x)
}

check_state_list <- function(x, arg, m) {
  if (!is.list(x) || length(x) != m)
    stop_arg(arg, sprintf("a list with one element per state (%d)", m))
  invisible(x)
}

check_means <- function(mu, arg, m, d) {
  check_state_list(mu, arg, m)
  for (j in seq_len(m))
    check_vector(mu[[j]], sprintf("%s[[%d]]", arg, j), d)
  invisible(mu)
}

check_covs <- function(sigma, arg, m, d) {
  check_state_list(sigma, arg, m)
  for (j in seq_len(m)) check_cov(sigma[[j]], sprintf("%s[[%d]]", arg, j), d)
  invisible(sigma)
}

# Series lengths of stacked series: whole numbers >= 1 adding up to the rows.
check_ntimes <- function(ntimes, rows, arg = "ntimes") {
  if (!is_num(ntimes) || length(ntimes) < 1L || !all(is.finite(ntimes)) ||
      any(ntimes < 1) || any(ntimes != round(ntimes)))
    stop_arg(arg, "a vector of whole numbers of at least 1 (the series lengths)")
  if (sum(ntimes) != rows) qv_stop("ntimes_sum", arg, rows, format(sum(ntimes)))
  invisible(ntimes)
}

check_T <- function(T, ntimes) { # nolint: object_name_linter.
  check_scalar(T, "T", "a single number")
  if (T != sum(ntimes)) qv_stop("T_sum", format(sum(ntimes)), format(T))
  invisible(T)
}

check_nodeprob <- function(nodeprob) {
  check_matrix(nodeprob, "nodeprob")
  if (ncol(nodeprob) < 1L || nrow(nodeprob) < 1L || any(nodeprob < 0))
    stop_arg("nodeprob", paste("a matrix of non-negative densities with one row per time",
                               "point and one column per state"))
  invisible(nodeprob)
}

# Observation times of stacked series (lengths `ntimes`, already checked):
# finite and non-decreasing within each series; the first non-finite time is
# named. `whole_gaps`: the kernels that count a gap in whole steps hold it in
# 32 bits, so every gap within a series must truncate to less than 2^31.
check_times <- function(times, rows, ntimes = rows, whole_gaps = FALSE) {
  if (!is_num(times) || length(times) != rows)
    stop_arg("times", sprintf("a numeric vector of %d finite observation times", rows))
  bad <- which(!is.finite(times))
  if (length(bad)) qv_stop("times_row", bad[1], gap_kind(times[bad[1]]))
  inner <- setdiff(seq_len(max(rows - 1L, 0L)), cumsum(ntimes))
  gap <- times[inner + 1L] - times[inner]
  if (any(gap < 0)) stop_arg("times", "non-decreasing within each series")
  if (whole_gaps && length(gap) && any(trunc(gap) >= 2^31)) {
    k <- which(trunc(gap) >= 2^31)[1]
    qv_stop("gap_too_large", format(gap[k], digits = 15), inner[k], inner[k] + 1L)
  }
  invisible(times)
}

# "missing" for NA and NaN, "infinite" for Inf.
gap_kind <- function(v) if (is.na(v)) "missing" else "infinite"

# Observations as a matrix: a plain vector is one univariate series, a data
# frame or a time series (ts, mts) is taken as its matrix of values. With
# `allow_missing`, NA and NaN mark missing components; infinite values stay
# an error.
as_obs <- function(y, arg = "y", allow_missing = FALSE) {
  if (is.data.frame(y)) y <- frame_matrix(y, arg)
  if (inherits(y, "zoo")) y <- zoo_values(y)
  if (inherits(y, "ts")) {
    y <- unclass(y)
    attr(y, "tsp") <- NULL
  }
  if (is_num(y) && is.null(dim(y))) y <- matrix(y, ncol = 1L)
  if (!allow_missing) {
    check_matrix(y, arg)
  } else {
    check_matrix(y, arg, finite = FALSE)
    inf <- if (any_infinite(y)) which(is.infinite(y), arr.ind = TRUE) else matrix(0, 0, 2)
    if (nrow(inf)) {
      inf <- inf[order(inf[, 1], inf[, 2]), , drop = FALSE]
      qv_stop("obs_infinite", arg, inf[1, 1], column_label(y, inf[1, 2]))
    }
  }
  # storage.mode<- on a double matrix would return an ALTREP wrapper whose
  # first use from C copies all of it.
  if (!is.double(y)) storage.mode(y) <- "double"
  y
}

# Data to estimate from: no column may be entirely missing.
check_observed_columns <- function(y, arg = "y") {
  if (!anyNA(y)) return(invisible(y))
  empty <- which(colSums(!is.na(y)) == 0)
  if (length(empty)) qv_stop("column_missing", column_label(y, empty[1]), arg)
  invisible(y)
}

# The numeric columns of a data frame as a matrix; a column of another kind
# (a factor, text, dates) is named, since as.matrix() would silently turn
# the whole frame into text.
frame_matrix <- function(df, arg) {
  df[] <- lapply(df, ts_plain)
  ok <- vapply(df, function(v) is_num(v) && is.null(dim(v)), logical(1))
  if (!all(ok)) {
    k <- which(!ok)[1]
    qv_stop("frame_column", names(df)[k], arg, column_kind(df[[k]]))
  }
  as.matrix(df)
}

column_kind <- function(v) {
  if (is.factor(v)) "a factor" else if (is.character(v)) "text" else
    if (inherits(v, c("Date", "POSIXt"))) "a date" else if (is.logical(v)) "logical" else
      sprintf("of class \"%s\"", class(v)[1])
}

# The values of a zoo (or xts) series as a plain matrix or vector.
zoo_values <- function(y) {
  v <- unclass(zoo::coredata(y))
  attr(v, "index") <- NULL
  v
}

column_label <- function(y, k) {
  nm <- colnames(y)[k]
  if (is.null(nm) || is.na(nm) || !nzchar(nm)) sprintf("%d", k) else sprintf("%d ('%s')", k, nm)
}

# Covariates as a matrix with `rows` rows (any number when NULL); they must
# be complete, and the first incomplete row is named.
as_covariates <- function(x, rows = NULL, arg = "x") {
  if (is.data.frame(x)) x <- frame_matrix(x, arg)
  if (inherits(x, "zoo")) x <- zoo_values(x)
  if (is_num(x) && is.null(dim(x))) x <- matrix(x, ncol = 1L)
  check_matrix(x, arg, finite = FALSE)
  bad <- which(rowSums(!is.finite(x)) > 0)
  if (length(bad)) {
    v <- x[bad[1], ]
    qv_stop("covariate_row", arg, bad[1],
            if (anyNA(v)) "a missing value" else "an infinite value")
  }
  if (!is.null(rows) && nrow(x) != rows)
    stop_arg(arg, sprintf("a matrix with %d rows, one per time point", rows))
  storage.mode(x) <- "double"
  x
}

# Data of a fit: at least one row and one column, and entries whose squares
# (the covariance computations) stay finite.
as_fit_obs <- function(y, arg = "y", allow_missing = TRUE) {
  y <- as_obs(y, arg, allow_missing)
  if (nrow(y) < 1L || ncol(y) < 1L)
    stop_arg(arg, "a numeric matrix with at least one row and one column")
  check_scale(y, arg)
}

check_scale <- function(y, arg) {
  # From the extremes, not abs(y): no copy of a large y. All missing gives
  # min > max, and nothing is too large.
  ext <- suppressWarnings(c(min(y, na.rm = TRUE), max(y, na.rm = TRUE)))
  big <- if (ext[1] > ext[2]) 0 else max(abs(ext))
  if (!is.finite(4 * nrow(y) * big^2)) qv_stop("too_large", arg, format(big, digits = 3))
  invisible(y)
}

# An M step needs ncol(y) + 1 observations' worth of weight in every state;
# with fewer rows than that no run could get past its first iteration. (A
# single E step from given starting values is still allowed.)
check_fit_size <- function(T, m, d, nstart, maxit) {
  need <- m * (d + 1)
  if (T < need && (nstart > 0 || maxit > 1)) qv_stop("too_few_rows", need, m, d, T)
  invisible(T)
}

# Columns of new data against those of the fitted data: matched by name when
# both have names (an error when the names differ), by position otherwise.
match_columns <- function(new, old, arg) {
  nn <- colnames(new)
  on <- colnames(old)
  if (is.null(nn) || is.null(on) || identical(nn, on)) return(new)
  if (anyDuplicated(nn) || anyDuplicated(on) || !setequal(nn, on))
    qv_stop("column_names", arg, paste(nn, collapse = ", "), paste(on, collapse = ", "))
  new[, on, drop = FALSE]
}

# Kernel vectors arrive as n x 1 matrices; R users get plain vectors.
as_vec <- function(x) as.vector(x)

check_state <- function(i, arg, m) {
  if (!is_num(i) || length(i) != 1L || !is.finite(i) || i != round(i) || i < 1 || i > m)
    stop_arg(arg, sprintf("a state number between 1 and %d", m))
  invisible(i)
}

# Checks shared by the EM fitters; returns the covariate matrix (or NULL).
check_em_args <- function(x, T, nstart, tol, maxit, verbose) {
  if (!is.null(x)) {
    x <- as_covariates(x, T)
    check_scale(x, "x")
  }
  check_whole(nstart, "nstart", 0)
  if (!is_num(tol) || length(tol) != 1L || !is.finite(tol) || tol <= 0)
    stop_arg("tol", "a positive number")
  check_whole(maxit, "maxit", 1)
  check_flag(verbose, "verbose")
  x
}

# ---- fitted objects --------------------------------------------------------
# The methods check the components they use, so that a damaged or hand-made
# object fails with the name of the component instead of deep inside a
# computation. Each entry returns NULL when the component is sound, or what
# it must be. `m` and `y` come first: the other checks are sized by them.

fit_rules <- list(
  m = function(o) {
    m <- o$m
    if (!is.numeric(m) || length(m) != 1L || !is.finite(m) || m < 1 || m != round(m))
      "a whole number of at least 1"
  },
  y = function(o) {
    y <- o$y
    if (!is.matrix(y) || !is_num(y) || nrow(y) < 1L || ncol(y) < 1L)
      "a numeric matrix with at least one row and one column"
  },
  x = function(o) {
    x <- o$x
    if (!is.null(x) && (!is.matrix(x) || !is_num(x) || nrow(x) != nrow(o$y)))
      sprintf("NULL or a numeric matrix with %d rows", nrow(o$y))
  },
  ntimes = function(o) {
    n <- o$ntimes
    if (!is_num(n) || length(n) < 1L || !all(is.finite(n)) || any(n < 1) ||
        any(n != round(n)) || sum(n) != nrow(o$y))
      sprintf("series lengths adding up to %d", nrow(o$y))
  },
  times = function(o) {
    t <- o$times
    if (!is_num(t) || length(t) != nrow(o$y) || !all(is.finite(t)))
      sprintf("a numeric vector of %d finite observation times", nrow(o$y))
  },
  nobs = function(o) {
    n <- o$nobs
    if (!is.numeric(n) || length(n) != 1L || !is.finite(n) || n < 1 || n != round(n))
      "a whole number of at least 1"
  },
  loglik = function(o) {
    l <- o$loglik
    if (!is.numeric(l) || length(l) != 1L || is.na(l)) "a single number"
  },
  df = function(o) {
    d <- o$df
    if (!is.numeric(d) || length(d) != 1L || !is.finite(d) || d < 0 || d != round(d))
      "a whole number of at least 0"
  },
  delta = function(o) if (!is_prob(o$delta, o$m)) what_prob(o$m),
  gamma = function(o) if (!is_transition(o$gamma, o$m)) what_transition(o$m),
  Q = function(o) if (!is_rate(o$Q, o$m)) what_rate(o$m),
  omega = function(o) {
    om <- o$omega
    off <- if (is_square_num(om, o$m)) om * (row(om) != col(om))
    if (is.null(off) || any(off < 0) || (o$m > 1 && any(abs(rowSums(off) - 1) > prob_tol)))
      sprintf(paste("a %d x %d switching matrix (off the diagonal, rows of probabilities",
                    "summing to 1)"), o$m, o$m)
  },
  aggsize = function(o) {
    a <- o$aggsize
    if (!is_num(a) || length(a) != o$m || !all(is.finite(a)) || any(a < 1) ||
        any(a != round(a)))
      sprintf("%d whole numbers of at least 1, one per state", o$m)
  },
  beta = function(o) {
    b <- o$beta
    if (!is.array(b) || !is_num(b) || length(dim(b)) != 3L || dim(b)[1] != o$m ||
        dim(b)[2] != o$m || dim(b)[3] < 2L || !all(is.finite(b)))
      sprintf("a %d x %d x (1 + ncol(xtrans)) array of transition coefficients", o$m, o$m)
  },
  xtrans = function(o) {
    X <- o$xtrans
    if (!is.matrix(X) || !is_num(X) || nrow(X) != nrow(o$y) || !all(is.finite(X)) ||
        ncol(X) + 1L != dim(o$beta)[3])
      sprintf("a numeric matrix of transition covariates with %d rows and %d columns",
              nrow(o$y), dim(o$beta)[3] - 1L)
  },
  dwellprob = function(o) {
    dw <- o$dwellprob
    a <- o$aggsize
    ok <- is.matrix(dw) && is_num(dw) && nrow(dw) == o$m && all(is.finite(dw)) &&
      all(dw >= 0 & dw <= 1) && ncol(dw) >= max(a)
    # The first aggsize[i] lengths of state i leave the rest to the geometric tail.
    if (ok) ok <- all(rowSums(dw * (col(dw) <= a[row(dw)])) <= 1 + prob_tol)
    if (!ok)
      sprintf(paste("a matrix of dwell-time probabilities with %d rows, the first aggsize[i]",
                    "of row i summing to at most 1"), o$m)
  },
  mu = function(o) {
    d <- ncol(o$y)
    ok <- is.list(o$mu) && length(o$mu) == o$m &&
      all(vapply(o$mu, function(v) is_num(v) && length(v) == d && all(is.finite(v)), NA))
    if (!ok) sprintf("a list of %d mean vectors of length %d", o$m, d)
  },
  sigma = function(o) {
    d <- ncol(o$y)
    ok <- is.list(o$sigma) && length(o$sigma) == o$m &&
      all(vapply(o$sigma, is_cov, NA, d = d))
    if (!ok) sprintf("a list of %d symmetric positive definite %d x %d matrices", o$m, d, d)
  },
  coef = function(o) {
    d <- ncol(o$y)
    if (is.null(o$x)) {
      if (!is.null(o$coef)) "NULL in a model without covariates"
    } else {
      q <- ncol(o$x)
      ok <- is.list(o$coef) && length(o$coef) == o$m &&
        all(vapply(o$coef, function(A) is.matrix(A) && is_num(A) &&
                     identical(dim(A), c(d, q)) && all(is.finite(A)), NA))
      if (!ok) sprintf("a list of %d numeric %d x %d matrices", o$m, d, q)
    }
  },
  posterior = function(o) {
    P <- o$posterior
    if (!is.matrix(P) || !is_num(P) || nrow(P) != nrow(o$y) || ncol(P) != o$m)
      sprintf("a %d x %d matrix of state probabilities", nrow(o$y), o$m)
  },
  iterations = function(o) {
    n <- o$iterations
    if (!is.numeric(n) || length(n) != 1L || !is.finite(n) || n < 0 || n != round(n))
      "a whole number of at least 0"
  },
  converged = function(o) {
    if (!is.logical(o$converged) || length(o$converged) != 1L || is.na(o$converged))
      "TRUE or FALSE"
  },
  starts = function(o) {
    s <- o$starts
    if (!is.data.frame(s) || nrow(s) < 1L || !all(c("loglik", "status") %in% names(s)))
      "a data frame of the starts, one row each, with columns 'loglik' and 'status'"
  },
  fixed = function(o) {
    if (is.null(o$fixed)) return(NULL)
    mod <- tryCatch(model_of(o), error = function(e) NULL)
    if (is.null(mod)) return(NULL)
    allowed <- c(qv_chains[[mod$chain$name]]$fixed, family_fixed_names(mod$family))
    q <- if (is.null(o$x)) 0L else ncol(o$x)
    msg <- tryCatch({
      check_fixed(o$fixed, allowed, o$m, ncol(o$y), q, o$aggsize)
      NULL
    }, error = conditionMessage)
    if (!is.null(msg))
      sprintf("NULL or a list of held parameters as 'fixed' of the fitter (%s)", msg)
  },
  prior = function(o) {
    p <- o$prior
    d <- ncol(o$y)
    if (is.null(p)) return(NULL)
    ok <- is.list(p) && setequal(names(p), c("df", "scale")) && is_num(p$df) &&
      length(p$df) == 1L && is.finite(p$df) && p$df > d - 1 && is_cov(p$scale, d)
    if (!ok)
      sprintf(paste("NULL or a list with df (a number above %d) and scale (a symmetric",
                    "positive definite %d x %d matrix)"), d - 1L, d, d)
  }
)

# Components each one is sized by.
fit_needs <- list(x = "y", ntimes = "y", times = "y", delta = "m", gamma = "m", Q = "m",
                  omega = "m", aggsize = "m", dwellprob = c("m", "aggsize"),
                  mu = c("m", "y"), sigma = c("m", "y"), coef = c("m", "y", "x"),
                  posterior = c("m", "y"), beta = "m", xtrans = c("y", "beta"),
                  fixed = c("m", "y", "x"), prior = "y")

check_fit <- function(object, fields, arg = "object") {
  if (!is.list(object)) qv_stop("not_a_fit", arg)
  need <- unique(c(unlist(fit_needs[fields]), fields))
  for (f in intersect(names(fit_rules), need)) {
    what <- fit_rules[[f]](object)
    if (!is.null(what)) qv_stop("fit_field", arg, f, what)
  }
  invisible(object)
}
