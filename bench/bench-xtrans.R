# Time per EM iteration of a fit with a transition covariate, against
# depmixS4 (transition = ~ z) on the same data and from the same start:
# two states, two normal responses (independent given the state, so quorval
# fits covariance = "diagonal"), one covariate on the transitions.
# Prints one table; the target (at least 10x) is in its last column.
#
#   Rscript bench/bench-xtrans.R
#
# Needs quorval installed (R_LIBS). depmixS4 is read from the peers library
# (QUORVAL_PEERS_LIB, default /work/peers-lib) and installed there when
# missing, with Rsolnp 1.16 (the last release it builds against) from the
# archive of the configured CRAN mirror.
source(file.path(if (file.exists("bench/peers.R")) "bench" else ".", "peers.R"))
install_peers("depmixS4", use_peers_lib())
suppressPackageStartupMessages({
  library(quorval)
  library(depmixS4)
})

simulate_data <- function(n) {
  set.seed(11)
  z <- as.vector(stats::arima.sim(list(ar = 0.95), n)) / 3
  s <- integer(n)
  s[1] <- 1
  for (t in 2:n) {
    eta <- if (s[t - 1] == 1) -2.5 + 1.5 * z[t] else -2 - 1.5 * z[t]
    s[t] <- if (stats::runif(1) < stats::plogis(eta)) 3 - s[t - 1] else s[t - 1]
  }
  data.frame(y1 = stats::rnorm(n, c(0, 1.5)[s]), y2 = stats::rnorm(n, c(0, 1)[s], c(1, 0.7)[s]),
             z = z)
}

# The common start: sticky transitions with no covariate effect, means and
# standard deviations of a rough split.
start_values <- function(df) {
  beta <- array(0, c(2, 2, 2))
  beta[1, 2, 1] <- beta[2, 1, 1] <- log(0.1 / 0.9)
  list(delta = c(0.5, 0.5), beta = beta, mu = list(c(-0.3, -0.2), c(1.8, 1.2)),
       sigma = list(diag(c(1, 1)), diag(c(1, 1))))
}

# depmixS4 takes the step from row t to row t + 1 from the covariates of row
# t, quorval the step into row t from those of row t: depmixS4 gets z one
# row ahead, so that both fit the same model.
depmix_model <- function(df, st) {
  df$z <- c(df$z[-1], 0)
  mod <- depmix(list(y1 ~ 1, y2 ~ 1), data = df, nstates = 2,
                family = list(gaussian(), gaussian()), transition = ~ z)
  # depmixS4's logits are relative to state 1, listed by coefficient
  # (intercepts, then slopes): from state 1 the coefficients of state 2 are
  # beta[1, 2, ]; from state 2 they are -beta[2, 1, ].
  tr1 <- c(0, st$beta[1, 2, 1], 0, st$beta[1, 2, 2])
  tr2 <- c(0, -st$beta[2, 1, 1], 0, -st$beta[2, 1, 2])
  resp <- unlist(lapply(1:2, function(j) {
    c(st$mu[[j]][1], sqrt(st$sigma[[j]][1, 1]), st$mu[[j]][2], sqrt(st$sigma[[j]][2, 2]))
  }))
  setpars(mod, c(st$delta, tr1, tr2, resp))
}

# f(k) runs at most k iterations and returns list(fit, iterations made).
per_iteration <- function(f, iters) {
  gc(FALSE)
  secs <- system.time(out <- f(iters))[["elapsed"]]
  list(secs = secs / out$iterations, iterations = out$iterations, fit = out$fit)
}

iters <- as.integer(Sys.getenv("QV_BENCH_ITERS", "20"))
rows <- list()
for (n in c(1000L, 5000L, 20000L)) {
  df <- simulate_data(n)
  st <- start_values(df)
  y <- as.matrix(df[, c("y1", "y2")])
  X <- cbind(z = df$z)
  qv <- per_iteration(function(k) {
    f <- suppressWarnings(fit_mvnhmm(y, 2, xtrans = X, covariance = "diagonal", init = st,
                                     maxit = k, tol = 1e-300))
    list(fit = f, iterations = f$iterations)
  }, iters)
  dm <- if (n <= 5000L) per_iteration(function(k) {
    mod <- depmix_model(df, st)
    # It stops early when its log-likelihood falls, saying at which
    # iteration; otherwise it makes all k.
    made <- k
    utils::capture.output(withCallingHandlers(
      f <- fit(mod, emcontrol = em.control(maxit = k, tol = 1e-300, random.start = FALSE),
               verbose = FALSE),
      warning = function(w) {
        it <- regmatches(conditionMessage(w), regexpr("iteration [0-9]+", conditionMessage(w)))
        if (length(it)) made <<- as.integer(sub("iteration ", "", it))
        invokeRestart("muffleWarning")
      }))
    list(fit = f, iterations = made)
  }, iters)
  rows[[length(rows) + 1L]] <- data.frame(
    T = n, quorval_iter = qv$iterations, depmixS4_iter = if (is.null(dm)) NA else dm$iterations,
    quorval_ms = round(1e3 * qv$secs, 2),
    depmixS4_ms = if (is.null(dm)) NA else round(1e3 * dm$secs, 1),
    speedup = if (is.null(dm)) NA else round(dm$secs / qv$secs, 1),
    quorval_loglik = round(qv$fit$loglik, 3),
    depmixS4_loglik = if (is.null(dm)) NA else round(as.numeric(logLik(dm$fit)), 3),
    target = ">= 10x")
}
cat("EM with a transition covariate: milliseconds per iteration, same data and start\n")
cat("(depmixS4 is skipped above 5000 rows; log-likelihoods after the iterations made)\n")
print(do.call(rbind, rows), row.names = FALSE)

