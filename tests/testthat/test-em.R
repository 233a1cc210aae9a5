# The EM driver and its model pieces: the compiled E step against the plain-R
# one, maxima, threads, clusters, the collapse check and the starts.

em_truth <- list(
  delta = c(0.6, 0.4),
  gamma = matrix(c(0.9, 0.1, 0.2, 0.8), 2, byrow = TRUE),
  mu = list(c(0, 0), c(2.5, 1)),
  sigma = list(diag(2), matrix(c(1, 0.4, 0.4, 0.7), 2)))

em_sim <- function(ntimes, seed) {
  set.seed(seed)
  sims <- lapply(ntimes, function(n)
    rmvnhmm(n, em_truth$delta, em_truth$gamma, em_truth$mu, em_truth$sigma))
  do.call(rbind, lapply(sims, `[[`, "series"))
}

# Largest elementwise relative difference, against a floor for entries near 0.
rel_diff <- function(a, b, floor = 1) max(abs(unlist(a) - unlist(b)) / pmax(abs(unlist(b)), floor))

test_that("the compiled E step equals the plain-R one on every chain", {
  set.seed(1)
  T <- 160
  nt <- c(70, 50, 40)
  y <- cbind(rnorm(T), rnorm(T, 1)) + rep(c(0, 2), each = 20, length.out = T)
  x <- matrix(rnorm(T), T)
  y[7, ] <- c(80, -60)  # an outlier whose density underflows under every state
  B <- array(c(0, 0.3, 0.2, -0.1, 2, 0.1, 1.5, 0.4), c(2, 2, 2))
  S <- array(c(1, 0.3, 0.3, 1.2, 0.8, -0.2, -0.2, 0.6), c(2, 2, 2))
  fam <- list(B = B, sigma = S, diagonal = FALSE, pattern = NULL, observed = NULL)
  g <- matrix(c(0.9, 0.1, 0.25, 0.75), 2, byrow = TRUE)
  slices <- array(c(g, g %*% g, diag(2)), c(2, 2, 3))
  chains <- list(
    one = list(type = "indexed", delta = c(0.3, 0.7), P = array(g, c(2, 2, 1)), index = NULL),
    gaps = list(type = "indexed", delta = c(0.3, 0.7), P = slices,
                index = sample(1:3, T, replace = TRUE)),
    hsmm = list(type = "hsmm", delta = c(0.4, 0.6), omega = matrix(c(0, 1, 1, 0), 2),
                size = c(3L, 2L), hazard = c(0.1, 0.3, 0.5, 0.2, 0.4)))
  yna <- y
  yna[cbind(c(3, 5, 5, 90, 120), c(1, 1, 2, 2, 1))] <- NA
  mp <- missing_patterns(yna)
  famna <- modifyList(fam, list(pattern = mp$pattern, observed = mp$observed))
  for (nm in names(chains)) for (case in list(list(y, NULL, fam), list(y, x, fam),
                                               list(yna, x, famna))) {
    if (is.null(case[[2]])) case[[3]]$B <- case[[3]]$B[1, , , drop = FALSE]
    a <- quorval:::engine_estep(case[[1]], case[[2]], nt, case[[3]], chains[[nm]],
                                posterior = TRUE)
    b <- quorval:::engine_estep_r(case[[1]], case[[2]], nt, case[[3]], chains[[nm]],
                                  posterior = TRUE)
    expect_true(is.finite(a$loglik))
    expect_lt(abs(a$loglik - b$loglik) / abs(b$loglik), 1e-12)
    for (part in c("init", "trans", "stats", "posterior"))
      expect_lt(rel_diff(a[[part]], b[[part]]), 1e-10, label = paste(nm, part))
    expect_lt(max(abs(quorval:::mvn_logdens(case[[1]], case[[2]], case[[3]]) -
                        quorval:::mvn_logdens_r(case[[1]], case[[2]], case[[3]]))), 1e-10)
  }
  # The oracle's expanded chain is the specified expansion.
  ch <- quorval:::expand_chain_r(chains$hsmm, 2)
  dw <- quorval:::hazards_to_dwell(list(c(0.1, 0.3, 0.5), c(0.2, 0.4)), 3)
  expect_equal(ch$P[, , 1], hsmm_to_hmm(chains$hsmm$omega, dw, c(3, 2)), tolerance = 1e-14)
})

