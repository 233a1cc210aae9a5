# The data as the driver hands it to the engine, and random starts.

# `y` and `x` (checked) with what every fit needs once: series bounds, the
# missingness patterns, the columns' variances and, for columns far from
# zero relative to their spread, a centre to shift them by (a copy is made
# only then). Without `y_stats` (a family that reads only the user's y) y's
# variances and robust scales are not formed and y is not shifted: passes
# over y saved.
em_data <- function(y, x, ntimes, m, y_stats = TRUE) {
  T <- nrow(y)
  # Checks that allocate nothing on complete data: at 10^7 rows every T x d
  # temporary shows in the fit's peak memory.
  miss <- if (anyNA(y)) missing_patterns(y) else list(pattern = NULL, observed = NULL)
  centre <- function(v, var) {
    mn <- colMeans(v, na.rm = TRUE)
    ifelse(abs(mn) > 100 * sqrt(var), mn, 0)
  }
  vy <- if (y_stats) col_var(y, ntimes)
  cy <- if (y_stats) centre(y, vy) else numeric(ncol(y))
  cx <- if (!is.null(x)) centre(x, col_var(x, ntimes))
  ey <- y
  if (any(cy != 0)) {
    ey <- sweep(y, 2L, cy)
    vy <- col_var(ey, ntimes)
  }
  ex <- if (!is.null(x) && any(cx != 0)) sweep(x, 2L, cx) else x
  list(y = ey, x = ex, ntimes = as.double(ntimes), T = T, d = ncol(y), m = m,
       first = cumsum(c(1, ntimes))[seq_along(ntimes)], cy = cy, cx = cx,
       colvar = vy, scale = if (y_stats) robust_scale(y), pattern = miss$pattern,
       observed = miss$observed)
}

# A scale for every column that a few outliers do not inflate: the MAD of
# the observed values (of at most 10^5 rows, evenly spaced), or when that is
# 0 (a column mostly at one value) the mean absolute deviation from the
# median; 0 only for a constant column.
robust_scale <- function(v) {
  rows <- if (nrow(v) > 1e5) unique(round(seq(1, nrow(v), length.out = 1e5))) else seq_len(nrow(v))
  vapply(seq_len(ncol(v)), function(k) {
    u <- v[rows, k]
    u <- u[!is.na(u)]
    if (!length(u)) return(0)
    med <- stats::median(u)
    s <- stats::mad(u, center = med)
    if (!(s > 0)) s <- mean(abs(u - med)) * sqrt(pi / 2)
    if (is.finite(s)) s else 0
  }, numeric(1))
}

# Column variances. On complete data they come from one compiled pass with
# a single state (its weighted sums are the raw moments), which copies
# nothing; those lose digits only for a column far from zero, which
# em_data() then centres and measures again.
col_var <- function(v, ntimes = nrow(v)) {
  n <- nrow(v)
  d <- ncol(v)
  if (n < 2L) return(numeric(d))
  if (!anyNA(v)) {
    one <- engine_estep(v, NULL, ntimes,
                        list(B = array(0, c(1L, d, 1L)), sigma = array(diag(d), c(d, d, 1L)),
                             diagonal = TRUE, pattern = NULL, observed = NULL),
                        list(type = "indexed", delta = 1, P = array(1, c(1L, 1L, 1L)),
                             index = NULL))
    if (is.finite(one$loglik)) {
      mu <- one$stats$Szy[1, , 1] / n
      return(pmax(diag(matrix(one$stats$Syy[, , 1], d, d)) - n * mu^2, 0) / (n - 1))
    }
  }
  vapply(seq_len(d), function(k) {
    s <- stats::var(v[, k], na.rm = TRUE)
    if (is.na(s)) 0 else s
  }, numeric(1))
}

# Kinds of random start, used in turn: k-means on standardised columns
# (seeded far apart, best of a few), contiguous segments of the series
# grouped by their level and spread (states that persist), random subsets
# (the nearest rows of random rows), random soft partitions (Dirichlet
# posteriors), bands of the rows' distance from the centre (states that
# differ in spread rather than in mean, as in returns) and seeds drawn far
# apart. With several stacked series, two more: a state holding the first
# rows of every series (heads) or the last ones (tails), which no partition
# of the values alone suggests when those rows look like the others.
start_kinds <- c("kmeans", "segments", "subset", "dirichlet", "spread", "spaced")
layout_kinds <- c("heads", "tails")

