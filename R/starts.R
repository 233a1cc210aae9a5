# The data as the driver hands it to the engine, and random starts.

# `y` and `x` (checked) with what every fit needs once: series bounds, the
# missingness patterns, the columns' variances and, for columns far from
# zero relative to their spread, a centre to shift them by (a copy is made
# only then).
em_data <- function(y, x, ntimes, m) {
  T <- nrow(y)
  miss <- missing_patterns(y)
  centre <- function(v) {
    mn <- colMeans(v, na.rm = TRUE)
    sd <- sqrt(col_var(v))
    ifelse(abs(mn) > 100 * sd, mn, 0)
  }
  cy <- centre(y)
  cx <- if (!is.null(x)) centre(x)
  ey <- if (any(cy != 0)) sweep(y, 2L, cy) else y
  ex <- if (!is.null(x) && any(cx != 0)) sweep(x, 2L, cx) else x
  list(y = ey, x = ex, ntimes = as.double(ntimes), T = T, d = ncol(y), m = m,
       first = cumsum(c(1, ntimes))[seq_along(ntimes)], cy = cy, cx = cx,
       colvar = col_var(y), pattern = miss$pattern, observed = miss$observed,
       complete = if (!is.null(miss$pattern)) which(miss$pattern == 0L))
}

col_var <- function(v) {
  vapply(seq_len(ncol(v)), function(k) {
    s <- stats::var(v[, k], na.rm = TRUE)
    if (is.na(s)) 0 else s
  }, numeric(1))
}

# Kinds of random start, used in turn: k-means on standardised columns,
# random soft partitions (Dirichlet posteriors), k-means with perturbed
# centres, and random subsets (the neighbourhoods of random rows).
start_kinds <- c("kmeans", "dirichlet", "perturbed", "subset")

random_starts <- function(n, family, chain) {
  lapply(seq_len(n), function(i) {
    kind <- start_kinds[(i - 1L) %% length(start_kinds) + 1L]
    list(par = c(chain$start(), family$start(kind)), kind = kind)
  })
}

# A random subsample of a few thousand complete rows, in time order:
# starts stay cheap at any number of rows.
start_rows <- function(data, m) {
  pool <- if (is.null(data$complete)) data$T else length(data$complete)
  n <- min(pool, max(4000L, 20L * m * (data$d + 1L)))
  i <- sort(sample.int(pool, n))
  if (is.null(data$complete)) i else data$complete[i]
}

standardise <- function(u) {
  s <- sqrt(col_var(u))
  s[!(s > 0)] <- 1
  sweep(sweep(u, 2L, colMeans(u)), 2L, s, `/`)
}

# An n x m matrix of state weights for the rows of `u`. Hard partitions are
# smoothed so that every state keeps some weight on every row.
start_weights <- function(u, m, kind) {
  n <- nrow(u)
  nearest <- function(centres) {
    dist <- vapply(seq_len(m), function(j) colSums((t(u) - centres[j, ])^2), numeric(n))
    max.col(-matrix(dist, n, m), ties.method = "first")
  }
  km <- function() tryCatch(suppressWarnings(stats::kmeans(u, m, iter.max = 20L)),
                            error = function(e) NULL)
  if (kind == "dirichlet") {
    W <- matrix(stats::rexp(n * m), n, m)
    return(W / rowSums(W))
  }
  cluster <- NULL
  if (kind == "kmeans") cluster <- km()$cluster
  if (kind == "perturbed") {
    fit <- km()
    if (!is.null(fit))
      cluster <- nearest(fit$centers + matrix(stats::rnorm(m * ncol(u), sd = 0.5), m))
  }
  if (is.null(cluster)) {
    # Random subsets: each state takes the rows nearest to a random row.
    seeds <- u[sample.int(n, m), , drop = FALSE]
    cluster <- nearest(seeds)
  }
  W <- matrix(0.1 / m, n, m)
  W[cbind(seq_len(n), cluster)] <- W[cbind(seq_len(n), cluster)] + 0.9
  W
}