test_that("the estimate is a maximum: no small move of a free parameter raises the likelihood", {
  y <- em_sim(c(250, 150), seed = 2)
  fit <- fit_mvnhmm(y, 2, ntimes = c(250, 150), init = em_truth, tol = 1e-14, maxit = 5000)
  ll <- function(p) hmm_loglik(p$delta, p$gamma, nodeprob_mvn(y, p$mu, p$sigma), c(250, 150))
  expect_equal(ll(fit), fit$loglik, tolerance = 1e-12)
  moves <- list()
  for (j in 1:2) for (k in 1:2) {
    moves <- c(moves, list(function(p, e) { p$mu[[j]][k] <- p$mu[[j]][k] + e; p }))
    moves <- c(moves, list(function(p, e) {
      p$sigma[[j]][k, 1:2 >= k] <- p$sigma[[j]][k, 1:2 >= k] + e
      p$sigma[[j]][1:2 >= k, k] <- p$sigma[[j]][k, 1:2 >= k]
      p
    }))
  }
  for (i in 1:2) moves <- c(moves, list(function(p, e) {
    p$gamma[i, ] <- p$gamma[i, ] + c(e, -e)
    p
  }))
  moves <- c(moves, list(function(p, e) { p$delta <- p$delta + c(e, -e); p }))
  for (mv in moves) for (e in c(-1e-4, 1e-4)) expect_lte(ll(mv(fit, e)), fit$loglik + 1e-9)
})

test_that("threads and a two-worker cluster give the serial fit", {
  y <- em_sim(c(300, 200, 250, 150), seed = 3)
  nt <- c(300, 200, 250, 150)
  x <- matrix(rnorm(900), ncol = 1)
  one <- fit_mvnhmm(y, 2, ntimes = nt, x = x, nstart = 4, threads = 1)
  two <- fit_mvnhmm(y, 2, ntimes = nt, x = x, init = one, threads = 2)
  ser <- fit_mvnhmm(y, 2, ntimes = nt, x = x, init = one, threads = 1)
  strip <- function(f) f[setdiff(names(f), "call")]
  expect_identical(strip(two), strip(ser))

  cl <- parallel::makePSOCKcluster(2)
  on.exit(parallel::stopCluster(cl))
  # The workers load the quorval under test.
  parallel::clusterCall(cl, function(p) invisible(.libPaths(p)),
                        c(dirname(getNamespaceInfo("quorval", "path")), .libPaths()))
  par <- fit_mvnhmm(y, 2, ntimes = nt, x = x, init = one, cl = cl)
  expect_identical(par$iterations, ser$iterations)
  expect_lt(abs(par$loglik - ser$loglik) / abs(ser$loglik), 1e-12)
  for (f in c("delta", "gamma", "mu", "sigma", "coef", "posterior"))
    expect_lt(rel_diff(par[[f]], ser[[f]]), 1e-10, label = f)
  # Semi-Markov and continuous-time chains travel the same way (a fixed
  # number of iterations: these runs converge slowly, and a rounding
  # difference may move the stopping point).
  hs <- list(delta = c(0.5, 0.5), omega = matrix(c(0, 1, 1, 0), 2),
             dwellprob = rbind(c(0.2, 0.3, 0.5), c(0.3, 0.3, 0.4)),
             mu = em_truth$mu, sigma = em_truth$sigma)
  a <- suppressWarnings(fit_mvnhsmm(y, 2, aggsize = c(3, 3), ntimes = nt, init = hs,
                                    cl = cl, maxit = 30))
  b <- suppressWarnings(fit_mvnhsmm(y, 2, aggsize = c(3, 3), ntimes = nt, init = hs,
                                    maxit = 30))
  expect_lt(rel_diff(a[c("dwellprob", "mu", "sigma")], b[c("dwellprob", "mu", "sigma")]), 1e-10)
  times <- cumsum(rep(1:3, 300))
  ct <- list(delta = c(0.5, 0.5), Q = matrix(c(-0.1, 0.2, 0.1, -0.2), 2), mu = em_truth$mu,
             sigma = em_truth$sigma)
  a <- suppressWarnings(fit_mvnhmm_ct(y, 2, times = times, ntimes = nt, init = ct, cl = cl,
                                      maxit = 30))
  b <- suppressWarnings(fit_mvnhmm_ct(y, 2, times = times, ntimes = nt, init = ct,
                                      maxit = 30))
  expect_lt(rel_diff(a[c("Q", "mu", "sigma")], b[c("Q", "mu", "sigma")]), 1e-10)
})

