# The engine's "xtrans" chain (each row's matrix formed from the
# coefficients and the design), its compiled M step, and a fit that does not
# depend on the units of xtrans.

# A tiny model: m = 3 states, one fixed entry, two series.
xtrans_case <- function() {
  set.seed(21)
  m <- 3
  T <- 7
  y <- matrix(rnorm(T), T)
  X <- cbind(1, rnorm(T), runif(T))
  beta <- array(rnorm(m * m * 3, sd = 0.7), c(m, m, 3))
  for (i in 1:m) beta[i, i, ] <- 0
  fixed <- matrix(NA_real_, m, m)
  fixed[2, 3] <- 0.2
  mu <- list(-1, 0, 1.2)
  sigma <- list(matrix(0.6), matrix(1), matrix(0.8))
  fam <- list(B = array(unlist(mu), c(1, 1, m)), sigma = array(unlist(sigma), c(1, 1, m)),
              diagonal = FALSE, pattern = NULL, observed = NULL)
  chain <- list(type = "xtrans", delta = c(0.5, 0.3, 0.2), beta = beta, X = X, fixed = fixed)
  P <- quorval:::xtrans_probs(beta, X, fixed)
  dens <- vapply(1:m, function(j) dnorm(y, mu[[j]], sqrt(sigma[[j]][1])), numeric(T))
  list(y = y, X = X, beta = beta, fixed = fixed, fam = fam, chain = chain, P = P,
       dens = matrix(dens, T), ntimes = c(3, 4), m = m)
}

test_that("the xtrans chain's loglik, posterior, pairs and Viterbi path match brute force", {
  cs <- xtrans_case()
  ends <- cumsum(cs$ntimes)
  trans <- lapply(seq_along(ends), function(k) {
    rows <- (ends[k] - cs$ntimes[k] + 1):ends[k]
    lapply(rows[-1], function(t) cs$P[, , t])
  })
  ref <- brute_force_stacked(cs$chain$delta, trans, cs$dens, cs$ntimes)
  for (th in c(1L, 3L)) {
    res <- quorval:::engine_estep(cs$y, NULL, cs$ntimes, cs$fam, cs$chain, posterior = TRUE,
                                  threads = th)
    expect_equal(res$loglik, ref$loglik, tolerance = 1e-12)
    expect_equal(res$posterior, ref$Gamma, tolerance = 1e-12)
    # Pair counts times each column of X; per row the pairs out of each
    # origin over its free moves.
    xi <- array(0, c(cs$m, cs$m, nrow(cs$y)))
    first <- ends - cs$ntimes + 1
    r <- 0
    for (k in seq_along(ends)) for (t in (first[k] + 1):ends[k]) {
      r <- r + 1
      xi[, , t] <- matrix(ref$xi[r + (k - 1), ], cs$m)
    }
    counts <- array(0, c(cs$m, cs$m, 3))
    for (c in 1:3) counts[, , c] <- apply(sweep(xi, 3, cs$X[, c], "*"), c(1, 2), sum)
    expect_equal(res$trans$counts, counts, tolerance = 1e-12)
    free <- is.na(cs$fixed)
    origin <- t(vapply(seq_len(nrow(cs$y)), function(t) rowSums(xi[, , t] * free), numeric(3)))
    expect_equal(res$trans$origin, origin, tolerance = 1e-12)
  }
  ff <- quorval:::fast_forward(log(cs$dens), cs$chain, cs$ntimes, predictive = TRUE)
  expect_equal(ff$loglik, ref$loglik, tolerance = 1e-12)
  # The most probable path of each series by enumeration.
  path <- unlist(lapply(seq_along(ends), function(k) {
    rows <- (ends[k] - cs$ntimes[k] + 1):ends[k]
    paths <- as.matrix(expand.grid(rep(list(1:cs$m), length(rows))))
    w <- apply(paths, 1, function(z) {
      v <- log(cs$chain$delta[z[1]] * cs$dens[rows[1], z[1]])
      for (u in seq_along(rows)[-1])
        v <- v + log(cs$P[z[u - 1], z[u], rows[u]] * cs$dens[rows[u], z[u]])
      v
    })
    paths[which.max(w), ]
  }))
  expect_identical(.Call(quorval:::quorval_viterbi_log, cs$chain, log(cs$dens), cs$ntimes),
                   as.integer(path))
})

test_that("the compiled M step takes the steps of the R reference, for any thread count", {
  set.seed(4)
  T <- 5000
  m <- 3
  X <- cbind(1, rnorm(T), rnorm(T))
  trans <- array(rexp(m * m * T), c(m, m, T))
  trans[, , 1] <- 0
  fx <- rbind(c(NA, NA, 0), NA, c(NA, 0.1, NA))
  for (fixed in list(NULL, fx)) {
    beta <- array(0, c(m, m, 3))
    for (steps in c(1L, 5L)) {
      ref <- quorval:::xtrans_mstep_r(beta, X, trans, fixed, steps)
      got <- quorval:::xtrans_mstep(beta, X, trans, fixed, steps)
      expect_equal(got, ref, tolerance = 1e-9)
    }
    free <- if (is.null(fixed)) matrix(TRUE, m, m) else is.na(fixed)
    stats <- list(origin = vapply(1:m, function(i) colSums(matrix(trans[i, free[i, ], ],
                                                                  sum(free[i, ]))), numeric(T)),
                  counts = array(apply(trans, c(1, 2), function(v) v %*% X), c(3, m, m)))
    stats$counts <- aperm(stats$counts, c(2, 3, 1))
    one <- quorval:::xtrans_mstep_native(beta, X, stats, fixed, threads = 1L)
    expect_identical(quorval:::xtrans_mstep_native(beta, X, stats, fixed, threads = 4L), one)
  }
})

