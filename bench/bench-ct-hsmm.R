# Continuous-time and semi-Markov fits side by side with msm and mhsmm, in
# one run:
#   1. continuous time, d = 1, real-valued gaps: the fitted log-likelihood
#      against an exact one computed here with expm, against msm's maximum,
#      and the time of both from the same start;
#   2. continuous time, d = 3 with full covariances, against msm with
#      independent components: what is comparable;
#   3. semi-Markov, 3 states x 12 dwell steps, d = 2, 3 iterations: time per
#      iteration and peak memory against mhsmm's hsmmfit (16 nonparametric
#      dwell steps) at T = 1e5 and 1e6, each fit in a fresh R process;
#   4. decoding: the continuous-time Viterbi against enumeration and against
#      the discrete-time Viterbi, and each package's decoding of its fit;
#   5. semi-Markov with long dwells: mhsmm's own ?hsmmfit example (3 states,
#      nonparametric dwells, about 9000 rows) at dwell support M = 25 and
#      250, seconds per iteration of both from the same start.
# One thread throughout: start R with OMP_NUM_THREADS=1, or an OpenMP build
# of the BLAS spreads the peers' (and R's own) matrix products over the
# cores. Peers are installed here when missing.
#
#   OMP_NUM_THREADS=1 R_LIBS=<library holding quorval> Rscript bench/bench-ct-hsmm.R
if (Sys.getenv("OMP_NUM_THREADS") != "1")
  message("OMP_NUM_THREADS is not 1: the BLAS may use several threads in this run")
for (p in c("msm", "mhsmm", "expm", "callr"))
  if (!requireNamespace(p, quietly = TRUE)) install.packages(p)
suppressPackageStartupMessages({
  library(quorval)
  library(msm)
})
options(quorval.threads = 1L)
# Best of `n` timings of f(), after one run that is not counted (R compiles
# the driver's closures on their first calls).
timed <- function(f, n = 3L) {
  val <- f()
  t <- min(vapply(seq_len(n), function(i) system.time(f())[["elapsed"]], numeric(1)))
  list(value = val, seconds = t)
}

## 1. Continuous time, d = 1 --------------------------------------------------
set.seed(2024)
nsub <- 300
nobs <- 20
Qtrue <- matrix(c(-0.15, 0.15, 0.25, -0.25), 2, byrow = TRUE)
ct_data <- function(d, mu, chol_sigma) {
  do.call(rbind, lapply(seq_len(nsub), function(i) {
    t <- cumsum(c(0, runif(nobs - 1, 0.5, 4.5)))
    s <- integer(nobs)
    s[1] <- sample(2, 1, prob = c(0.6, 0.4))
    for (u in 2:nobs) s[u] <- sample(2, 1, prob = expm::expm(Qtrue * (t[u] - t[u - 1]))[s[u - 1], ])
    y <- t(vapply(s, function(j) mu[[j]] + drop(rnorm(d) %*% chol_sigma[[j]]), numeric(d)))
    data.frame(id = i, time = t, state = s,
               matrix(y, nobs, d, dimnames = list(NULL, paste0("y", seq_len(d)))))
  }))
}
dat <- ct_data(1, list(0, 1.5), list(matrix(1), matrix(0.8)))
nt <- rep(nobs, nsub)
Q0 <- matrix(c(-0.1, 0.1, 0.1, -0.1), 2)
init <- list(delta = c(0.5, 0.5), Q = Q0, mu = list(-0.5, 2), sigma = list(matrix(1), matrix(1)))

# The log-likelihood on the actual gaps, computed independently: expm's
# exponential at every gap, the scaled forward recursion in plain R.
exact_loglik <- function(delta, Q, mu, sigma, y, time, id) {
  ll <- 0
  for (i in unique(id)) {
    r <- which(id == i)
    dens <- function(k) vapply(1:2, function(j)
      mvtnorm::dmvnorm(y[k, ], mu[[j]], as.matrix(sigma[[j]])), 0)
    a <- delta * dens(r[1])
    ll <- ll + log(sum(a))
    a <- a / sum(a)
    for (u in seq_along(r)[-1]) {
      a <- drop(a %*% expm::expm(Q * (time[r[u]] - time[r[u - 1]]))) * dens(r[u])
      ll <- ll + log(sum(a))
      a <- a / sum(a)
    }
  }
  ll
}