test_that("the collapse check does not depend on the units of the columns", {
  # A column with sd 1e-6 far from zero beside one with sd 1: EM is the same
  # as on the column in other units, up to the change of units.
  y <- em_sim(400, seed = 4)
  s <- c(1, 1e-6)
  tiny <- sweep(y, 2, s, `*`)
  tiny[, 2] <- tiny[, 2] + 5
  rescale <- function(p, f, shift) {
    p$mu <- lapply(p$mu, function(v) v * f + shift)
    p$sigma <- lapply(p$sigma, function(S) S * outer(f, f))
    p
  }
  # The same number of iterations: the relative stopping rule sees the
  # log-likelihood shifted by the change of units.
  a <- suppressWarnings(fit_mvnhmm(y, 2, init = em_truth, tol = 1e-15, maxit = 40))
  b <- suppressWarnings(fit_mvnhmm(tiny, 2, init = rescale(em_truth, s, c(0, 5)),
                                   tol = 1e-15, maxit = 40))
  expect_equal(b$loglik, a$loglik - 400 * log(1e-6), tolerance = 1e-10)
  back <- rescale(b, 1 / s, -c(0, 5) / s)
  expect_lt(rel_diff(back$mu, a$mu), 1e-7)
  expect_lt(rel_diff(back$sigma, a$sigma), 1e-7)
  # A state that sits on one value of a column has collapsed, whatever the units.
  S <- matrix(c(1, 0, 0, 1e-14), 2)
  expect_true(quorval:::cov_collapsed(S, c(1, 1) * 1e-8))
  expect_false(quorval:::cov_collapsed(S * 1e-20, c(1, 1e-14) * 1e-28))
  expect_true(quorval:::cov_collapsed(matrix(c(1, 1, 1, 1), 2), c(0, 0)))
})

test_that("fits do not depend on the units of y or x, and an outlier does not set the floor", {
  # y * sy + shy and x * sx + shx: the log-likelihood moves by the Jacobian
  # -n * d * log(sy) and the estimates map back. The same number of
  # iterations needs the tight tolerance (the relative rule sees the shift).
  y <- em_sim(400, seed = 8)
  set.seed(9)
  x <- matrix(rnorm(400), 400)
  y <- y + x %*% t(c(0.5, -0.3))
  init <- c(em_truth, list(coef = list(matrix(c(0.4, -0.2), 2), matrix(c(0.6, -0.4), 2))))
  move <- function(p, sy, shy, sx, shx) {
    p$mu <- Map(function(mu, cf) sy * mu + shy - sy * drop(cf) * shx / sx, p$mu, p$coef)
    p$coef <- lapply(p$coef, function(cf) sy * cf / sx)
    p$sigma <- lapply(p$sigma, function(S) sy^2 * S)
    p
  }
  base <- suppressWarnings(fit_mvnhmm(y, 2, x = x, init = init, tol = 1e-300, maxit = 15))
  cases <- list(c(1e-100, 0, 1, 0), c(1e80, 3e80, 1, 0), c(2^-30, 1, 1e6, 0), c(1, 0, 1e-6, 5e-6),
                c(1e50, 0, 1e-60, -1e-58), c(1, 1e4, 1, 2000))
  for (cs in cases) {
    sy <- cs[1]
    f <- suppressWarnings(fit_mvnhmm(y * sy + cs[2], 2, x = x * cs[3] + cs[4],
                                     init = move(init, sy, cs[2], cs[3], cs[4]),
                                     tol = 1e-300, maxit = 15))
    info <- paste(format(cs), collapse = " ")
    expect_identical(f$iterations, base$iterations, info = info)
    expect_equal(f$loglik + 800 * log(sy), base$loglik, tolerance = 1e-9, info = info)
    # States are numbered by their intercepts, which the shift of x moves.
    back <- move(f[c("mu", "coef", "sigma")], 1 / sy, -cs[2] / sy, 1 / cs[3], -cs[4] / cs[3])
    o <- order(vapply(back$mu, `[`, 0, 1))
    expect_lt(rel_diff(back$mu[o], base$mu), 1e-6)
    expect_lt(rel_diff(back$coef[o], base$coef), 1e-6)
    expect_lt(rel_diff(back$sigma[o], base$sigma), 1e-6)
  }
  # Random starts in any units reach the same optimum.
  set.seed(10)
  r1 <- fit_mvnhmm(y, 2, nstart = 4)
  for (sy in c(1e-100, 1e80)) {
    set.seed(10)
    r2 <- fit_mvnhmm(y * sy, 2, nstart = 4)
    expect_equal(r2$loglik + 800 * log(sy), r1$loglik, tolerance = 1e-7)
  }

  # One outlier of 1e6: the variance floor comes from a robust scale, so
  # the states of scale 1 do not count as collapsed (the outlier's own
  # state has a fixed variance, as it must sit on one row).
  yo <- rbind(y, c(1e6, 0))
  tr3 <- list(delta = c(0.5, 0.4, 0.1),
              gamma = matrix(c(0.85, 0.1, 0.05, 0.2, 0.75, 0.05, 0.45, 0.45, 0.1), 3, byrow = TRUE),
              mu = c(em_truth$mu, list(c(1e6, 0))), sigma = c(em_truth$sigma, list(diag(2))))
  free <- matrix(NA_real_, 2, 2)
  fo <- fit_mvnhmm(yo, 3, init = tr3, fixed = list(sigma = list(free, free, diag(2))))
  expect_true(fo$converged)
  expect_equal(fo$mu[[3]], c(y1 = 1e6, y2 = 0))
  expect_lt(rel_diff(fo$sigma[1:2], em_truth$sigma), 0.3)
})

