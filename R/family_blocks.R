# Independent response blocks, each with its own family. A state's density
# is the product of its blocks' densities, so the log-likelihood's E step
# gives every block the same posterior weights and each block's M step is
# its own family's on its own columns. The engine runs the children on
# column slices of y (src/family_blocks.cpp); here every hook calls the
# children's hooks on their own sub-data and parameters. The fit's field
# `blocks` holds one parameter list per block, named by the blocks.

#' Independent response blocks
#'
#' Several response blocks, each with its own emission family, for
#' [fit_hmm()]: given the state, the blocks are independent, so each state's
#' density is the product of the blocks' densities (as depmixS4's list of
#' responses). With formulas, `fit_hmm(list(rt ~ 1, corr ~ 1), data = speed,
#' family = list(gaussian(), binomial()))` takes one family per formula and
#' needs no `blocks()`; with a matrix `y`, `blocks()` says which columns
#' form each block:
#' `fit_hmm(y, 2, family = blocks(mvn(), poisson(), cols = list(1:2, 3)))`.
#'
#' A missing value is handled by the block it falls in: a block wholly
#' missing at a row contributes density 1 there, and a multivariate normal
#' block integrates out the missing part of a partly missing row. Families
#' written in R with [hmm_family()] mix with the built-in ones. Random
#' starts partition the rows once on the standardised columns of every
#' block, and each block's start comes from the same partition, so that the
#' states mean the same in every block from the start.
#'
#' The estimates are in the fit's `blocks`, one list per block named by the
#' block (`fit$blocks$rt$mean`); [coef()][coef.qvhmm] and
#' [vcov()][vcov.qvhmm] name a block's parameters with its name in front
#' (`"rt:mean[1]"`). `fixed` takes a block's fixed entries under its name
#' (`fixed = list(rt = list(sd = c(1, NA)))`), and `init` the starting
#' values as `init = list(gamma = , blocks = list(rt = , corr = ))`.
#' [simulate()][simulate.qvhmm] and [residuals()][residuals.qvhmm] return
#' the blocks' columns side by side.
#'
#' @param ... The blocks' families (quorval families or R's glm family
#'   objects), optionally named; or one list of them.
#' @param cols The columns of a matrix `y` in each block: a list of column
#'   numbers or names, one element per family, that together take every
#'   column once. By default each family takes one column, in order. The
#'   fit keeps `y` with the columns in block order.
#' @param xcols The columns of the covariates `x` in each block (a list as
#'   `cols`; `NULL` or `integer(0)` for a block without covariates); by
#'   default every block has all of `x`. With formulas each block has the
#'   covariates of its own right-hand side.
#' @return A family description of class `"qv_family"`.
#' @seealso [fit_hmm()], [hmm_family()]
#' @export
#' @examples
#' set.seed(3)
#' state <- rep(rep(1:2, 5), each = 40)
#' df <- data.frame(rt = rnorm(400, c(5, 6.5)[state], 0.3),
#'                  corr = rbinom(400, 1, c(0.5, 0.9)[state]))
#' fit <- fit_hmm(list(rt ~ 1, corr ~ 1), data = df, m = 2,
#'                family = list(gaussian(), binomial()), nstart = 4)
#' fit$blocks$rt
#' # The same model on a matrix.
#' fit2 <- fit_hmm(as.matrix(df), 2, family = blocks(rt = gaussian(), corr = binomial()),
#'                 nstart = 4)
#' c(fit$loglik, fit2$loglik)
blocks <- function(..., cols = NULL, xcols = NULL) {
  fams <- list(...)
  if (length(fams) == 1L && is.list(fams[[1]]) && !inherits(fams[[1]], c("qv_family", "family")))
    fams <- fams[[1]]
  if (!length(fams)) stop_arg("...", "at least one emission family")
  fams <- lapply(fams, function(f) as_qv_family(f, "..."))
  for (f in fams)
    if (!inherits(f, "qv_family") || identical(f$name, "blocks"))
      stop_arg("...", "emission families (of a block each), not blocks of blocks")
  nb <- length(fams)
  for (a in c("cols", "xcols")) {
    v <- get(a)
    if (!is.null(v) && (!is.list(v) || length(v) != nb))
      stop_arg(a, sprintf("NULL or a list of column numbers or names, one element per family (%d)",
                          nb))
  }
  structure(list(name = "blocks", families = fams, cols = cols, xcols = xcols,
                 labels = names(fams)), class = "qv_family")
}

