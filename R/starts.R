# The data as the driver hands it to the engine, and random starts.

# `y` and `x` (checked) with what every fit needs once: series bounds, the
# missingness patterns, the columns' variances and, for columns far from
# zero relative to their spread, a centre to shift them by (a copy is made
# only then).
em_data <- function(y, x, ntimes, m) {
  T <- nrow(y)
  # Checks that allocate nothing on complete data: at 10^7 rows every T x d
  # temporary shows in the fit's peak memory.
  miss <- if (anyNA(y)) missing_patterns(y) else list(pattern = NULL, observed = NULL)
  centre <- function(v, var) {
    mn <- colMeans(v, na.rm = TRUE)
    ifelse(abs(mn) > 100 * sqrt(var), mn, 0)
  }
  vy <- col_var(y, ntimes)
  cy <- centre(y, vy)
  cx <- if (!is.null(x)) centre(x, col_var(x, ntimes))
  ey <- y
  if (any(cy != 0)) {
    ey <- sweep(y, 2L, cy)
    vy <- col_var(ey, ntimes)
  }
  ex <- if (!is.null(x) && any(cx != 0)) sweep(x, 2L, cx) else x
  list(y = ey, x = ex, ntimes = as.double(ntimes), T = T, d = ncol(y), m = m,
       first = cumsum(c(1, ntimes))[seq_along(ntimes)], cy = cy, cx = cx,
       colvar = vy, pattern = miss$pattern, observed = miss$observed)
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

# Kinds of random start, used in turn: k-means on standardised columns,
# random subsets (the nearest rows of random rows), random soft partitions
# (Dirichlet posteriors), bands of the rows' distance from the centre (states
# that differ in spread rather than in mean, as in returns) and seeds drawn
# far apart.
start_kinds <- c("kmeans", "subset", "dirichlet", "spread", "spaced")

random_starts <- function(n, family, chain) {
  lapply(seq_len(n), function(i) {
    kind <- start_kinds[(i - 1L) %% length(start_kinds) + 1L]
    list(par = c(chain$start(), family$start(kind)), kind = kind)
  })
}

# A random subsample of a few thousand rows, in time order: starts stay
# cheap at any number of rows. Rows with missing components are drawn like
# the others, so that a state whose rows often have gaps is not thinned out.
start_rows <- function(data, m) {
  n <- min(data$T, max(4000L, 20L * m * (data$d + 1L)))
  sort(sample.int(data$T, n))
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
  if (kind == "dirichlet") {
    W <- matrix(stats::rexp(n * m), n, m)
    return(W / rowSums(W))
  }
  cluster <- NULL
  if (kind == "kmeans")
    cluster <- tryCatch(suppressWarnings(stats::kmeans(u, m, iter.max = 20L))$cluster,
                        error = function(e) NULL)
  if (kind == "spread") {
    r <- rank(rowSums(u^2) * exp(stats::rnorm(n, sd = 0.5)), ties.method = "first")
    cluster <- pmin(m, 1L + ((r - 1L) * m) %/% n)
  }
  if (kind == "spaced") {
    # Seeds drawn far apart (each with probability growing with its squared
    # distance from the seeds so far), each state taking its nearest rows.
    seeds <- u[sample.int(n, 1), , drop = FALSE]
    for (j in seq_len(m - 1)) {
      d2 <- apply(vapply(seq_len(nrow(seeds)), function(k) colSums((t(u) - seeds[k, ])^2),
                         numeric(n)), 1, min)
      seeds <- rbind(seeds, u[sample.int(n, 1, prob = d2 + 1e-12), , drop = FALSE])
    }
    cluster <- nearest(seeds)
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
