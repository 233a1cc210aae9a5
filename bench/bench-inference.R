# Speed of the inference kernels against other packages' E steps on the same
# node-probability matrix, and against the time R needs to write matrices of
# the result sizes once. Prints one table; the targets are in its last column.
#
#   Rscript bench/bench-inference.R
#
# Needs quorval installed (R_LIBS). Peer packages are optional: they are read
# from /work/peers-lib when it exists, and any that is missing is reported as
# such.
# The peers library goes first: packages built there (RTMB) need the versions
# of their dependencies (TMB) that were installed beside them.
if (dir.exists("/work/peers-lib")) .libPaths(c("/work/peers-lib", .libPaths()))
suppressPackageStartupMessages(library(quorval))
qv <- function(name, ...) .Call(paste0("quorval_", name), ..., PACKAGE = "quorval")
has <- function(pkg) suppressWarnings(suppressPackageStartupMessages(
  requireNamespace(pkg, quietly = TRUE)))

reps <- as.integer(Sys.getenv("QV_BENCH_REPS", "5"))
# Median elapsed seconds over `reps` runs after one warm-up; a collection
# before every run keeps one contender's garbage out of another's time.
timed <- function(f, n = reps) {
  out <- f()
  secs <- vapply(seq_len(n), function(i) {
    gc(FALSE)
    system.time(f())[["elapsed"]]
  }, 0)
  list(secs = stats::median(secs), out = out)
}

# ---- data: one series, T = 1e6, m = 4, normal observations ----------------
set.seed(20240601)
T <- 1e6
m <- 4
G <- matrix(0.04, m, m)
diag(G) <- 0.88
delta <- rep(1 / m, m)
mu <- c(-3, -1, 1, 3)
state <- numeric(T)
state[1] <- 1
u <- runif(T)
cum <- t(apply(G, 1, cumsum))
for (t in 2:T) state[t] <- 1 + sum(u[t] > cum[state[t - 1], ])
y <- rnorm(T, mu[state], 1)
P <- outer(y, mu, function(y, mu) dnorm(y, mu, 1))

rows <- list()
# ll_diff: the other log-likelihood minus the reference, relative to it.
add <- function(what, secs, ratio = NA, vs = "", target = "", ll_diff = NA) {
  rows[[length(rows) + 1]] <<- data.frame(
    contender = what, ms = round(1000 * secs, 1),
    ratio = if (is.na(ratio)) "" else sprintf("%.2f", ratio), of = vs, target = target,
    loglik_rel_diff = if (is.na(ll_diff)) "" else sprintf("%.1e", ll_diff),
    stringsAsFactors = FALSE)
}
missing_peer <- function(what, why) {
  rows[[length(rows) + 1]] <<- data.frame(
    contender = what, ms = NA, ratio = "", of = "", target = "",
    loglik_rel_diff = why, stringsAsFactors = FALSE)
}

# ---- discrete time ---------------------------------------------------------
floor_t <- timed(function() {
  a <- matrix(0, T, m)
  b <- matrix(0, T, m)
  x <- matrix(0, T - 1, m * m)
  invisible(NULL)
})$secs
fb <- timed(function() qv("forwardbackward", delta, G, P, T, T))
ll <- timed(function() qv("hmmllk", delta, G, P, numeric(0), T, numeric(0), 0L))
ours <- fb$out$loglik
add("memory floor: T x m (x2), (T-1) x m^2", floor_t)
add("quorval forwardbackward", fb$secs, fb$secs / floor_t, "floor", "<= 3")
add("quorval hmmllk", ll$secs, ll$secs / fb$secs, "forwardbackward", "<= 0.4",
    (ll$out - ours) / abs(ours))

peers <- list(
  "HiddenMarkov forwardback.dthmm" = list(pkg = "HiddenMarkov", run = function()
    HiddenMarkov::forwardback.dthmm(Pi = G, delta = delta, prob = P)$LL),
  "depmixS4 fb" = list(pkg = "depmixS4", run = function()
    depmixS4::fb(init = matrix(delta, 1), A = array(t(G), c(1, m, m)),
                 B = array(P, c(T, 1, m)))$logLike),
  "mhsmm mo_estep_hmm" = list(pkg = "mhsmm", run = function()
    .C("mo_estep_hmm", a = as.double(t(G)), pi = as.double(delta), p = as.double(t(P)),
       N = as.integer(T), nsequences = 1L, K = as.integer(m),
       alpha = double((m + 1) * T), beta = double(m * T), gam = double(m * T),
       ll = double(1), PACKAGE = "mhsmm")$ll))