test_that("the E step's Newton terms give the checked M step's first Newton step", {
  set.seed(8)
  T <- 4000
  m <- 3
  X <- cbind(1, rnorm(T), rnorm(T))
  y <- matrix(rnorm(T * 2, rep(1:3, length.out = T)), T, 2)
  fam <- list(B = array(rep(c(1, 2, 3), each = 2), c(1L, 2L, m)),
              sigma = array(diag(2), c(2L, 2L, m)), diagonal = TRUE, pattern = NULL,
              observed = NULL)
  fx <- rbind(c(NA, NA, 0), NA, c(NA, 0.1, NA))
  for (fixed in list(NULL, fx)) {
    beta <- array(rnorm(m * m * 3, sd = 0.3), c(m, m, 3))
    for (i in 1:m) beta[i, i, ] <- 0
    ch <- list(type = "xtrans", delta = rep(1 / m, m), beta = beta, fixed = fixed, X = X)
    e <- quorval:::engine_estep(y, NULL, T, fam, ch, FALSE, 1L)
    one <- quorval:::xtrans_mstep_native(beta, X, e$trans, fixed, steps = 1L)
    expect_equal(quorval:::xtrans_newton_native(beta, e$trans, fixed), one, tolerance = 1e-8)
    e4 <- quorval:::engine_estep(y, NULL, c(1000, 3000), fam, ch, FALSE, 4L)
    e1 <- quorval:::engine_estep(y, NULL, c(1000, 3000), fam, ch, FALSE, 1L)
    expect_identical(e4$trans$info, e1$trans$info)
  }
})

test_that("a long series gives the same terms on any number of threads", {
  # Several chunks of rows, formed and summed over the threads: at m = 4
  # with the steps inline in the pass and the matrices formed four entries
  # at a time, at m = 7 through the chain's own steps.
  # At m = 4 also four columns of X, and one fixed move from each origin.
  set.seed(9)
  T <- 9000
  for (m in c(4L, 7L)) for (k in if (m == 4L) c(2L, 4L) else 2L) {
    X <- cbind(1, matrix(rnorm(T * (k - 1)), T))
    y <- matrix(rnorm(T, rep(seq_len(m), each = 30, length.out = T)), T, 1)
    fam <- list(B = array(as.double(seq_len(m)), c(1L, 1L, m)), sigma = array(1, c(1L, 1L, m)),
                diagonal = TRUE, pattern = NULL, observed = NULL)
    beta <- array(rnorm(m * m * k, sd = 0.8 / sqrt(k - 1)), c(m, m, k))
    for (i in 1:m) beta[i, i, ] <- 0
    fx <- matrix(NA_real_, m, m)
    fx[1, 4] <- 0
    fx[3, 2] <- 0.1
    fy <- matrix(NA_real_, m, m)
    fy[cbind(1:m, c(2:m, 1))] <- 0.05
    for (fixed in if (m == 4L) list(NULL, fx, fy) else list(NULL, fx)) {
      ch <- list(type = "xtrans", delta = rep(1 / m, m), beta = beta, fixed = fixed, X = X)
      e1 <- quorval:::engine_estep(y, NULL, T, fam, ch, TRUE, 1L)
      # (Eight threads: more than the chunks, some with nothing to do.)
      for (th in c(3L, 8L)) {
        e3 <- quorval:::engine_estep(y, NULL, T, fam, ch, TRUE, th)
        expect_identical(e3[c("loglik", "trans", "posterior")],
                         e1[c("loglik", "trans", "posterior")])
      }
      ld <- matrix(dnorm(y, rep(seq_len(m), each = T), log = TRUE), T)
      expect_equal(e1$loglik, quorval:::fast_forward(ld, ch, T)$loglik, tolerance = 1e-12)
      if (is.null(fixed))
        expect_equal(rowSums(e1$trans$origin), c(0, rep(1, T - 1)), tolerance = 1e-12)
      # (At m = 7 the full Newton step from these coefficients lowers the
      # objective, and the checked step halves it.)
      if (m == 4L)
        expect_equal(quorval:::xtrans_newton_native(beta, e1$trans, fixed),
                     quorval:::xtrans_mstep_native(beta, X, e1$trans, fixed, steps = 1L),
                     tolerance = 1e-8)
    }
  }
})