q1 <- timed(function() fit_mvnhmm_ct(dat$y1, 2, times = dat$time, ntimes = nt, init = init))
fit1 <- q1$value
q2 <- timed(function() fit_mvnhmm_ct(dat$y1, 2, times = dat$time, ntimes = nt, init = init,
                                     tol = 1e-10))
exact1 <- exact_loglik(fit1$delta, fit1$Q, fit1$mu, fit1$sigma, as.matrix(dat$y1), dat$time, dat$id)
qd <- timed(function() fit_mvnhmm_ct(dat$y1, 2, times = dat$time, ntimes = nt), 1L)
msm_fit <- function(maxit) {
  suppressWarnings(msm(y1 ~ time, subject = id, data = dat, qmatrix = Q0,
                       hmodel = list(hmmNorm(mean = -0.5, sd = 1), hmmNorm(mean = 2, sd = 1)),
                       initprobs = c(0.5, 0.5), est.initprobs = TRUE,
                       control = list(maxit = maxit)))
}
m_def <- timed(function() msm_fit(100), 1L)
m_long <- timed(function() msm_fit(2000), 1L)
row <- function(what, ll, Q, secs, conv) {
  data.frame(fit = what, loglik = ll, Q12 = Q[1, 2], Q21 = Q[2, 1], seconds = secs,
             converged = conv, stringsAsFactors = FALSE)
}
tab1 <- rbind(
  row("quorval, same start (tol 1e-8)", fit1$loglik, fit1$Q, q1$seconds, fit1$converged),
  row("quorval, same start (tol 1e-10)", q2$value$loglik, q2$value$Q, q2$seconds,
      q2$value$converged),
  row("quorval, 20 random starts", qd$value$loglik, qd$value$Q, qd$seconds, qd$value$converged),
  row("msm, same start (optim maxit 100)", logLik(m_def$value), qmatrix.msm(m_def$value, ci = "none"),
      m_def$seconds, m_def$value$opt$convergence == 0),
  row("msm, same start (optim maxit 2000)", logLik(m_long$value),
      qmatrix.msm(m_long$value, ci = "none"), m_long$seconds, m_long$value$opt$convergence == 0))
tab1$iterations <- c(fit1$iterations, q2$value$iterations, qd$value$iterations, NA, NA)
tab1$msm_converged_over_this <- m_long$seconds / tab1$seconds
cat(sprintf("1. Continuous time: %d subjects x %d observations, gaps U(0.5, 4.5), d = 1, m = 2 (true Q21 = 0.25)\n",
            nsub, nobs))
print(tab1, digits = 8, row.names = FALSE)
cat(sprintf("   quorval's log-likelihood minus the exact one (expm, plain R): %.2e\n",
            fit1$loglik - exact1))
cat(sprintf("   quorval minus msm's best maximum: %.2e (tol 1e-8), %.2e (tol 1e-10)\n",
            fit1$loglik - max(logLik(m_def$value), logLik(m_long$value)),
            q2$value$loglik - max(logLik(m_def$value), logLik(m_long$value))))
cat(sprintf("   the specified kernel, gaps truncated, at quorval's estimates: %.3f\n",
            hmm_loglik_ct(fit1$delta, fit1$Q, nodeprob_mvn(as.matrix(dat$y1), fit1$mu, fit1$sigma),
                          dat$time, nt)))

## 2. Continuous time, d = 3 ------------------------------------------------------
set.seed(2025)
S2 <- matrix(0.5, 3, 3) + diag(0.5, 3)
dat3 <- ct_data(3, list(c(0, 0, 0), c(1.5, 1, -1)), list(diag(3), chol(S2)))
y3 <- as.matrix(dat3[, c("y1", "y2", "y3")])
init3 <- list(delta = c(0.5, 0.5), Q = Q0, mu = list(c(0, 0, 0), c(1, 1, -1)),
              sigma = list(diag(3), diag(3)))
q3 <- timed(function() fit_mvnhmm_ct(y3, 2, times = dat3$time, ntimes = nt, init = init3), 1L)
m3 <- timed(function() suppressWarnings(msm(cbind(y1, y2, y3) ~ time, subject = id, data = dat3,
  qmatrix = Q0, initprobs = c(0.5, 0.5), est.initprobs = TRUE,
  hmodel = list(hmmMV(hmmNorm(0, 1), hmmNorm(0, 1), hmmNorm(0, 1)),
                hmmMV(hmmNorm(1, 1), hmmNorm(1, 1), hmmNorm(-1, 1))))), 1L)