# A list of families as the blocks they are: one family per block, names
# from the list or by the caller.
as_blocks <- function(family) {
  if (inherits(family, "qv_family")) return(family)
  if (is.list(family) && !inherits(family, "family")) return(blocks(family))
  family
}

# Columns given by number or name, as numbers within 1..n.
block_columns <- function(v, names_all, n, arg) {
  if (is.null(v)) return(integer(0))
  if (is.character(v)) {
    k <- match(v, names_all)
    if (anyNA(k)) stop_arg(arg, sprintf("columns that exist (not '%s')", v[is.na(k)][1]))
    return(k)
  }
  if (!is_num(v) || any(v != round(v)) || any(v < 1 | v > n))
    stop_arg(arg, sprintf("column numbers between 1 and %d, or names", n))
  as.integer(v)
}

# The matrix interface's blocks: the columns of y in block order (each
# block's response prepared by its family, a factor of a categorical block
# coded), the blocks' columns of x, and the description with every block
# placed. Returns list(y, family).
blocks_matrix <- function(family, y, x) {
  fams <- family$families
  nb <- length(fams)
  yy <- if (is.data.frame(y)) y else if (is.null(dim(y))) matrix(y, ncol = 1L) else y
  nc <- ncol(yy)
  cn <- colnames(yy)
  cols <- if (is.null(family$cols)) {
    if (nb != nc) stop_arg("family", sprintf(paste(
      "blocks(..., cols =) saying which columns of y (%d) each of the %d families takes"), nc, nb))
    as.list(seq_len(nc))
  } else {
    lapply(seq_len(nb), function(b) block_columns(family$cols[[b]], cn, nc,
                                                 sprintf("cols[[%d]]", b)))
  }
  all_cols <- unlist(cols)
  if (any(lengths(cols) == 0L) || anyDuplicated(all_cols) || length(all_cols) != nc)
    stop_arg("cols", sprintf("a partition of the %d columns of y among the blocks", nc))
  q <- if (is.null(x)) 0L else NCOL(x)
  xn <- if (q) colnames(as.matrix(x))
  xcols <- lapply(seq_len(nb), function(b) {
    if (is.null(family$xcols)) seq_len(q) else
      block_columns(family$xcols[[b]], xn, q, sprintf("xcols[[%d]]", b))
  })
  parts <- lapply(seq_len(nb), function(b) {
    v <- if (is.data.frame(yy)) yy[, cols[[b]], drop = FALSE] else yy[, cols[[b]], drop = FALSE]
    if (is.data.frame(v) && ncol(v) == 1L) v <- v[[1]]
    fi <- family_input(fams[[b]], v)
    vv <- fi$y
    if (is.data.frame(vv)) vv <- frame_matrix(vv, "y")
    if (is.null(dim(vv))) vv <- matrix(vv, ncol = 1L)
    if (!is.numeric(vv)) stop_arg("y", "numeric columns (or a factor for a categorical block)")
    storage.mode(vv) <- "double"
    colnames(vv) <- if (!is.null(cn)) cn[cols[[b]]] else paste0("y", cols[[b]])
    list(y = vv, family = fi$family)
  })
  labels <- family$labels
  if (is.null(labels)) labels <- rep("", nb)
  noname <- is.na(labels) | labels == ""
  labels[noname] <- vapply(parts[noname], function(p) paste(colnames(p$y), collapse = ","),
                           character(1))
  y2 <- do.call(cbind, lapply(parts, `[[`, "y"))
  list(y = y2, family = blocks_def(lapply(parts, `[[`, "family"), lengths(cols), xcols,
                                    make.unique(labels)))
}

# The description of placed blocks: contiguous columns of y in block
# order, the columns of x of each block.
blocks_def <- function(fams, widths, xcols, labels) {
  ends <- cumsum(widths)
  structure(list(name = "blocks", families = unname(fams),
                 cols = Map(function(a, b) a:b, ends - widths + 1L, ends),
                 xcols = lapply(xcols, as.integer), labels = labels, fields = "blocks"),
            class = "qv_family")
}

