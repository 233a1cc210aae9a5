# The malformed-call sweep: a valid call of every entry point, the values that
# replace its arguments one at a time, and cross-argument cases. The functions
# below run in a child R process (see test-sweep.R), so they are
# self-contained: they refer only to each other through `sw`, and to base R.
#
# Adding an entry point (after registering it in src/init.cpp) takes one row
# of `sw$valid`, named as the routine without its "quorval_" prefix:
#
# nolint start: commented_code_linter.
#   em_estep = list(kind = function(r) is.list(r) && is.double(r$loglik),
#                   args = list(y = y, x = NULL, ntimes = ntimes,
#                               family = list(B = ..., sigma = ..., ...),
#                               chain = list(type = "indexed", ...),
#                               control = list(threads = 1L, posterior = TRUE)))
# nolint end
#
# `args` is a valid call, argument by argument in the routine's order; `kind`
# says what a result must look like: one of the forms of `form_ok()` in
# sweep_run() ("mat", "vec", "dbl", "fb", "gen") or a function of the result
# that is TRUE for a well-formed one. The sweep then replaces every argument
# in turn by each value of `sw$common` and of `sw$extra()` for its kind, and
# every element of a named-list argument (a family, a chain, a control list)
# the same way, plus once left out. Registered routines are called through
# their symbol objects (useDynLib(.registration = TRUE) makes one per row of
# the registration table), the others by name. Cases that need two arguments
# changed together are rows of `sw$cross`; calls that are only slow go to
# `sw$skip`. test-sweep.R fails when a registered routine has no row here.