test_that("starts differ, the best few run to convergence and the optima are numbered", {
  y <- em_sim(c(200, 200), seed = 5)
  set.seed(6)
  fit <- fit_mvnhmm(y, 2, ntimes = c(200, 200), nstart = 8)
  st <- fit$starts
  # Two series: the kinds that follow their layout take turns with the
  # others. The runs kept reach one optimum, so only its shortest-lived
  # state narrowed and its series started in the other state follow.
  expect_identical(st$init, c("kmeans", "heads", "segments", "subset", "tails", "dirichlet",
                              "spread", "spaced", "narrow", "shift"))
  # Successive cuts: 8 runs make 10 iterations, the better third (3) go
  # on to 20 and on to convergence (a run that converges on the way stays
  # converged).
  random <- !st$init %in% c("kick", "narrow", "shift")
  short <- st$status == "short run only"
  expect_true(all(st$iterations[short] == 10))
  expect_true(all(st$converged[!short]))
  expect_gte(sum(!short & random), 3L)
  expect_gte(sum(!short & !random), 1L)
  expect_identical(fit$loglik, max(st$loglik, na.rm = TRUE))
  expect_identical(st$optimum[which.max(st$loglik)], 1L)
  expect_output(print(fit), sprintf("best of 10 starts; %d run to convergence reached 1 distinct optimum",
                                    sum(!short)))
  # Optima: log-likelihoods within about 1e-7 relative are one.
  expect_identical(quorval:::optimum_ids(c(-100, NA, -100 - 1e-9, -120, -99.5)),
                   c(2L, NA, 2L, 3L, 1L))

  # Stacked series whose first rows sit in a quiet state that their values
  # alone do not set apart: the start from the series' heads finds it.
  set.seed(8)
  nt <- rep(400, 6)
  yq <- unlist(lapply(nt, function(n) c(stats::rnorm(25, sd = 0.15), stats::rnorm(n - 25))))
  set.seed(9)
  fq <- fit_mvnhmm(yq, 2, ntimes = nt, nstart = 8)
  quiet <- which.min(unlist(fq$sigma))
  expect_gt(fq$delta[quiet], 0.99)
  expect_lt(fq$gamma[-quiet, quiet], 0.01)
  expect_identical(fq$starts$optimum[fq$starts$init == "heads"], 1L)

  # Runs kept that disagree: kicks from the best (10 iterations, the better
  # third on to 20, the best on), the shortest-lived state of each new best
  # narrowed, one more round after one that found nothing.
  eu <- 100 * diff(log(datasets::EuStockMarkets))
  set.seed(2)
  fe <- fit_mvnhmm(eu, 3)
  se <- fe$starts
  random <- !se$init %in% c("kick", "narrow", "shift")
  expect_gt(diff(range(sort(se$loglik[random & se$converged], decreasing = TRUE)[1:3])), 0.01)
  expect_true(all(c("kick", "narrow") %in% se$init))
  expect_true(all(se$iterations[se$init == "kick" & !se$converged] %in% c(10, 20)))
  expect_identical(sum(se$init == "kick") %% 5L, 0L)
  expect_equal(fe$loglik, -7739.070, tolerance = 0.01 / 7739)

  # Old Faithful: waiting times dwarf durations, yet the starts find the
  # better optimum.
  skip_if_not_installed("MASS")
  set.seed(7)
  g <- fit_mvnhmm(as.matrix(MASS::geyser[, c("waiting", "duration")]), 2)
  expect_equal(g$loglik, -1341.93, tolerance = 0.01 / 1341.93)
})