# The formula interface's blocks: one family per formula.
blocks_frame <- function(family, fr) {
  nb <- length(fr$blocks)
  is_def <- inherits(family, "qv_family") && identical(family$name, "blocks")
  fams <- if (is_def) family$families else family
  if (inherits(fams, c("qv_family", "family")) || !is.list(fams) || length(fams) != nb)
    stop_arg("family", sprintf("a list of %d families, one for each formula", nb))
  fams <- lapply(fams, as_qv_family)
  # A factor response of a categorical block becomes its level codes.
  coded <- Map(frame_factor, fr$blocks, fams)
  fams <- lapply(coded, `[[`, "family")
  xs <- lapply(fr$blocks, `[[`, "x")
  q <- vapply(xs, function(v) if (is.null(v)) 0L else ncol(v), integer(1))
  ends <- cumsum(q)
  xcols <- lapply(seq_len(nb), function(b) if (q[b]) (ends[b] - q[b] + 1L):ends[b] else integer(0))
  x <- if (sum(q)) do.call(cbind, xs[q > 0])
  labels <- if (!is.null(names(fams)) && all(nzchar(names(fams)))) names(fams) else
    vapply(fr$blocks, function(b) paste(colnames(b$y), collapse = ","), character(1))
  ys <- lapply(coded, `[[`, "y")
  list(y = do.call(cbind, ys), x = x,
       family = blocks_def(fams, vapply(ys, ncol, integer(1)), xcols, make.unique(labels)))
}

# What a child sees of the data: its columns of what em_data() made of the
# whole (the centring is column by column, so it is the child's own).
blocks_data <- function(data, cols, xcols) {
  y <- data$y[, cols, drop = FALSE]
  miss <- missing_patterns(y)
  has_x <- length(xcols) && !is.null(data$x)
  list(y = y, x = if (has_x) data$x[, xcols, drop = FALSE], ntimes = data$ntimes, T = data$T,
       d = length(cols), m = data$m, first = data$first, cy = data$cy[cols],
       cx = if (has_x) data$cx[xcols], colvar = data$colvar[cols], scale = data$scale[cols],
       pattern = miss$pattern, observed = miss$observed,
       y_user = data$y_user[, cols, drop = FALSE],
       x_user = if (has_x) data$x_user[, xcols, drop = FALSE], inputs = data$inputs,
       threads = data$threads)
}

# The entries of `fixed` a description of blocks takes: the block names.
blocks_fixed_names <- function(def) def$labels