# msm's estimates as a quorval model with diagonal covariances: both
# packages must give it the same likelihood.
mp <- m3$value$hmodel$pars
ip <- m3$value$hmodel$initprobs
# With a Hessian msm adds confidence limits as further columns.
if (is.matrix(ip)) ip <- ip[, 1]
msm_as_qv <- list(
  delta = unname(ip),
  Q = unname(qmatrix.msm(m3$value, ci = "none")[1:2, 1:2]),
  mu = lapply(1:2, function(j) unname(mp[names(mp) == "mean"][(j - 1) * 3 + 1:3])),
  sigma = lapply(1:2, function(j) diag(unname(mp[names(mp) == "sd"][(j - 1) * 3 + 1:3])^2)))
ll_at_msm <- exact_loglik(msm_as_qv$delta, msm_as_qv$Q, msm_as_qv$mu, msm_as_qv$sigma, y3,
                          dat3$time, dat3$id)
cat("\n2. Continuous time, d = 3: quorval with full covariances, msm with independent components\n")
print(data.frame(
  fit = c("quorval, full covariances", "msm, independent components (optim maxit 100)"),
  loglik = c(q3$value$loglik, logLik(m3$value)),
  free_parameters = c(q3$value$df, m3$value$paramdata$nopt),
  seconds = c(q3$seconds, m3$seconds), converged = c(q3$value$converged,
                                                     m3$value$opt$convergence == 0)),
  digits = 8, row.names = FALSE)
cat(sprintf("   msm's model at msm's estimates, exact likelihood computed here: %.4f (msm says %.4f)\n",
            ll_at_msm, logLik(m3$value)))
cat(sprintf("   the full-covariance maximum gains %.2f over the nested independent model; time ratio %.1fx\n",
            q3$value$loglik - logLik(m3$value), m3$seconds / q3$seconds))

## 3. Semi-Markov -------------------------------------------------------------------
# Each fit in a fresh process: time per iteration and the peak resident
# memory above what the process held with its data loaded.
hsmm_run <- function(pkg, T) {
  callr::r(function(pkg, T) {
    status <- function() {
      s <- readLines("/proc/self/status")
      as.numeric(gsub("[^0-9]", "", s[grepl("^VmHWM|^VmRSS", s)])) / 1024
    }
    set.seed(1)
    mu <- list(c(0, 0), c(2, 1), c(4, -1))
    S <- list(diag(2), matrix(c(1, .3, .3, .8), 2), diag(c(.6, 1.2)))
    om <- matrix(c(0, .6, .4, .5, 0, .5, .3, .7, 0), 3, byrow = TRUE)
    n <- ceiling(T / 5)
    st <- integer(n)
    st[1] <- 1L
    for (k in 2:n) st[k] <- sample(3, 1, prob = om[st[k - 1], ])
    state <- rep(st, 1L + rpois(n, c(4, 7, 10)[st]))[seq_len(T)]
    y <- matrix(rnorm(2 * T), T)
    for (j in 1:3) {
      r <- state == j
      y[r, ] <- y[r, , drop = FALSE] %*% chol(S[[j]]) + rep(mu[[j]], each = sum(r))
    }
    om0 <- matrix(0.5, 3, 3)
    diag(om0) <- 0
    mu0 <- list(c(-.5, 0), c(2.5, 0.5), c(3.5, -0.5))
    if (pkg == "quorval") {
      suppressPackageStartupMessages(library(quorval))
      init <- list(delta = rep(1 / 3, 3), omega = om0, dwellprob = matrix(1 / 16, 3, 12),
                   mu = mu0, sigma = rep(list(diag(2)), 3))
      run <- function() suppressWarnings(fit_mvnhsmm(y, 3, aggsize = rep(12, 3), init = init,
                                                     maxit = 3))
      decode <- function(f) predict(f, type = "viterbi")
    } else {
      suppressPackageStartupMessages(library(mhsmm))
      model <- hsmmdef(init = rep(1 / 3, 3), transition = om0,
                        parms.emission = list(mu = mu0, sigma = rep(list(diag(2)), 3)),
                        sojourn = list(d = matrix(1 / 16, 16, 3), type = "nonparametric"),
                        dens.emission = dmvnorm.hsmm, mstep = mstep.mvnorm)
      x <- structure(list(x = y, N = T), class = "hsmm.data")
      run <- function() hsmmfit(x, model, mstep = mstep.mvnorm, M = 16, maxit = 3)
      decode <- function(f) predict(f, x, method = "viterbi")$s
    }
    invisible(gc())
    cat("5", file = "/proc/self/clear_refs")
    base <- status()[2]
    secs <- system.time(f <- run())[["elapsed"]]
    peak <- status()[1] - base
    iters <- if (pkg == "quorval") f$iterations else length(f$loglik)
    dsecs <- system.time(path <- decode(f))[["elapsed"]]
    data.frame(package = pkg, T = T, iterations = iters, s_per_iteration = secs / iters,
               peak_MB_above_data = peak, process_MB_with_data = base,
               decode_s = dsecs, decoded_correct = mean(path == state))
  }, list(pkg, T), libpath = .libPaths(), env = c(callr::rcmd_safe_env(), OMP_NUM_THREADS = "1"))
}
tab3 <- do.call(rbind, lapply(c(1e5, 1e6), function(T)
  rbind(hsmm_run("quorval", T), hsmm_run("mhsmm", T))))