sweep_defs <- function() {
  sw <- new.env()
  imax <- .Machine$integer.max

  # ---- fixtures: most arrays hold more than 16 doubles, so that the memory
  # tools watch them (smaller R vectors and Armadillo objects live in pools).
  m <- 4L; d <- 3L
  A <- matrix(seq(0.5, 15, by = 0.5), 5, 6)
  G5 <- matrix(c(0.6, 0.1, 0.1, 0.1, 0.1), 5, 5) + diag(0.0, 5)
  G5 <- G5 / rowSums(G5)
  Q5 <- matrix(0.2, 5, 5); diag(Q5) <- -0.8
  gam <- matrix(0.1, m, m); diag(gam) <- 0.7
  Q <- matrix(0.3, m, m); diag(Q) <- -0.9
  delta <- c(0.4, 0.3, 0.2, 0.1)
  y <- matrix(c(0.1, -0.4, 1.2, 0.3, 0.8, -1.1, 0.5, 0.2, -0.3, 1.4, -0.6, 0.9), 12, d)
  y[, 2] <- y[, 2] * 1.5; y[, 3] <- rev(y[, 3])
  S <- function(s) { M <- matrix(0.3 * s, d, d); diag(M) <- s; M }
  mu <- list(c(0, 0, 0), c(1, -1, 0.5), c(-0.5, 0.5, 1), c(0.2, 0.2, -0.2))
  sig <- list(S(1), S(2), S(0.5), S(1.5))
  x <- cbind(seq(-1, 1, length.out = 12), rep(c(0, 1), 6))
  coef <- array(seq(-0.6, 0.6, length.out = d * 2 * m), c(d, 2, m))
  icpt <- array(seq(0, 1, length.out = d * m), c(1, d, m))
  np <- matrix(c(0.20, 0.05, 0.10, 0.30, 0.15, 0.25, 0.02, 0.08, 0.11, 0.40, 0.07, 0.12),
               12, m)
  np[, 2] <- rev(np[, 2]); np[, 3] <- np[, 3] * 0.5; np[, 4] <- sqrt(np[, 4])
  ntimes <- c(5, 7)
  times <- c(0, 1, 3, 4, 6, 0, 2, 3, 5, 6, 8, 9)
  sig5 <- matrix(0.2, 5, 5); diag(sig5) <- 1
  omega <- matrix(0.5, 3, 3); diag(omega) <- 0
  dwell <- matrix(c(0.3, 0.2, 0.1, 0.25, 0.15, 0.12), 3, 6)
  dwell <- dwell / (rowSums(dwell) + 0.1)
  aggsize <- c(6, 4, 5)
  # The model lists of the fitting code: covariate-linear means, missing
  # components, a chain of two slices and a semi-Markov chain.
  ym <- y
  ym[c(2, 7), 2] <- NA
  B <- array(seq(-0.3, 0.3, length.out = 3 * d * m), c(3, d, m))
  B[1, , ] <- icpt[1, , ]
  fam <- list(B = B,
              sigma = array(unlist(sig), c(d, d, m)), diagonal = FALSE,
              pattern = c(0L, 1L, 0L, 0L, 0L, 0L, 1L, rep(0L, 5)),
              observed = matrix(c(TRUE, FALSE, TRUE), 1))
  chn <- list(type = "indexed", delta = delta, P = array(c(gam, t(gam) / rowSums(t(gam))),
                                                       c(m, m, 2)),
              index = rep(1:2, 6))
  hsm <- list(type = "hsmm", delta = c(0.5, 0.3, 0.2), omega = omega,
              size = c(2L, 3L, 1L), hazard = c(0.3, 1, 0.2, 0.5, 1, 0.4))

  # ---- one valid call per entry point; kind = what the result must look like
  sw$valid <- list(
    vectorize = list(kind = "mat", args = list(A = A, byrow = 1L)),
    colsum = list(kind = "vec", args = list(A = A)),
    rowsum = list(kind = "vec", args = list(A = A)),
    subsetmatrix = list(kind = "mat", args = list(A = A, rows = c(1, 3), cols = c(0, 4))),
    matrixsum = list(kind = "dbl", args = list(A = A, B = A)),
    matrixpower = list(kind = "mat", args = list(A = G5, power = 3L)),
    matrixexp = list(kind = "mat", args = list(Q = Q5, t = 0.7)),
    matrixintegral = list(kind = "mat", args = list(Q = Q5, t = 0.7, i = 1L, j = 2L)),
    dgeometric = list(kind = "dbl", args = list(dwell = 3L, leaveprob = 0.3, logd = FALSE)),
    rgeometric = list(kind = "vec", args = list(n = 20L, leaveprob = 0.3)),
    rmultinomial = list(kind = "vec", args = list(n = 20L, k = 4L, prob = delta,
                                                   labels = c(10, 20, 30, 40))),
    mvdnorm = list(kind = "vec", args = list(y = matrix(seq(-2, 2, length.out = 30), 6, 5),
                                             mean = seq(0, 0.4, by = 0.1), sigma = sig5,
                                             logd = FALSE)),
    mvrnorm = list(kind = "mat", args = list(n = 4L, mean = seq(0, 0.4, by = 0.1),
                                             sigma = sig5)),
    hsmm_hmm = list(kind = "mat", args = list(omega = omega, dwellprob = dwell,
                                              aggsize = aggsize)),
    getnodeprob_nocov_mvn = list(kind = "mat", args = list(
      y = y, mu = mu, sigma = sig, m = m, p = d, mode = 0L, aux = list())),
    getnodeprob_part2 = list(kind = "mat", args = list(
      y = y, x = x, coef = coef, intercept = icpt, sigma = sig, m = m, p = d)),
    hmmllk = list(kind = "dbl", args = list(delta = delta, gamma = gam, nodeprob = np,
                                            unused = numeric(0), ntimes = ntimes,
                                            times = times, timeflag = 1L)),
    forwardbackward = list(kind = "fb", args = list(delta = delta, gamma = gam, nodeprob = np,
                                                    T = 12, ntimes = ntimes)),
    hmmllk_cont = list(kind = "dbl", args = list(delta = delta, Q = Q, nodeprob = np,
                                                 unused = numeric(0), ntimes = ntimes,
                                                 times = times)),
    fb_cont = list(kind = "fb", args = list(delta = delta, Q = Q, nodeprob = np, T = 12,
                                            ntimes = ntimes, times = times)),
    mvnhmm_gen = list(kind = "gen", args = list(n = 10, m = m, p = d, delta = delta,
                                                gamma = gam, mu = mu, sigma = sig)),
    viterbi = list(kind = "vec", args = list(delta = delta, gamma = gam, nodeprob = np,
                                             ntimes = ntimes)),
    # ---- the fitting code's entry points
    em_estep = list(kind = function(r) is.list(r) && is.double(r$loglik),
                    args = list(y = ym, x = x, ntimes = ntimes, family = fam,
                                chain = chn, control = list(threads = 2L, posterior = TRUE))),
    mvn_logdens = list(kind = "mat", args = list(y = ym, x = x, family = fam, threads = 1L)),
    viterbi_log = list(kind = function(r) is.numeric(r) && length(r) == 12L,
                       args = list(chain = chn, logdens = log(np), ntimes = ntimes)),
    chain_sample = list(kind = function(r) is.numeric(r) && all(r %in% 1:3),
                        args = list(chain = hsm, ntimes = ntimes)),
    fast_forward = list(kind = function(r) is.list(r) && is.double(r$loglik),
                        args = list(logdens = log(np), chain = chn, ntimes = ntimes,
                                    control = list(threads = 2L, predictive = TRUE,
                                                   last = TRUE))),
    ct_transitions = list(kind = function(r) is.double(r) && length(dim(r)) == 3L,
                          args = list(Q = Q, dt = c(0.5, 1, 2.5))),
    ct_counts = list(kind = function(r) is.list(r) || is.double(r),
                     args = list(Q = Q, dt = c(0.5, 1, 2.5),
                                 trans = array(seq(0.01, 0.48, by = 0.01), c(m, m, 3)))),
    matrixpower_squaring = list(kind = "mat", args = list(A = G5, power = 1e12))
  )

  # ---- replacements tried for every argument
  sw$common <- list(
    "NULL" = NULL,
    "character" = c("1", "2"),
    "list" = list(1, 2),
    "factor" = factor(c("b", "a", "b")),
    "complex" = 1 + 2i,
    "NA logical" = NA,
    "NA integer" = NA_integer_,
    "NA double" = NA_real_,
    "NA character" = NA_character_,
    "NaN" = NaN,
    "+Inf" = Inf,
    "-Inf" = -Inf,
    "zero-length double" = numeric(0),
    "zero-length integer" = integer(0),
    "3-d array" = array(seq(0.25, 6, by = 0.25), c(2, 3, 4)),
    "non-square matrix" = matrix(seq(0.1, 2, by = 0.1), 4, 5),
    "non-positive-definite matrix" = matrix(1, 5, 5),
    "indefinite matrix" = diag(c(1, -1, 1, 1, 1)),
    "NaN matrix" = matrix(NaN, 5, 5),
    "character matrix" = matrix(as.character(1:25), 5),
    "raw matrix" = matrix(as.raw(1:25), 5),
    "logical matrix" = matrix(c(TRUE, FALSE, TRUE, TRUE, FALSE), 5, 5),
    "complex matrix" = matrix(complex(real = 1:25, imaginary = 1), 5),
    "data frame" = data.frame(a = c(0.5, 0.25), b = c(1, 2)),
    "negative count" = -1L,
    "zero count" = 0L,
    "most negative int" = -imax,
    "integer.max" = imax,
    "double past int range" = 2^31,
    "2^40" = 2^40,
    "-2^40" = -2^40,
    "fraction" = 2.5,
    "empty matrix, 2^31-1 columns" = matrix(0, 0, imax),
    "empty matrix, 2^31-1 rows" = matrix(0, imax, 0),
    "empty 3-d array, huge extents" = array(0, c(0, imax, imax)),
    "long vector (compact sequence)" = 0:(2^32 + 4),
    "environment" = list2env(list(a = 1), parent = emptyenv()),
    "function" = sum
  )

  # Extra values by the argument's kind (list-of-per-state, cube), built
  # from its valid value.
  sw$extra <- function(v) {
    out <- list()
    if (is.list(v)) {
      k <- max(length(v), 1L)
      rep_k <- function(e) rep(list(e), k)
      out <- list(
        "empty list" = list(),
        "list of length 1" = v[1],
        "list of NULL" = rep_k(NULL),
        "list of character" = rep_k("a"),
        "list of plain vectors" = rep_k(c(1, 2, 3)),
        "list of scalars" = rep_k(1),
        "list of wrong-size matrices" = rep_k(diag(5)),
        "list of non-square matrices" = rep_k(matrix(1, 3, 2)),
        "list of non-PD matrices" = rep_k(matrix(1, 3, 3)),
        "list of 3-d arrays" = rep_k(array(1, c(3, 3, 3))),
        "list of lists" = rep_k(list(1, 2, 3)),
        "list of huge empty matrices" = rep_k(matrix(0, 0, imax)),
        "list of NA" = rep_k(NA),
        "list of long vectors" = rep_k(0:(2^32 + 4)),
        "list of complex matrices" = rep_k(matrix(1i, 3, 3))
      )
    }
    if (length(dim(v)) == 3) {
      dv <- dim(v)
      out <- list(
        "empty cube" = array(0, c(0, 0, 0)),
        "cube with one slice" = v[, , 1, drop = FALSE],
        "cube with an extra row" = array(0.5, dv + c(1L, 0L, 0L)),
        "cube with a missing column" = array(0.5, pmax(dv - c(0L, 1L, 0L), 0L)),
        "integer cube" = array(seq_len(prod(dv)), dv),
        "logical cube" = array(TRUE, dv)
      )
    }
    if (is.matrix(v) && length(v) > 0) {
      out <- c(out, list(
        "matrix with one row fewer" = v[-1, , drop = FALSE],
        "matrix with one column fewer" = v[, -1, drop = FALSE],
        "integer matrix" = matrix(as.integer(round(v * 10)), nrow(v)),
        "transposed" = t(v),
        "plain vector of the same elements" = as.vector(v)))
    } else if (is.numeric(v) && length(v) > 1) {
      out <- c(out, list("one element fewer" = v[-1], "doubled" = c(v, v),
                         "integer compact sequence" = seq_len(length(v))))
    } else if (!is.list(v) && length(v) == 1) {
      out <- c(out, list("wrong length" = c(v, v)))
    }
    out
  }

  # ---- cross-argument mismatches and sizes; each entry: entry point, label,
  # named replacements applied to its valid arguments.
  big_np <- matrix(0.5, 12, 65536)   # m^2 = 2^32: wraps in 32-bit arithmetic
  sw$cross <- list(
    list("vectorize", "huge empty, by rows", list(A = matrix(0, 0, imax), byrow = 1L)),
    list("colsum", "2^31-1 zero sums", list(A = matrix(0, 0, imax))),
    list("rowsum", "2^31-1 zero sums", list(A = matrix(0, imax, 0))),
    list("subsetmatrix", "block past the end", list(rows = c(3, 7))),
    list("subsetmatrix", "block of 2^31 rows", list(rows = c(0, 2^31 - 1))),
    list("subsetmatrix", "block of 2^31-1 rows from a huge empty matrix",
         list(A = matrix(0, imax, 0), rows = c(0, imax - 1), cols = c(0, -1))),
    list("subsetmatrix", "negative first index", list(cols = c(-1, 2))),
    list("subsetmatrix", "reversed by two", list(rows = c(3, 1))),
    list("subsetmatrix", "NaN bounds", list(rows = c(NaN, 2))),
    list("subsetmatrix", "extents of 2^40", list(rows = c(-2^40, 2^40))),
    list("matrixsum", "transposed B", list(B = t(A))),
    list("matrixsum", "B one row fewer", list(B = A[-1, ])),
    list("matrixpower", "non-square, power 2", list(A = A, power = 2L)),
    list("matrixpower", "non-square, power 0", list(A = A, power = 0L)),
    list("matrixpower", "empty, power 50", list(A = matrix(0, 0, 0), power = 50L)),
    list("matrixpower", "huge empty non-square, power 2",
         list(A = matrix(0, 0, imax), power = 2L)),
    list("matrixexp", "non-square", list(Q = A)),
    list("matrixexp", "huge t", list(t = 1e308)),
    list("matrixexp", "empty", list(Q = matrix(0, 0, 0))),
    list("matrixintegral", "Q with fewer rows", list(Q = Q5[-1, ])),
    list("matrixintegral", "Q with more rows", list(Q = rbind(Q5, 1))),
    list("matrixintegral", "i = 2m", list(i = 10L)),
    list("matrixintegral", "j = -m", list(j = -5L)),
    list("matrixintegral", "j = -m - 1", list(j = -6L)),
    list("matrixintegral", "i = m", list(i = 5L)),
    list("matrixintegral", "empty Q", list(Q = matrix(0, 0, 0))),
    list("matrixintegral", "huge empty Q", list(Q = matrix(0, imax, 0))),
    list("matrixintegral", "Q 0 x 2^31-1", list(Q = matrix(0, 0, imax))),
    list("dgeometric", "dwell = most negative int", list(dwell = -imax)),
    list("rgeometric", "2^31-1 draws, invalid leaveprob", list(n = imax, leaveprob = NaN)),
    list("rgeometric", "2^31-1 draws", list(n = imax)),
    list("rmultinomial", "k past prob", list(k = 5L)),
    list("rmultinomial", "k = integer.max", list(k = imax)),
    list("rmultinomial", "labels too short", list(labels = 10, prob = c(0, 0, 0, 1))),
    list("rmultinomial", "2^31-1 draws", list(n = imax)),
    list("rmultinomial", "probabilities below 1", list(prob = delta / 10)),
    list("mvdnorm", "mean too short", list(mean = 1:4)),
    list("mvdnorm", "sigma of another order", list(sigma = diag(3))),
    list("mvdnorm", "no rows, bad mean", list(y = matrix(0, 0, 5), mean = 1)),
    list("mvdnorm", "2^31-1 columns, no rows", list(y = matrix(0, 0, imax))),
    list("mvdnorm", "2^31-1 rows, no columns",
         list(y = matrix(0, imax, 0), mean = numeric(0), sigma = matrix(0, 0, 0))),
    list("mvrnorm", "mean too short", list(mean = 1:4)),
    list("mvrnorm", "n x d past 2^32", list(n = imax)),
    list("mvrnorm", "2^31-1 draws of dimension 0",
         list(n = imax, mean = numeric(0), sigma = matrix(0, 0, 0))),
    list("hsmm_hmm", "aggsize too short", list(aggsize = c(6, 4))),
    list("hsmm_hmm", "aggsize too long", list(aggsize = c(6, 4, 5, 1))),
    list("hsmm_hmm", "aggsize past dwellprob", list(aggsize = c(7, 4, 5))),
    list("hsmm_hmm", "fractional aggsize", list(aggsize = c(6, 4.5, 5))),
    list("hsmm_hmm", "negative aggsize", list(aggsize = c(6, -4, 5))),
    list("hsmm_hmm", "NaN aggsize", list(aggsize = c(6, NaN, 5))),
    list("hsmm_hmm", "aggsize 2^31-1", list(aggsize = c(imax, 1, 1))),
    list("hsmm_hmm", "aggsize summing past 2^31", list(aggsize = c(imax, imax, 2))),
    list("hsmm_hmm", "N^2 past 2^32", list(aggsize = c(40000, 40000, 40000))),
    list("hsmm_hmm", "N^2 past 2^32, one state",
         list(omega = matrix(0, 1, 1), dwellprob = matrix(1, 1, 1), aggsize = 70000)),
    list("hsmm_hmm", "omega with fewer columns", list(omega = omega[, 1:2])),
    list("hsmm_hmm", "dwellprob with fewer rows", list(dwellprob = dwell[1:2, ])),
    list("hsmm_hmm", "no states", list(omega = matrix(0, 0, 0), aggsize = numeric(0))),
    list("getnodeprob_nocov_mvn", "m past the lists", list(m = 5L)),
    list("getnodeprob_nocov_mvn", "m = integer.max", list(m = imax)),
    list("getnodeprob_nocov_mvn", "p = integer.max", list(p = imax)),
    list("getnodeprob_nocov_mvn", "negative m", list(m = -3L)),
    list("getnodeprob_nocov_mvn", "negative p", list(p = -3L)),
    list("getnodeprob_nocov_mvn", "mode 1, m = integer.max", list(mode = 1L, m = imax)),
    list("getnodeprob_nocov_mvn", "mode 1, negative m", list(mode = 1L, m = -1L)),
    list("getnodeprob_nocov_mvn", "y with 2 columns", list(y = y[, 1:2])),
    list("getnodeprob_nocov_mvn", "y with no rows, m huge", list(y = y[0, ], m = imax)),
    list("getnodeprob_nocov_mvn", "y with 2^31-1 rows, no columns",
         list(y = matrix(0, imax, 0), m = 1L)),
    list("getnodeprob_part2", "m past the slices", list(m = 5L)),
    list("getnodeprob_part2", "m = integer.max", list(m = imax)),
    list("getnodeprob_part2", "p = integer.max", list(p = imax)),
    list("getnodeprob_part2", "negative m", list(m = -2L)),
    list("getnodeprob_part2", "negative p", list(p = -2L)),
    list("getnodeprob_part2", "x with fewer rows", list(x = x[1:5, ])),
    list("getnodeprob_part2", "x with 3 columns", list(x = cbind(x, 1))),
    list("getnodeprob_part2", "coef of d+1 rows", list(coef = array(0, c(d + 1L, 2L, m)))),
    list("getnodeprob_part2", "intercept of 2 rows", list(intercept = array(0, c(2L, d, m)))),
    list("getnodeprob_part2", "sigma list too short", list(sigma = sig[1:2])),
    list("getnodeprob_part2", "no covariates", list(x = x[, 0], coef = coef[, 0, , drop = FALSE])),
    list("getnodeprob_part2", "y with 2^31-1 rows, no columns",
         list(y = matrix(0, imax, 0), m = 1L))
  )
  for (e in c("hmmllk", "forwardbackward", "hmmllk_cont", "fb_cont", "viterbi")) {
    has_T <- e %in% c("forwardbackward", "fb_cont") # nolint: object_name_linter.
    has_times <- e != "forwardbackward" && e != "viterbi"
    tr <- if (e %in% c("hmmllk_cont", "fb_cont")) "Q" else "gamma"
    add <- function(label, r) sw$cross[[length(sw$cross) + 1L]] <- list(e, label, r)
    add("delta too long", list(delta = c(delta, 0.1)))
    add("delta too short", list(delta = delta[-1]))
    add("transition matrix too large", setNames(list(diag(m + 1L)), tr))
    add("transition matrix non-square", setNames(list(gam[, -1]), tr))
    add("transition matrix m x (m+1)", setNames(list(cbind(gam, 0.1)), tr))
    add("transition matrix with 2^31-1 columns", setNames(list(matrix(0, 0, imax)), tr))
    add("nodeprob shorter than the series", list(nodeprob = np[1:10, ]))
    add("nodeprob with no rows", list(nodeprob = np[0, ]))
    add("nodeprob with no columns", list(nodeprob = np[, 0], delta = numeric(0)))
    add("series past the rows", list(ntimes = c(5, 8)))
    add("empty ntimes", list(ntimes = numeric(0)))
    add("zero series length", list(ntimes = c(5, 0, 7)))
    add("negative series length", list(ntimes = c(5, -2, 9)))
    add("fractional series lengths", list(ntimes = c(4.5, 7.5)))
    add("NaN series length", list(ntimes = c(5, NaN)))
    add("series lengths summing past 2^31", list(ntimes = c(imax, imax, 4)))
    add("series length 2^40", list(ntimes = 2^40))
    add("series length -2^40", list(ntimes = c(-2^40, 12)))
    add("many series of length 1", list(ntimes = rep(1, 12)))
    add("m^2 = 2^32", list(delta = rep(1 / 65536, 65536), nodeprob = big_np,
                           ntimes = rep(1, 12)))
    add("m = 2^31-1, no rows", list(delta = numeric(0), nodeprob = matrix(0, 0, imax)))
    add("m = 2^31-1 with delta, no rows", list(nodeprob = matrix(0, 0, imax)))
    if (has_times) {
      add("times too short", list(times = times[1:8]))
      add("empty times", list(times = numeric(0)))
      add("huge gaps", list(times = c(0, 1e300, -1e300, Inf, NaN, 0, 2^31, 2^40, 5, 6, 7, 8)))
      add("NaN times", list(times = rep(NaN, 12)))
    }
    if (e == "hmmllk") {
      add("time-gap off, no times", list(timeflag = 0L, times = numeric(0)))
      add("non-square gamma, gaps", list(gamma = gam[, -1], timeflag = 1L))
      add("gap of 2^31-1 is linear in cost: moderate gap instead",
          list(times = c(0, 5000, 5001, 5002, 5003, 0, 1, 2, 3, 4, 5, 6)))
    }
    if (has_T) {
      add("T = 0", list(T = 0))
      add("T = -1", list(T = -1))
      add("T larger than the series", list(T = 13))
      add("T smaller than the series", list(T = 11))
      add("T = 1", list(T = 1))
      add("T = 2^31", list(T = 2^31))
      r2 <- list(T = 2^31 + 1, delta = delta[1:2], nodeprob = np[, 1:2])
      r2[[tr]] <- if (tr == "Q") Q[1:2, 1:2] else gam[1:2, 1:2]
      add("T = 2^31 + 1, m = 2: T*m^2 past 2^32", r2)
      add("T = 2^29 + 1, m = 3: T*m^2 past 2^32",
          list(T = 2^29 + 1, delta = delta[1:3], nodeprob = np[, 1:3]))
      add("T = 2^40", list(T = 2^40))
      add("T = 2^62", list(T = 2^62))
      add("T = -2^62", list(T = -2^62))
      add("T = NaN", list(T = NaN))
      add("T = Inf", list(T = Inf))
      add("T = 1e300", list(T = 1e300))
      add("T matching lengths past 2^31", list(T = 2 * imax + 4, ntimes = c(imax, imax, 4)))
    }
  }
  gen <- function(label, r) sw$cross[[length(sw$cross) + 1L]] <- list("mvnhmm_gen", label, r)
  gen("m past delta", list(m = 5L))
  gen("m past gamma columns", list(gamma = gam[, 1:3]))
  gen("gamma with fewer rows", list(gamma = gam[1:2, ], delta = c(0, 0, 0, 1)))
  gen("mu list too short", list(mu = mu[1], delta = c(0, 0, 0, 1)))
  gen("sigma list too short", list(sigma = sig[1], delta = c(0, 0, 0, 1)))
  gen("p differs from the covariance order", list(p = 2L))
  gen("mean too long", list(mu = rep(list(1:5), 4)))
  gen("n = 2^31-1", list(n = imax))
  gen("n = 2^40", list(n = 2^40))
  gen("n = 2^62", list(n = 2^62))
  gen("n = NaN", list(n = NaN))
  gen("n = Inf", list(n = Inf))
  gen("n = -Inf", list(n = -Inf))
  gen("n x p past 2^32", list(n = 2^31, p = 4L))
  gen("p = integer.max", list(p = imax))
  gen("n = 2^31-1, p = integer.max", list(n = imax, p = imax))
  gen("m = integer.max", list(m = imax))
  gen("m = integer.max, long delta", list(m = imax, delta = c(1, rep(0, 30))))
  gen("delta below 1 in total", list(delta = rep(0.01, 4)))
  gen("gamma rows below 1 in total", list(gamma = gam / 10))
  gen("NaN probabilities", list(delta = rep(NaN, 4)))

  # Calls known to be linear in a count and skipped: their cost, not their
  # safety, is the point (see test-sweep.R).
  sw$skip <- list(list("matrixpower", "power", "integer.max"))

  # ---- the full table of cases: entry, label, argument list, result kind
  sw$cases <- function() {
    out <- list()
    add <- function(entry, label, args)
      out[[length(out) + 1L]] <<- list(entry = entry, label = label, args = args,
                                        kind = sw$valid[[entry]]$kind)
    skipped <- function(entry, arg, what)
      any(vapply(sw$skip, function(s) identical(s, list(entry, arg, what)), NA))
    # A list with a name on every element: its elements are swept too.
    is_record <- function(v)
      is.list(v) && !is.data.frame(v) && length(v) > 0L && !is.null(names(v)) &&
        all(nzchar(names(v)))
    for (entry in names(sw$valid)) {
      base <- sw$valid[[entry]]$args
      add(entry, "valid call", base)
      for (a in names(base)) {
        reps <- c(sw$common, sw$extra(base[[a]]))
        for (what in names(reps)) {
          if (skipped(entry, a, what)) next
          args <- base
          if (is.null(reps[[what]])) args[a] <- list(NULL) else args[[a]] <- reps[[what]]
          add(entry, paste0(a, " <- ", what), args)
        }
        if (!is_record(base[[a]])) next
        for (e in names(base[[a]])) {
          args <- base
          args[[a]][[e]] <- NULL
          add(entry, sprintf("%s without %s", a, e), args)
          reps <- c(sw$common, sw$extra(base[[a]][[e]]))
          for (what in names(reps)) {
            if (skipped(entry, paste0(a, "$", e), what)) next
            args <- base
            if (is.null(reps[[what]])) args[[a]][e] <- list(NULL) else
              args[[a]][[e]] <- reps[[what]]
            add(entry, sprintf("%s$%s <- %s", a, e, what), args)
          }
        }
      }
    }
    for (cs in sw$cross) {
      args <- sw$valid[[cs[[1]]]]$args
      r <- cs[[3]]
      for (a in names(r)) args[a] <- r[a]
      add(cs[[1]], cs[[2]], args)
    }
    # Coercions that warn, again with warnings turned into R errors: those
    # errors interrupt a conversion half-way.
    warns <- grep("complex|past int range|2\\^40", vapply(out, `[[`, "", "label"))
    for (i in warns) {
      cs <- out[[i]]
      cs$label <- paste(cs$label, "(warn = 2)")
      cs$warn <- 2
      out[[length(out) + 1L]] <- cs
    }
    out
  }
  sw
}

