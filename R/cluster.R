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

# Stores the shard and says who the worker is, so that a worker that dies
# later in the fit can be named.
worker_put <- function(shard, key) {
  assign(key, shard, envir = worker_store)
  worker_id()
}

worker_id <- function() list(host = Sys.info()[["nodename"]], pid = Sys.getpid())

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
  # The per-row parts of the children of a family of blocks.
  if (is.list(v)) return(lapply(v, take_rows, rows))
  if (is.matrix(v)) v[rows, , drop = FALSE] else v[rows]
}

cluster_estep <- function(data, family, chain, control) {
  cl <- control$cl
  check_cluster_open(cl)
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
  ids <- cluster_guard(parallel::clusterApply(workers, shards, remote("worker_put"), key = key),
                       workers, NULL, "the fit")
  rm(shards)
  estep <- remote("worker_estep")
  list(run = function(par, posterior = FALSE) {
         msg <- serialize(list(family = family$native(par), chain = chain$native(par),
                               posterior = posterior, threads = control$threads), NULL)
         res <- cluster_guard(parallel::clusterCall(workers, estep, key, msg), workers, ids,
                              "the fit")
         sum_results(lapply(res, unserialize), offset, isTRUE(chain$trans_per_row))
       },
       close = function() {
         # Not on a cluster that lost a worker: the call would reach only some.
         if (!length(lost_workers(workers)))
           try(parallel::clusterCall(workers, remote("worker_drop"), key), silent = TRUE)
         invisible()
       })
}

# A stopped socket cluster keeps its closed connections, on which any call
# fails with "invalid connection".
check_cluster_open <- function(cl) {
  open <- vapply(cl, function(node) {
    !inherits(node$con, "connection") || tryCatch(isOpen(node$con), error = function(e) FALSE)
  }, logical(1))
  if (!all(open)) cluster_stop(qv_format("cluster_stopped"))
  invisible(cl)
}

cluster_stop <- function(msg) {
  stop(structure(class = c("quorval_cluster_error", "error", "condition"),
                 list(message = msg, call = NULL)))
}

# Evaluates a call on the workers; a failure stops `what` (the fit, the
# bootstrap) with a message that names the worker where that can be told
# (`ids`: host and PID of each, from the set-up) and a condition of class
# "quorval_cluster_error", which callers that collect the errors of single
# fits (select_states) pass on.
cluster_guard <- function(expr, workers, ids, what) {
  tryCatch(expr, error = function(e) {
    check_cluster_open(workers)
    lost <- lost_workers(workers)
    msg <- if (length(lost)) {
      qv_format("cluster_worker_lost", describe_workers(lost, ids), what)
    } else {
      qv_format("cluster_failed", conditionMessage(e), what)
    }
    cluster_stop(msg)
  })
}

# Workers whose socket is at its end. A call that fails on one worker leaves
# the answers of the later ones unread; those already in are read here too,
# so that a later call is less likely to take them for its own (the message
# asks for a new cluster all the same). Workers without a socket (MPI)
# cannot be told apart here.
lost_workers <- function(workers) {
  which(vapply(workers, function(node) {
    con <- node$con
    if (!inherits(con, "connection")) return(FALSE)
    ready <- tryCatch(socketSelect(list(con), timeout = 0), error = function(e) TRUE)
    ready && tryCatch({
      unserialize(con)
      FALSE
    }, error = function(e) TRUE)
  }, logical(1)))
}

describe_workers <- function(k, ids) {
  one <- vapply(k, function(i) {
    id <- if (length(ids) >= i) ids[[i]] else NULL
    if (is.list(id) && length(id$host) && length(id$pid))
      sprintf("%d (host %s, PID %s)", i, id$host, format(id$pid)) else as.character(i)
  }, "")
  paste(one, collapse = ", ")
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
    out$stats <- add_stats(out$stats, p$stats)
  }
  out$bad_row <- 0L
  if (!is.null(parts[[1]]$posterior))
    out$posterior <- do.call(rbind, lapply(parts, `[[`, "posterior"))
  out
}

# Emission statistics added up: arrays as they are, lists (of the normal
# family's sums, of the blocks' statistics) element by element.
add_stats <- function(a, b) {
  if (is.null(a)) return(NULL)
  if (is.list(a)) return(Map(add_stats, a, b))
  a + b
}

# Per-row pair statistics: the counts summed, the rows stacked.
bind_slices <- function(a, b) {
  list(counts = a$counts + b$counts, origin = rbind(a$origin, b$origin),
       info = a$info + b$info)
}