cat("\n3. Semi-Markov, 3 states, d = 2, 3 iterations: quorval 12 dwell steps + geometric tail,",
    "mhsmm 16 nonparametric dwell steps\n")
print(tab3, digits = 3, row.names = FALSE)
for (T in c(1e5, 1e6)) {
  a <- tab3[tab3$T == T & tab3$package == "quorval", ]
  b <- tab3[tab3$T == T & tab3$package == "mhsmm", ]
  cat(sprintf("   T = %g: quorval's iteration takes %.2fx mhsmm's time and %.2fx its peak memory\n",
              T, a$s_per_iteration / b$s_per_iteration, a$peak_MB_above_data / b$peak_MB_above_data))
}

## 4. Decoding -------------------------------------------------------------------------
# Enumeration on tiny series at real gaps.
set.seed(9)
agree <- vapply(1:20, function(r) {
  n <- 6
  times <- cumsum(c(0, runif(n - 1, 0, 3)))
  Q <- matrix(rexp(9), 3); diag(Q) <- 0; diag(Q) <- -rowSums(Q)
  delta <- prop.table(runif(3))
  mu <- list(0, 1, 2); sig <- rep(list(matrix(0.6)), 3)
  f <- structure(list(delta = delta, Q = Q, mu = mu, sigma = sig, m = 3L, y = matrix(0, n, 1),
                      x = NULL), class = c("mvnhmm_ct", "mvnhmm"))
  y <- matrix(rnorm(n, 1, 1.2))
  paths <- as.matrix(expand.grid(rep(list(1:3), n)))
  ld <- log(nodeprob_mvn(y, mu, sig))
  lp <- apply(paths, 1, function(s) log(delta[s[1]]) + sum(ld[cbind(1:n, s)]) +
                sum(vapply(2:n, function(u) log(expm::expm(Q * (times[u] - times[u - 1]))[s[u - 1], s[u]]), 0)))
  identical(predict(f, newdata = y, times = times, type = "viterbi"),
            as.integer(paths[which.max(lp), ]))
}, logical(1))
cat(sprintf("\n4. Decoding: continuous-time Viterbi equals enumeration on %d of %d tiny series (m = 3, 6 rows)\n",
            sum(agree), length(agree)))
set.seed(1)
T <- 20000
Q <- matrix(c(-0.3, 0.2, 0.1, 0.05, -0.15, 0.1, 0.2, 0.1, -0.3), 3, byrow = TRUE)
np <- matrix(rexp(T * 3), T, 3)
times_w <- cumsum(c(0, sample(1:3, T - 1, replace = TRUE)))
times_r <- cumsum(c(0, runif(T - 1, 0.5, 4.5)))
ctv <- function(times) {
  ch <- quorval:::ct_chain(rep(1 / 3, 3), Q, quorval:::ct_gaps(times, T))
  .Call(quorval:::quorval_viterbi_log, ch, log(np), as.double(T))
}
g1 <- matrix_exp(Q, 1)
reps <- function(f) timed(function() for (i in 1:20) f(), 3L)$seconds / 20
disc <- reps(function() viterbi_path(rep(1 / 3, 3), g1, np))
cw <- reps(function() ctv(times_w))
cr <- reps(function() ctv(times_r))
print(data.frame(decoder = c("discrete time, viterbi_path()", "continuous time, whole-number gaps 1..3",
                             "continuous time, real gaps U(0.5, 4.5)"),
                 T = T, ms = 1e3 * c(disc, cw, cr), vs_discrete = c(disc, cw, cr) / disc),
      digits = 3, row.names = FALSE)