random_starts <- function(n, family, chain, data = NULL) {
  kinds <- start_kinds
  layout <- !is.null(data) && length(data$ntimes) > 1L &&
    "hint" %in% names(formals(family$start)) && "counts" %in% names(formals(chain$start))
  if (layout) kinds <- c("kmeans", "heads", "segments", "subset", "tails", "dirichlet", "spread",
                         "spaced")
  lapply(seq_len(n), function(i) {
    kind <- kinds[(i - 1L) %% length(kinds) + 1L]
    if (kind %in% layout_kinds) {
      hint <- layout_hint(data, data$m, kind)
      return(list(par = c(chain$start(counts = hint$counts), family$start(kind, hint = hint)),
                  kind = kind))
    }
    list(par = c(chain$start(), family$start(kind)), kind = kind)
  })
}

# A start from the layout of stacked series: state 1 holds the first (heads)
# or last (tails) k rows of every series, k drawn log-uniformly from two
# rows to a quarter of a typical series per state; the family splits the
# other rows among the other states. `rows` is the subsample with all of
# those rows in it (or as many as a subsample holds), `state` their state
# (NA for the others), `counts` the chain's expected initial and transition
# counts of that partition, the other states' persistence random.
layout_hint <- function(data, m, kind) {
  nt <- data$ntimes
  ns <- length(nt)
  lo <- max(2L, ceiling(2 * (data$d + 1L) / ns))
  hi <- max(lo, floor(stats::median(nt) / (2 * m)))
  k <- round(exp(stats::runif(1, log(lo), log(hi))))
  pos <- sequence(nt)
  if (kind == "tails") pos <- rep(nt, nt) - pos + 1
  held <- which(pos <= k)
  rows <- start_rows(data, m)
  n <- length(rows)
  if (length(held) > n %/% 2L) held <- held[sort(sample.int(length(held), n %/% 2L))]
  rows <- sort(unique(c(rows, held)))
  state <- ifelse(pos[rows] <= k, 1L, NA_integer_)
  # Expected counts: the held state's k - 1 stays per series and one move
  # to or from the others; the others share the remaining rows, each with a
  # random persistence.
  nk <- sum(pmin(nt, k))
  rest <- max(data$T - nk - ns, 1)
  trans <- matrix(0, m, m)
  init <- numeric(m)
  if (m > 1L) {
    g <- random_gamma(m - 1L)
    trans[-1, -1] <- rest / (m - 1) * g
    if (kind == "heads") {
      init[1] <- ns
      trans[1, -1] <- ns / (m - 1)
    } else {
      init[-1] <- ns / (m - 1)
      trans[-1, 1] <- ns / (m - 1)
    }
  }
  trans[1, 1] <- max(nk - ns, 1)
  list(rows = rows, state = state,
       counts = list(init = init + 0.5, trans = trans + 0.5))
}

# A random subsample of a few thousand rows, in time order: starts stay
# cheap at any number of rows. Rows with missing components are drawn like
# the others, so that a state whose rows often have gaps is not thinned out.
start_rows <- function(data, m) {
  n <- min(data$T, max(4000L, 20L * m * (data$d + 1L)))
  sort(sample.int(data$T, n))
}

# Columns centred at their medians and divided by their robust scales, so
# that an outlier neither squeezes the other rows together nor sets the
# units of a start.
standardise <- function(u) {
  s <- robust_scale(u)
  s[!(s > 0)] <- 1
  sweep(sweep(u, 2L, apply(u, 2L, stats::median)), 2L, s, `/`)
}