# The data of ?predict.mvnhmm_xtrans.
xtrans_example <- function() {
  set.seed(5)
  n <- 400
  z <- sin(seq_len(n) / 20)
  s <- integer(n)
  s[1] <- 1
  for (t in 2:n) {
    stay <- plogis(2 + 2 * z[t] * (if (s[t - 1] == 1) 1 else -1))
    s[t] <- if (runif(1) < stay) s[t - 1] else 3 - s[t - 1]
  }
  list(y = rnorm(n, 3 * s), z = z)
}

test_that("the EM loop's light E steps leave out only the per-row pairs", {
  cs <- xtrans_case()
  full <- quorval:::engine_estep(cs$y, NULL, cs$ntimes, cs$fam, cs$chain, TRUE, 1L)
  light <- quorval:::engine_estep(cs$y, NULL, cs$ntimes, cs$fam, c(cs$chain, origin = FALSE),
                                  TRUE, 1L)
  expect_null(light$trans$origin)
  expect_identical(light[c("loglik", "init", "stats", "posterior")],
                   full[c("loglik", "init", "stats", "posterior")])
  expect_identical(light$trans[c("counts", "info")], full$trans[c("counts", "info")])
  # A run whose unchecked step lowers the log-likelihood: its checked M step
  # gets the whole statistics of the E step before.
  got <- logical(0)
  quiet <- function(expr) invisible(suppressMessages(utils::capture.output(expr)))
  quiet(trace("em_mstep", where = asNamespace("quorval"), print = FALSE,
              tracer = bquote(if (!fast) assign("got", c(get("got", .(environment())),
                                                         !is.null(res$trans$origin)),
                                                envir = .(environment())))))
  on.exit(quiet(untrace("em_mstep", where = asNamespace("quorval"))))
  set.seed(6)
  n <- 300
  y <- matrix(rnorm(n, c(0, 1, 2)[rep(1:3, each = 15, length.out = n)]), n)
  fit <- suppressWarnings(fit_hmm(y, 3, xtrans = cbind(z = rnorm(n)), nstart = 10))
  expect_gte(length(got), 1L)
  expect_true(all(got))
  expect_true(is.finite(fit$loglik))
})

test_that("the compiled centre, scale and design are those of the R reference", {
  set.seed(3)
  for (x in list(cbind(a = rnorm(500, 1e8, 3), b = runif(500)), cbind(rexp(9) * 1e-300, 5),
                 matrix(c(1e300, -1e300, 3), 3))) {
    sc <- quorval:::xtrans_scaling(x)
    expect_equal(sc, quorval:::xtrans_scaling_r(x), tolerance = 1e-15)
    sc$scale[!(sc$scale > 0)] <- 1
    expect_equal(quorval:::xtrans_design(x, sc), quorval:::xtrans_design_r(x, sc),
                 tolerance = 1e-15)
  }
})

test_that("a fit does not depend on the units of xtrans; beta is on the user's scale", {
  ex <- xtrans_example()
  init <- list(delta = c(0.5, 0.5), gamma = matrix(c(0.9, 0.1, 0.1, 0.9), 2), mu = list(3, 6),
               sigma = list(matrix(1), matrix(1)))
  fit <- function(v) fit_mvnhmm(ex$y, 2, xtrans = cbind(z = v), init = init, tol = 1e-10)
  ref <- fit(ex$z)
  expect_true(ref$converged)
  cases <- list(list(a = 1, b = 1e6), list(a = 1e200, b = 0), list(a = 1, b = 2000),
                list(a = 1e-150, b = 0), list(a = -7, b = 1e3))
  for (cs in cases) {
    f <- fit(cs$a * ex$z + cs$b)
    expect_true(f$converged)
    expect_equal(f$loglik, ref$loglik, tolerance = 1e-8)
    # eta = b0 + b1 z = b0' + b1' (a z + b): b1' = b1 / a, b0' = b0 - b1' b.
    expect_equal(f$beta[, , 2] * cs$a, ref$beta[, , 2], tolerance = 1e-6)
    expect_equal(f$beta[, , 1] + f$beta[, , 2] * cs$b, ref$beta[, , 1], tolerance = 1e-6)
  }
  # Viterbi and posteriors through the compiled chain agree with the fit.
  expect_equal(predict(ref, type = "posterior"),
               predict(ref, newdata = ex$y, xtrans = cbind(z = ex$z), type = "posterior"),
               tolerance = 1e-10)
  expect_identical(predict(ref, type = "viterbi"),
                   predict(ref, newdata = ex$y, xtrans = cbind(z = ex$z), type = "viterbi"))
})

test_that("constant or aliased xtrans columns are refused by name", {
  ex <- xtrans_example()
  z <- ex$z
  w <- cos(seq_along(z) / 7)
  cases <- list(
    list(x = cbind(z = z, one = 5), bad = "'one'"),
    list(x = cbind(z = z, w = w, z2 = 2 * z), bad = "'z2'"),
    list(x = cbind(z = z, w = w, s = z + w - 1), bad = "'s'"),
    list(x = cbind(a = 0 * z, b = 1), bad = "'a', 'b'"))
  for (cs in cases)
    expect_error(fit_mvnhmm(ex$y, 2, xtrans = cs$x, nstart = 1),
                 paste0("not identified: ", cs$bad, "; drop them"), fixed = TRUE)
})