qv_dec <- timed(function() predict(fit1, type = "viterbi"))
msm_dec <- timed(function() viterbi.msm(m_long$value))
print(data.frame(
  decoder = c("quorval predict(type = \"viterbi\")", "msm viterbi.msm()"),
  rows = nrow(dat), ms = 1e3 * c(qv_dec$seconds, msm_dec$seconds),
  correct = c(mean(qv_dec$value == dat$state), mean(msm_dec$value$fitted == dat$state))),
  digits = 3, row.names = FALSE)
cat("   semi-Markov decoding at T = 1e5 and 1e6: column decode_s of table 3\n")

## 5. Semi-Markov with long dwells ------------------------------------------------------
# mhsmm's ?hsmmfit example: its simulated series and its nonparametric start,
# the dwell support M = 25 (a uniform start) and 250 (the example's start).
# quorval estimates M free dwell probabilities per state (and a geometric
# tail), mhsmm M. Per iteration: the time of k + 1 iterations less that of
# one, medians of `reps` runs taken in turn.
suppressPackageStartupMessages(library(mhsmm))
J <- 3
ex_model <- hsmmdef(c(0, 0, 1), matrix(c(0, .1, .4, .5, 0, .6, .5, .9, 0), nrow = J),
                     parms.emission = list(mu = c(10, 15, 20), sigma = c(2, 1, 1.5)),
                     sojourn = list(lambda = c(10, 30, 60), shift = c(10, 100, 30),
                                    type = "poisson"),
                     dens.emission = dnorm.hsmm)
train <- simulate(ex_model, r = rnorm.hsmm, nsim = 100, seed = 123456)
tr0 <- matrix(c(0, .5, .5, .5, 0, .5, .5, .5, 0), nrow = J)
long_dwell <- function(M, k = 8L, reps = 5L) {
  d <- if (M >= 175) cbind(dunif(1:M, 0, 50), dunif(1:M, 100, 175), dunif(1:M, 50, 130)) else
    matrix(1 / M, M, J)
  d <- t(t(d) / colSums(d))
  def <- hsmmdef(init = rep(1 / J, J), transition = tr0,
                   parms.emission = list(mu = c(4, 12, 23), sigma = c(1, 1, 1)),
                   sojourn = list(d = d, type = "nonparametric"), dens.emission = dnorm.hsmm)
  init <- list(delta = rep(1 / J, J), omega = tr0, dwellprob = t(d), mu = list(4, 12, 23),
               sigma = rep(list(matrix(1)), J))
  y <- matrix(train$x)
  qv <- function(n) suppressWarnings(fit_mvnhsmm(y, J, aggsize = rep(M, J), init = init,
                                                 maxit = n, tol = 1e-300))
  mh <- function(n) hsmmfit(train, def, mstep = mstep.norm, M = M, maxit = n)
  qv(1)
  secs <- function(f) system.time(f)[["elapsed"]]
  tq <- tm <- matrix(NA_real_, reps, 2)
  for (r in seq_len(reps)) {
    tq[r, ] <- c(secs(qv(1)), secs(fq <- qv(k + 1)))
    tm[r, ] <- c(secs(mh(1)), secs(fm <- mh(k + 1)))
  }
  per <- function(t, n) (stats::median(t[, 2]) - stats::median(t[, 1])) / (n - 1)
  data.frame(M = M, rows = train$N, expanded_states = J * M,
             quorval_s_per_iter = per(tq, fq$iterations),
             mhsmm_s_per_iter = per(tm, length(fm$loglik)),
             quorval_over_mhsmm = per(tq, fq$iterations) / per(tm, length(fm$loglik)),
             quorval_iterations = fq$iterations, mhsmm_iterations = length(fm$loglik))
}
tab5 <- do.call(rbind, lapply(c(25L, 250L), long_dwell))
cat("\n5. Semi-Markov with long dwells: mhsmm's ?hsmmfit example, seconds per iteration",
    "from the same start\n")
print(tab5, digits = 3, row.names = FALSE)
cat("   target: quorval_over_mhsmm at most 1 at M = 25 and M = 250\n")