# An n x m matrix of state weights for the rows of `u`. Hard partitions are
# smoothed so that every state keeps some weight on every row.
start_weights <- function(u, m, kind, state = NULL) {
  if (is.null(dim(u))) u <- matrix(u, ncol = 1L)
  n <- nrow(u)
  nearest <- function(centres) {
    dist <- vapply(seq_len(m), function(j) colSums((t(u) - centres[j, ])^2), numeric(n))
    max.col(-matrix(dist, n, m), ties.method = "first")
  }
  if (kind == "dirichlet") {
    W <- matrix(stats::rexp(n * m), n, m)
    return(W / rowSums(W))
  }
  cluster <- NULL
  if (kind %in% layout_kinds && !is.null(state)) {
    # The rows the layout gives a state keep it; k-means splits the others.
    free <- is.na(state)
    cluster <- state
    others <- setdiff(seq_len(m), unique(state[!free]))
    if (length(others) == 1L || sum(free) <= length(others)) {
      cluster[free] <- others[1L + (seq_len(sum(free)) - 1L) %% length(others)]
    } else if (length(others)) {
      km <- kmeans_spread(u[free, , drop = FALSE], length(others), 3L)
      cluster[free] <- if (is.null(km)) sample(others, sum(free), TRUE) else others[km]
    }
  }
  if (kind == "kmeans") cluster <- kmeans_spread(u, m, 3L)
  if (kind == "segments") cluster <- segment_cluster(u, m)
  if (kind == "spread") {
    r <- rank(rowSums(u^2) * exp(stats::rnorm(n, sd = 0.5)), ties.method = "first")
    cluster <- pmin(m, 1L + ((r - 1L) * m) %/% n)
  }
  if (kind == "spaced") {
    # Seeds drawn far apart (each with probability growing with its squared
    # distance from the seeds so far), each state taking its nearest rows.
    cluster <- nearest(spread_seeds(u, m))
  }
  if (kind == "subset" || is.null(cluster)) {
    # Random subsets: state j takes a random row and its k_j nearest rows,
    # k_j anywhere from a small tight group to twice a fair share, so that
    # a start can find a narrow state beside broad ones.
    lo <- min(n, max(5L * (ncol(u) + 1L), n %/% (5L * m)))
    hi <- max(lo, min(n, 2L * n %/% m))
    W <- matrix(1e-3, n, m)
    for (j in seq_len(m)) {
      k <- if (hi > lo) sample(lo:hi, 1) else lo
      d2 <- colSums((t(u) - u[sample.int(n, 1), ])^2)
      W[order(d2)[seq_len(k)], j] <- 1
    }
    return(W)
  }
  W <- matrix(0.1 / m, n, m)
  W[cbind(seq_len(n), cluster)] <- W[cbind(seq_len(n), cluster)] + 0.9
  W
}

# m rows of `u` drawn far apart: each with probability growing with its
# squared distance from the rows drawn so far.
spread_seeds <- function(u, m) {
  n <- nrow(u)
  idx <- sample.int(n, 1)
  tu <- t(u)
  d2 <- colSums((tu - u[idx, ])^2)
  for (j in seq_len(m - 1)) {
    i <- sample.int(n, 1, prob = d2 + 1e-12)
    idx <- c(idx, i)
    d2 <- pmin(d2, colSums((tu - u[i, ])^2))
  }
  u[idx, , drop = FALSE]
}

# k-means from seeds drawn far apart, the best of `tries` by the
# within-cluster sum of squares; NULL when the rows have too few distinct
# points.
kmeans_spread <- function(u, m, tries) {
  best <- NULL
  for (i in seq_len(tries)) {
    km <- tryCatch(suppressWarnings(stats::kmeans(u, spread_seeds(u, m), iter.max = 30L)),
                   error = function(e) NULL)
    if (!is.null(km) && (is.null(best) || km$tot.withinss < best$tot.withinss)) best <- km
  }
  if (is.null(best)) NULL else best$cluster
}

# Rows (in time order) cut into contiguous segments of a random length, the
# segments grouped by k-means on their means and log standard deviations,
# every row taking its segment's group: a partition into states that
# persist, which separates states by their spread as well as their level.
segment_cluster <- function(u, m) {
  n <- nrow(u)
  lo <- max(4L, ncol(u) + 2L)
  hi <- max(lo, n %/% (3L * m))
  len <- round(exp(stats::runif(1, log(lo), log(hi))))
  id <- (seq_len(n) + sample.int(len, 1) - 2L) %/% len
  id <- id - id[1] + 1L
  if (max(id) < 2L * m) return(NULL)
  cnt <- tabulate(id)
  mean_s <- rowsum(u, id, reorder = FALSE) / cnt
  var_s <- pmax(rowsum(u^2, id, reorder = FALSE) / cnt - mean_s^2, 1e-4)
  feat <- cbind(mean_s, 0.5 * log(var_s))
  # Seeds drawn far apart, each segment joining the nearest: a small group
  # of segments unlike the rest (a quiet stretch) can be a state of its own,
  # where k-means would rather split the bulk.
  seeds <- spread_seeds(feat, m)
  dist <- vapply(seq_len(m), function(j) colSums((t(feat) - seeds[j, ])^2), numeric(nrow(feat)))
  group <- max.col(-matrix(dist, nrow(feat), m), ties.method = "first")
  if (length(unique(group)) < m) NULL else group[id]
}