# Runs the cases from `from` on in this (child) process. After each call one
# line is appended to `log` (index, outcome, form of the result, changed
# arguments, seconds, message), so that the rows survive a crash and the
# crashing case is the one after the last line.
sweep_run <- function(defs, log, from = 1L) {
  sw <- defs()
  cases <- sw$cases()
  form_ok <- function(kind, r) {
    if (is.function(kind)) return(isTRUE(kind(r)))
    mat <- is.matrix(r) && is.double(r)
    switch(kind,
      mat = mat,
      vec = mat && ncol(r) == 1L,
      dbl = is.double(r) && length(r) == 1L && is.null(dim(r)),
      fb = is.list(r) && identical(names(r), c("colsumgamma", "colsumxi", "Gamma", "xi",
                                                "loglik")),
      gen = is.list(r) && identical(names(r), c("series", "state")))
  }
  ns <- asNamespace("quorval")
  con <- file(log, open = "a")
  on.exit(close(con))
  for (i in seq.int(from, length.out = max(0L, length(cases) - from + 1L))) {
    cs <- cases[[i]]
    # Copies that share no memory with the arguments.
    before <- unserialize(serialize(cs$args, NULL))
    t0 <- proc.time()[["elapsed"]]
    # A registered routine through its symbol object, as the package's R code
    # calls it; the others by name.
    sym <- paste0("quorval_", cs$entry)
    target <- get0(sym, envir = ns, inherits = FALSE)
    how <- if (inherits(target, "NativeSymbolInfo")) list(target) else
      list(sym, PACKAGE = "quorval")
    call <- function() tryCatch(
      list(ok = TRUE, value = do.call(.Call, c(how[1], cs$args, how[-1]), quote = TRUE)),
      error = function(e) list(ok = FALSE, message = conditionMessage(e)))
    r <- if (is.null(cs$warn)) {
      withCallingHandlers(call(), warning = function(w) invokeRestart("muffleWarning"))
    } else {
      op <- options(warn = cs$warn)
      r <- call()
      options(op)
      r
    }
    secs <- proc.time()[["elapsed"]] - t0
    # Data arguments only: an environment or a function has no stable copy,
    # and comparing a compact long sequence would expand it.
    has_long <- function(x)
      if (is.list(x)) any(vapply(x, has_long, NA)) else length(x) > .Machine$integer.max
    has_env <- function(x)
      if (is.list(x)) any(vapply(x, has_env, NA)) else !is.atomic(x) && !is.null(x)
    changed <- names(cs$args)[!vapply(seq_along(cs$args), function(k)
      !(is.atomic(cs$args[[k]]) || is.list(cs$args[[k]])) || has_long(cs$args[[k]]) ||
        has_env(cs$args[[k]]) ||
        identical(cs$args[[k]], before[[k]]), NA)]
    msg <- if (r$ok) "" else if (is.character(r$message) && length(r$message) == 1L)
      r$message else "<not a message>"
    msg <- gsub("\t", " ", gsub("\n", "\\\\n", msg))
    cat(i, if (r$ok) "result" else "error", if (r$ok) form_ok(cs$kind, r$value) else NA,
        paste(changed, collapse = ","), format(secs), msg, sep = "\t", file = con)
    cat("\n", file = con)
    flush(con)
    rm(r, before)
  }
  invisible(TRUE)
}

# Reads the log of sweep_run() back into one row per case that ran.
sweep_read <- function(log, cases) {
  lines <- readLines(log, warn = FALSE)
  f <- strsplit(lines, "\t", fixed = TRUE)
  f <- lapply(f, function(x) c(x, rep("", 6L - length(x)))[1:6])
  idx <- as.integer(vapply(f, `[`, "", 1))
  data.frame(index = idx,
             entry = vapply(cases[idx], `[[`, "", "entry"),
             label = vapply(cases[idx], `[[`, "", "label"),
             outcome = vapply(f, `[`, "", 2),
             form_ok = as.logical(vapply(f, `[`, "", 3)),
             changed = vapply(f, `[`, "", 4),
             seconds = as.numeric(vapply(f, `[`, "", 5)),
             message = vapply(f, `[`, "", 6),
             stringsAsFactors = FALSE)
}