family_blocks <- function(data, m, def, fixed = NULL) {
  labs <- def$labels
  nb <- length(def$families)
  cols <- def$cols
  xcols <- def$xcols
  kdata <- lapply(seq_len(nb), function(b) blocks_data(data, cols[[b]], xcols[[b]]))
  kfixed <- lapply(seq_len(nb), function(b) {
    f <- fixed[[labs[b]]]
    if (is.null(f)) return(NULL)
    fam <- def$families[[b]]
    if (!is.list(f)) stop_arg(sprintf("fixed$%s", labs[b]), "a list of the block's fixed entries")
    check_fixed(f, qv_families[[fam$name]]$fixed, m, kdata[[b]]$d,
                if (is.null(kdata[[b]]$x)) 0L else ncol(kdata[[b]]$x))
  })
  kids <- lapply(seq_len(nb), function(b) {
    qv_families[[def$families[[b]]$name]]$build(kdata[[b]], m, def$families[[b]], kfixed[[b]])
  })
  names(kids) <- labs
  def$families <- lapply(kids, function(k) k$def)
  def$fields <- "blocks"
  weights <- vapply(kids, function(k) isTRUE(k$weights), logical(1))
  finish <- vapply(kids, function(k) if (is.null(k$finish)) "" else k$finish, character(1))
  ccols <- as.integer(rbind(vapply(cols, min, integer(1)) - 1L, lengths(cols)))
  each <- function(f) lapply(seq_len(nb), f)
  sub <- function(par, b) par$blocks[[b]]
  # Block b's columns of covariates x (NULL where it has none).
  xsub <- function(x, b) if (length(xcols[[b]]) && !is.null(x)) x[, xcols[[b]], drop = FALSE]
  # A fit as a child's methods see it: its own columns, covariates and
  # fixed entries.
  child_object <- function(object, b) {
    fs <- def$families[[b]]
    list(m = object$m, y = object$y[, cols[[b]], drop = FALSE],
         x = xsub(object$x, b),
         fixed = kfixed[[b]], ntimes = object$ntimes, starts = object$starts,
         covariance = fs$covariance, prior = fs$prior)
  }
  # A start from one partition of the rows for every block, so that state j
  # is alike in every block; NULL when a block cannot use the partition.
  shared_start <- function(kind, hint) {
    rows <- if (is.null(hint)) start_rows(data, m) else hint$rows
    U <- do.call(cbind, lapply(kids, function(k) k$features(rows)))
    U[!is.finite(U)] <- 0
    for (attempt in 1:5) {
      W <- start_weights(U, m, kind, hint$state)
      out <- lapply(kids, function(k) k$start_from(rows, W))
      if (!any(vapply(out, is.character, logical(1)))) return(out)
    }
    NULL
  }
  labelled <- function(v, b) if (length(v)) setNames(v, paste0(labs[b], ":", names(v))) else v
  # Why the blocks have no posterior mean: the first block without one.
  no_mean <- NULL
  for (k in rev(kids)) if (!has_mean(k))
    no_mean <- if (!is.null(k$no_mean)) k$no_mean else c("unsupported", k$title)
  vn <- var_names(data$y_user)
  by_block <- function(par, P, x, y, fn) {
    do.call(cbind, each(function(b) {
      xb <- xsub(x, b)
      yb <- if (!is.null(y)) y[, cols[[b]], drop = FALSE]
      out <- fn(kids[[b]], sub(par, b), P, xb, yb, "")
      nb <- vn[cols[[b]]]
      colnames(out) <- if (is.null(colnames(out))) nb[seq_len(ncol(out))] else
        paste(nb[1], colnames(out), sep = ".")
      out
    }))
  }

  list(
    fields = "blocks",
    weights = if (any(weights)) "both" else FALSE,
    native = function(par) {
      list(type = "blocks", cols = ccols, finish = finish,
           children = each(function(b) kids[[b]]$native(sub(par, b))))
    },
    rows = list(children = each(function(b) {
      r <- kids[[b]]$rows
      if (isTRUE(kids[[b]]$rows_x)) r <- c(r, list(x = kdata[[b]]$x))
      r
    })),
    finish = "blocks_native",
    mstep = function(S, par) {
      st <- if (any(weights)) S$stats else S
      new <- par$blocks
      held <- NULL
      for (b in seq_len(nb)) {
        nw <- kids[[b]]$mstep(if (weights[b]) S$posterior else st[[b]], sub(par, b))
        if (is.character(nw)) return(sprintf("block '%s': %s", labs[b], nw))
        if (!is.null(nw$held)) held <- if (is.null(held)) nw$held else held | nw$held
        nw$held <- NULL
        new[[b]][names(nw)] <- nw
      }
      c(list(blocks = new), if (!is.null(held)) list(held = held))
    },
    penalty = if (any(vapply(kids, function(k) !is.null(k$penalty), logical(1)))) function(par) {
      sum(vapply(seq_len(nb), function(b) {
        if (is.null(kids[[b]]$penalty)) 0 else kids[[b]]$penalty(sub(par, b))
      }, numeric(1)))
    },
    start = function(kind, hint = NULL) {
      out <- shared_start(kind, hint)
      # Blocks that cannot start from a common partition start on their own.
      if (is.null(out)) out <- lapply(kids, function(k) {
        if ("hint" %in% names(formals(k$start))) k$start(kind, hint = hint) else k$start(kind)
      })
      list(blocks = setNames(out, labs))
    },
    jitter = if (all(vapply(kids, function(k) !is.null(k$jitter), logical(1)))) {
      function(par, amount) {
        for (b in seq_len(nb)) par$blocks[[b]] <- kids[[b]]$jitter(sub(par, b), amount)
        par
      }
    },
    df = function(par) sum(vapply(seq_len(nb), function(b) kids[[b]]$df(sub(par, b)), numeric(1))),
    # States in the order the first block that orders them gives; kept
    # as they are with a block whose states must keep their order.
    order = function(par) {
      if (any(vapply(kids, function(k) isTRUE(k$keeps_order), logical(1)))) return(NULL)
      for (b in seq_len(nb)) {
        o <- kids[[b]]$order(sub(par, b))
        if (!is.null(o)) return(o)
      }
      NULL
    },
    reorder = function(par, o) {
      for (b in seq_len(nb)) par$blocks[[b]] <- kids[[b]]$reorder(sub(par, b), o)
      par
    },
    label = function(fit, y, x) {
      for (b in seq_len(nb)) {
        k <- kids[[b]]
        one <- k$label(fit$blocks[[b]], y[, cols[[b]], drop = FALSE], xsub(x, b))
        fit$blocks[[b]] <- one[k$fields]
      }
      names(fit$blocks) <- labs
      fit
    },
    check_init = function(init) {
      ib <- init$blocks
      if (!is.list(ib) || length(ib) != nb)
        stop_arg("init$blocks", sprintf("a list of the %d blocks' parameters", nb))
      if (!is.null(names(ib)) && all(labs %in% names(ib))) ib <- ib[labs]
      list(blocks = setNames(lapply(seq_len(nb), function(b) kids[[b]]$check_init(ib[[b]])), labs))
    },
    # ---- what the methods of a fit use
    def = def,
    fit_fields = list(),
    title = sprintf("blocks: %s", paste(sprintf("%s (%s)", vapply(kids, `[[`, "", "title"), labs),
                                       collapse = " x ")),
    describe = function(object) {
      unlist(lapply(seq_len(nb), function(b) {
        d <- kids[[b]]$describe(child_object(object, b))
        if (length(d)) sprintf("%s: %s", labs[b], d)
      }))
    },
    check_size = function(T, nstart, maxit) {
      for (k in kids) if (!is.null(k$check_size)) k$check_size(T, nstart, maxit)
      invisible(T)
    },
    logdens = function(par, states = NULL, threads = 1L) {
      L <- 0
      for (b in seq_len(nb)) L <- L + kids[[b]]$logdens(sub(par, b), states, threads)
      L
    },
    simulate = function(par, state, x) {
      do.call(cbind, each(function(b) {
        xb <- xsub(x, b)
        v <- kids[[b]]$simulate(sub(par, b), state, xb)
        if (is.null(dim(v))) v <- matrix(v, ncol = 1L)
        v
      }))
    },
    residuals = function(par, y, x, pred) {
      do.call(cbind, each(function(b) {
        k <- kids[[b]]
        yb <- y[, cols[[b]], drop = FALSE]
        if (is.null(k$residuals)) return(matrix(NA_real_, nrow(y), ncol(yb)))
        xb <- xsub(x, b)
        k$residuals(sub(par, b), yb, xb, pred)
      }))
    },
    mean = if (all(vapply(kids, function(k) !is.null(k$mean), logical(1)))) {
      function(par, x, n = nrow(x), y = NULL) {
        parts <- each(function(b) {
          xb <- xsub(x, b)
          kids[[b]]$mean(sub(par, b), xb, n, if (!is.null(y)) y[, cols[[b]], drop = FALSE])
        })
        lapply(seq_len(m), function(j) do.call(cbind, lapply(parts, `[[`, j)))
      }
    },
    # Each block's own posterior mean (or difference), its columns named by
    # the block's (a column per level: the column's name and the level).
    post_mean = if (is.null(no_mean)) function(par, P, x, y) {
      by_block(par, P, x, y, posterior_mean)
    },
    post_resid = if (is.null(no_mean)) function(par, P, x, y) {
      by_block(par, P, x, y, posterior_resid)
    },
    no_mean = no_mean,
    format = function(par, digits, object) {
      for (b in seq_len(nb)) {
        cat(sprintf("\nBlock '%s' (%s):", labs[b], kids[[b]]$title))
        kids[[b]]$format(sub(par, b), digits, child_object(object, b))
      }
    },
    params = function(par) {
      unlist(unname(each(function(b) labelled(kids[[b]]$params(sub(par, b)), b))))
    },
    # Each block's working parameters, set in its own parameter list and
    # named with the block in front.
    working = function(acc, object, pc) {
      for (b in seq_len(nb)) {
        pb <- sub(acc$par0, b)
        cacc <- working_acc(pb, kfixed[[b]])
        cpc <- list(par = pb, data = kdata[[b]], family = kids[[b]])
        kids[[b]]$working(cacc, child_object(object, b), cpc)
        got <- cacc$parts()
        for (nm in names(got$held)) acc$hold(paste0(labs[b], ":", nm), got$held[[nm]])
        for (bl in got$blocks) acc$add_block(local({
          bb <- b
          one <- bl
          list(theta = one$theta, step = one$step,
               state = if (one$state == 0L) -1L else one$state,
               set = function(par, th) {
                 par$blocks[[bb]] <- one$set(par$blocks[[bb]], th)
                 par
               })
        }))
      }
    }
  )
}

# The engine's list of blocks for the rows at hand: each child's own list
# completed with its rows.
blocks_native <- function(native, rows) {
  kids <- lapply(seq_along(native$children), function(b) {
    f <- native$finish[[b]]
    complete_native(native$children[[b]], rows$children[[b]], if (nzchar(f)) f)
  })
  list(type = "blocks", cols = native$cols, children = kids)
}
