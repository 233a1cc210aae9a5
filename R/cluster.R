# The E step on a parallel cluster. The series are cut once into contiguous
# shards of about equal rows, one per worker, and each shard stays on its
# worker for the whole fit; an iteration sends only the native parameter
# lists and brings back only the small result, which is summed in shard
# order. Workers keep their shards in `worker_store`, under a key of the fit.

worker_store <- new.env(parent = emptyenv())

# A stand-in for a function of this package that is cheap to send: the
# function itself, travelling with its namespace, costs tens of
# milliseconds per call on the worker, a lookup by name nothing.
remote <- function(name) {
  eval(bquote(function(...) get(.(name), envir = asNamespace("quorval"), mode = "function")(...)),
       baseenv())
}

worker_put <- function(shard, key) {
  assign(key, shard, envir = worker_store)
  invisible(NULL)
}

worker_drop <- function(key) {
  if (exists(key, envir = worker_store, inherits = FALSE)) rm(list = key, envir = worker_store)
  invisible(NULL)
}

# Requests and results travel as one raw vector each: a socket connection
# carries a serialised list as many small writes, which TCP delays by tens of
# milliseconds per iteration.
worker_estep <- function(key, msg) {
  a <- unserialize(msg)
  s <- get(key, envir = worker_store, inherits = FALSE)
  serialize(engine_estep(s$y, s$x, s$ntimes, complete_native(a$family, s$rows_f, s$finish_f),
                         complete_native(a$chain, s$rows_c, s$finish_c), a$posterior,
                         a$threads), NULL)
}

# Series cut into at most k contiguous groups of about equal rows.
shard_series <- function(ntimes, k) {
  ends <- cumsum(ntimes)
  target <- sum(ntimes) * seq_len(k) / k
  cut <- unique(vapply(target, function(v) which.min(abs(ends - v)), integer(1)))
  cut[length(cut)] <- length(ntimes)
  starts <- c(1L, utils::head(cut, -1L) + 1L)
  keep <- starts <= cut
  Map(function(a, b) a:b, starts[keep], cut[keep])
}

# Rows of a per-row object: a vector of length T, or a matrix with T rows.
take_rows <- function(v, rows) {
  if (is.null(v)) return(NULL)
  if (is.matrix(v)) v[rows, , drop = FALSE] else v[rows]
}

cluster_estep <- function(data, family, chain, control) {
  cl <- control$cl
  groups <- shard_series(data$ntimes, length(cl))
  ends <- cumsum(data$ntimes)
  first <- ends - data$ntimes + 1
  rows <- lapply(groups, function(g) first[g[1]]:ends[g[length(g)]])
  offset <- vapply(rows, function(r) r[1] - 1, numeric(1))
  workers <- cl[seq_along(groups)]
  key <- paste0("fit", paste(sample(c(letters, 0:9), 16, replace = TRUE), collapse = ""))
  shards <- lapply(seq_along(groups), function(i) {
    r <- rows[[i]]
    list(y = data$y[r, , drop = FALSE], x = take_rows(data$x, r),
         ntimes = data$ntimes[groups[[i]]],
         rows_f = lapply(family$rows, take_rows, r), rows_c = lapply(chain$rows, take_rows, r),
         finish_f = family$finish, finish_c = chain$finish)
  })
  parallel::clusterApply(workers, shards, remote("worker_put"), key = key)
  rm(shards)
  estep <- remote("worker_estep")
  list(run = function(par, posterior = FALSE) {
         msg <- serialize(list(family = family$native(par), chain = chain$native(par),
                               posterior = posterior, threads = control$threads), NULL)
         sum_results(lapply(parallel::clusterCall(workers, estep, key, msg), unserialize),
                     offset, isTRUE(chain$trans_per_row))
       },
       close = function() {
         try(parallel::clusterCall(workers, remote("worker_drop"), key), silent = TRUE)
         invisible()
       })
}

# E-step results of consecutive shards added up in their order; pair
# statistics with a per-row part (`per_row`) have that part stacked.
sum_results <- function(parts, offset, per_row = FALSE) {
  ll <- vapply(parts, function(p) p$loglik, numeric(1))
  bad <- which(!is.finite(ll))
  if (length(bad)) {
    b <- bad[1]
    return(list(loglik = -Inf, bad_row = parts[[b]]$bad_row + offset[b], init = NULL,
                trans = NULL, stats = NULL, posterior = NULL))
  }
  add <- function(a, b) if (is.list(a)) Map(`+`, a, b) else a + b
  out <- parts[[1]]
  for (p in parts[-1]) {
    out$loglik <- out$loglik + p$loglik
    out$init <- out$init + p$init
    out$trans <- if (per_row) bind_slices(out$trans, p$trans) else add(out$trans, p$trans)
    out$stats <- Map(`+`, out$stats, p$stats)
  }
  out$bad_row <- 0L
  if (!is.null(parts[[1]]$posterior))
    out$posterior <- do.call(rbind, lapply(parts, `[[`, "posterior"))
  out
}

# Per-row pair statistics: the counts summed, the rows stacked.
bind_slices <- function(a, b) {
  list(counts = a$counts + b$counts, origin = rbind(a$origin, b$origin))
}