# Both run to convergence from the same start reach the same maximum.
df <- simulate_data(1000L)
st <- start_values(df)
qf <- fit_mvnhmm(as.matrix(df[, c("y1", "y2")]), 2, xtrans = cbind(z = df$z),
                 covariance = "diagonal", init = st, tol = 1e-10)
invisible(utils::capture.output(suppressMessages(suppressWarnings(
  df_fit <- fit(depmix_model(df, st), emcontrol = em.control(tol = 1e-10, random.start = FALSE),
                verbose = FALSE)))))
cat(sprintf("\nConverged (T = 1000): log-likelihood quorval %.6f (%d iterations), depmixS4 %.6f\n",
            qf$loglik, qf$iterations, as.numeric(logLik(df_fit))))

# Cost of the covariates at scale: T = 1e6, m = 4, d = 2, the same fit with
# and without one transition covariate from the same start
# (QV_BENCH_BIG=0 skips it). The target: at most 1.3x. Per iteration two
# ways: a fit of 8 iterations with its setup, over 8 (the first E step also
# maps the 192 MB store of the matrices); and the marginal cost, the fits
# of 8 and 2 iterations apart, over 6. On one thread the matrices (16
# exponentials a row) and the sums the Newton M step takes (the pair counts
# times X and each origin's information) are work that the plain fit does
# not have; on more threads the others form each chunk of rows ahead of the
# forward pass and sum it behind the backward pass, beside the serial
# passes, which then cost what they cost without covariates.
# Measured on a shared 15-core machine, whose speed drifts by up to 1.5x
# between runs (ms per iteration, setup in / marginal, one run; then the
# range of the ratios over the runs of this code, eight at 4 and 8 threads,
# two at 2 threads):
#   threads  plain      xtrans     ratio          range
#         1   89 / 70   175 / 143  1.97 / 2.04    1.85-2.54 / 1.88-2.63
#         2   86 / 66   110 / 87   1.28 / 1.32    1.28-1.45 / 1.32-1.38
#         4   69 / 46    84 / 52   1.21 / 1.13    1.13-1.22 / 0.96-1.22
#         8   64 / 43    79 / 49   1.23 / 1.12    1.12-1.30 / 0.95-1.24
# Before this (one thread / four, setup in): 2.29 / 1.76; at first 14x.
# On one thread per E step, in a quiet spell: forming the matrices 33 ms
# (16 exponentials and a division a row, some 280 instructions, bound by
# them and not by memory), the Newton terms 25 ms, the forward and
# backward passes 13 ms each, as without covariates.
if (Sys.getenv("QV_BENCH_BIG", "1") != "0") {
  set.seed(12)
  n <- 1e6
  m <- 4L
  z <- as.vector(stats::arima.sim(list(ar = 0.95), n)) / 3
  s <- rep(rep(seq_len(m), length.out = n / 50), each = 50)
  y <- cbind(stats::rnorm(n, s), stats::rnorm(n, -s))
  g <- matrix(0.1, m, m) + diag(0.6, m)
  init <- list(delta = rep(1 / m, m), gamma = g, mu = lapply(seq_len(m), function(j) c(j, -j)),
               sigma = rep(list(diag(2)), m))
  fit_k <- function(k, th, xt) {
    gc(FALSE)
    secs <- system.time(f <- suppressWarnings(
      if (xt) fit_mvnhmm(y, m, xtrans = cbind(z = z), init = init, maxit = k, tol = 1e-300,
                         threads = th) else
        fit_mvnhmm(y, m, init = init, maxit = k, tol = 1e-300, threads = th)))[["elapsed"]]
    stopifnot(f$iterations == k)
    secs
  }
  big <- list()
  for (th in unique(pmin(c(1L, 2L, 4L, 8L), parallel::detectCores()))) {
    # Plain and covariate fits in turn, the median of three of each.
    t8 <- t2 <- matrix(NA_real_, 3, 2)
    for (r in 1:3) for (xt in 1:2) {
      t8[r, xt] <- fit_k(8L, th, xt == 2L)
      t2[r, xt] <- fit_k(2L, th, xt == 2L)
    }
    per <- apply(t8, 2, stats::median) / 8
    marg <- apply((t8 - t2) / 6, 2, stats::median)
    big[[length(big) + 1L]] <- data.frame(
      threads = th, plain_ms = round(1e3 * per[1]), xtrans_ms = round(1e3 * per[2]),
      ratio = round(per[2] / per[1], 2), marginal_plain_ms = round(1e3 * marg[1]),
      marginal_xtrans_ms = round(1e3 * marg[2]), marginal_ratio = round(marg[2] / marg[1], 2),
      target = "<= 1.3")
  }
  cat("\nT = 1e6, m = 4: milliseconds per EM iteration without and with a transition covariate\n",
      "(per iteration: 8 iterations with the setup; marginal: 8 less 2 iterations, over 6)\n",
      sep = "")
  print(do.call(rbind, big), row.names = FALSE)
}