fastest <- Inf
for (nm in names(peers)) {
  pk <- peers[[nm]]
  if (!has(pk$pkg)) {
    missing_peer(nm, "not installed")
    next
  }
  if (pk$pkg == "mhsmm") loadNamespace("mhsmm")
  r <- timed(pk$run)
  fastest <- min(fastest, r$secs)
  add(nm, r$secs, r$secs / fb$secs, "forwardbackward", "", (r$out - ours) / abs(ours))
}
if (is.finite(fastest))
  add("fastest E-step peer", fastest, fastest / fb$secs, "forwardbackward", ">= 5")
if (has("LaMa")) {
  r <- timed(function() LaMa::forward(delta, G, P, ad = FALSE, report = FALSE))
  add("LaMa forward (forward only)", r$secs, r$secs / ll$secs, "hmmllk", ">= 3",
      (r$out - ours) / abs(ours))
} else {
  missing_peer("LaMa forward (forward only)", "not installed")
}

# ---- continuous time -------------------------------------------------------
Q <- matrix(0.05, m, m)
diag(Q) <- -0.15
times <- cumsum(c(0, sample.int(5, T - 1, replace = TRUE)))
fbc <- tryCatch(timed(function() qv("fb_cont", delta, Q, P, T, T, times)),
                error = function(e) NULL)
if (is.null(fbc)) {
  missing_peer("quorval fb_cont, gaps 1..5", "not built")
} else {
  add("quorval fb_cont, gaps 1..5", fbc$secs, fbc$secs / fb$secs, "forwardbackward",
      "<= 1.5")
  llc <- timed(function() qv("hmmllk_cont", delta, Q, P, numeric(0), T, times))
  add("quorval hmmllk_cont, gaps 1..5", llc$secs, llc$secs / fb$secs, "forwardbackward",
      "", (llc$out - fbc$out$loglik) / abs(fbc$out$loglik))
}

# msm: univariate normal hidden chain, many short series; its likelihood at
# fixed parameters against hmmllk_cont on the same data.
if (has("msm") && !is.null(fbc)) {
  n_id <- 1000
  n_obs <- 50
  msd <- data.frame(id = rep(seq_len(n_id), each = n_obs),
                    time = as.vector(replicate(n_id, cumsum(c(0, sample.int(5, n_obs - 1,
                                                                  replace = TRUE))))))
  msd$y <- rnorm(nrow(msd), mu[1 + (seq_len(nrow(msd)) %% m)], 1)
  init <- c(1, rep(0, m - 1))
  # hmmNorm() keeps its arguments unevaluated, so each is built with its value.
  hm <- lapply(mu, function(v) eval(bquote(msm::hmmNorm(mean = .(v), sd = 1))))
  r <- timed(function() -0.5 * msm::msm(
    y ~ time, subject = id, data = msd, qmatrix = Q,
    hmodel = hm, initprobs = init, fixedpars = TRUE)$minus2loglik, n = min(reps, 3))
  Pm <- outer(msd$y, mu, function(y, mu) dnorm(y, mu, 1))
  q <- timed(function() qv("hmmllk_cont", init, Q, Pm, numeric(0), rep(n_obs, n_id),
                           msd$time))
  add(sprintf("quorval hmmllk_cont, %d x %d", n_id, n_obs), q$secs)
  add("msm likelihood (fixedpars), same data", r$secs, r$secs / q$secs, "hmmllk_cont", "",
      (r$out - q$out) / abs(q$out))
} else {
  missing_peer("msm likelihood (fixedpars)", if (has("msm")) "fb_cont not built" else "not installed")
}

cat(sprintf("quorval inference benchmark: T = %g, m = %d, median of %d runs, %d cores\n",
            T, m, reps, parallel::detectCores()))
cat(sprintf(paste("R %s; loglik_rel_diff = (other - reference) / |reference|, the",
                  "reference being forwardbackward's (fb_cont's, hmmllk_cont's) value\n\n"),
            getRversion()))
options(width = 200)
tab <- do.call(rbind, rows)
print(tab, row.names = FALSE, right = FALSE)
