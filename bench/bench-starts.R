# Quality of the random starts. Two tables:
#  1. on real data sets that R and the peers ship, the best log-likelihood
#     of fit_mvnhmm() with its default starts (over several seeds) against
#     the best of 20 random starts of depmixS4;
#  2. the default settings against the best known optimum of each case: how
#     many of 10 seeds reach it (within 0.01) and the median time of a fit,
#     for the installed quorval and, when a second library is given, for the
#     quorval installed there (say an earlier build), in the same run.
#
#   Rscript bench/bench-starts.R [--hits] [library for the peers] [library of an earlier quorval]
#
# --hits runs only the second table.
#
# depmixS4 (with Rsolnp 1.16, which it needs on R 4.2) and mhsmm (for its
# data) are installed into the peers' library when missing.

args <- commandArgs(TRUE)
hits_only <- "--hits" %in% args
args <- setdiff(args, "--hits")
peers <- if (length(args)) args[1] else file.path(tempdir(), "peers")
earlier <- if (length(args) > 1) args[2]
source(file.path(if (file.exists("bench/peers.R")) "bench" else ".", "peers.R"))
install_peers(c("depmixS4", "mhsmm", "MASS"), use_peers_lib(peers))
suppressPackageStartupMessages({
  library(quorval)
  library(depmixS4)
})

# depmixS4 with one multivariate normal response (full covariance) per state.
depmix_best <- function(y, m, ntimes, starts = 20) {
  y <- as.matrix(y)
  dat <- data.frame(y)
  resp <- lapply(seq_len(m), function(j)
    list(if (ncol(y) == 1) GLMresponse(formula(paste(names(dat), "~ 1")), data = dat,
                                       family = gaussian()) else
      MVNresponse(as.formula(paste0("cbind(", paste(names(dat), collapse = ","), ") ~ 1")),
                  data = dat)))
  trans <- lapply(seq_len(m), function(i)
    transInit(~1, nstates = m, data = data.frame(rep(1, nrow(y)))))
  prior <- transInit(~1, nstates = m, ps = rep(1 / m, m), family = multinomial("identity"),
                     data = data.frame(rep(1, length(ntimes))))
  mod <- makeDepmix(response = resp, transition = trans, prior = prior, ntimes = ntimes,
                    homogeneous = FALSE)
  ll <- vapply(seq_len(starts), function(s) {
    set.seed(s)
    f <- NULL
    utils::capture.output(f <- tryCatch(suppressMessages(
      fit(mod, emcontrol = em.control(random.start = TRUE), verbose = FALSE)),
      error = function(e) NULL))
    if (is.null(f)) NA_real_ else as.numeric(logLik(f))
  }, numeric(1))
  c(best = max(ll, na.rm = TRUE), reached = sum(abs(ll - max(ll, na.rm = TRUE)) < 0.01,
                                                na.rm = TRUE), failed = sum(is.na(ll)))
}

quorval_best <- function(y, m, ntimes, seeds = 1:10) {
  out <- vapply(seeds, function(s) {
    set.seed(s)
    t0 <- proc.time()[[3]]
    f <- suppressWarnings(fit_mvnhmm(as.matrix(y), m, ntimes = ntimes))
    c(f$loglik, proc.time()[[3]] - t0)
  }, numeric(2))
  c(worst = min(out[1, ]), median = stats::median(out[1, ]), best = max(out[1, ]),
    seconds = mean(out[2, ]), ll = list(out[1, ]))
}

data(speed, package = "depmixS4")
data(sp500, package = "depmixS4")
data(reprocows, package = "mhsmm")
cows <- reprocows[!is.na(reprocows$activity), ]
sets <- list(
  geyser = list(y = MASS::geyser[, c("waiting", "duration")], nt = 299),
  faithful = list(y = datasets::faithful, nt = 272),
  speed = list(y = speed[, "rt", drop = FALSE], nt = c(168, 134, 137)),
  sp500 = list(y = sp500[, "logret", drop = FALSE], nt = 744),
  sp500_volume = list(y = data.frame(logret = sp500$logret, lvol = log(sp500$Volume)), nt = 744),
  cows = list(y = cows[, "activity", drop = FALSE], nt = as.vector(table(cows$id))))

rows <- list()
if (!hits_only) for (nm in names(sets)) for (m in 2:3) {
  s <- sets[[nm]]
  q <- quorval_best(s$y, m, s$nt)
  d <- depmix_best(s$y, m, s$nt)
  lls <- q$ll
  rows[[length(rows) + 1]] <- data.frame(
    data = nm, m = m, T = sum(s$nt), d = ncol(s$y),
    depmix_best20 = round(d[["best"]], 2), depmix_reached = d[["reached"]],
    quorval_worst = round(min(lls), 2), quorval_median = round(stats::median(lls), 2),
    quorval_best = round(max(lls), 2),
    seeds_reaching_depmix = sum(lls >= d[["best"]] - 0.01), seconds = round(q$seconds, 2))
  print(rows[[length(rows)]], row.names = FALSE)
}
if (!hits_only) {
  cat("\nquorval: default starts (nstart = 20), 10 seeds; depmixS4: best of 20 random starts\n")
  print(do.call(rbind, rows), row.names = FALSE)
}

# ---- 2. hits of the best known optimum -----------------------------------------
# Best known log-likelihoods: the best of 120 fits of three starts each run
# to convergence (360 full runs), of EM from depmixS4's estimate (reprocows)
# and of EM from the true values (the simulated case).
sim20 <- local({
  set.seed(2020)
  m <- 20
  g <- matrix(0.1 / (m - 1), m, m)
  diag(g) <- 0.9
  mu <- lapply(seq_len(m), function(j) c(((j - 1) %% 5) * 10, ((j - 1) %/% 5) * 10))
  rmvnhmm(2000, rep(1 / m, m), g, mu = mu, sigma = rep(list(diag(2)), m))$series
})
eu <- 100 * diff(log(EuStockMarkets))
gy <- MASS::geyser[, c("waiting", "duration")]
sv <- data.frame(logret = sp500$logret, lvol = log(sp500$Volume))
cases <- list(
  list("EuStockMarkets", eu, 2, 1859, -7824.454), list("EuStockMarkets", eu, 3, 1859, -7739.070),
  list("EuStockMarkets", eu, 4, 1859, -7675.979),
  list("reprocows activity", cows[, "activity", drop = FALSE], 2, as.vector(table(cows$id)),
       -15721.551),
  list("faithful", datasets::faithful, 2, 272, -1096.104),
  list("faithful", datasets::faithful, 3, 272, -1064.129),
  list("geyser", gy, 2, 299, -1341.933), list("geyser", gy, 3, 299, -1183.676),
  list("speed rt", speed[, "rt", drop = FALSE], 2, c(168, 134, 137), -84.342),
  list("speed rt", speed[, "rt", drop = FALSE], 3, c(168, 134, 137), -55.110),
  list("sp500 logret", sp500[, "logret", drop = FALSE], 2, 744, 1334.635),
  list("sp500 logret", sp500[, "logret", drop = FALSE], 3, 744, 1347.075),
  list("sp500 logret, log volume", sv, 3, 744, 390.194),
  list("20 separated states (simulated)", sim20, 20, 2000, -6712.244))

# Fits in a child process, so that two builds of quorval can be compared.
hits_of <- function(lib, cs) {
  f <- tempfile(fileext = ".rds")
  saveRDS(cs, f)
  code <- sprintf(paste0(
    ".libPaths(c(%s, .libPaths())); suppressPackageStartupMessages(library(quorval)); ",
    "cs <- readRDS(%s); out <- lapply(cs, function(c) vapply(1:10, function(s) {",
    "set.seed(s); t0 <- proc.time()[[3]]; ",
    "f <- tryCatch(suppressWarnings(fit_mvnhmm(as.matrix(c[[2]]), c[[3]], ntimes = c[[4]])), ",
    "error = function(e) NULL); c(if (is.null(f)) NA else f$loglik, proc.time()[[3]] - t0)",
    "}, numeric(2))); saveRDS(out, %s)"), deparse(lib), deparse(f), deparse(f))
  system2(file.path(R.home("bin"), "Rscript"), c("-e", shQuote(code)))
  readRDS(f)
}
libs <- c(after = find.package("quorval", lib.loc = .libPaths()) |> dirname(),
          if (!is.null(earlier)) c(before = earlier))
# Case by case, the builds in turn, so that the load of the machine falls
# on both alike.
res <- lapply(libs, function(l) list())
for (i in seq_along(cases)) for (nm in names(libs))
  res[[nm]][[i]] <- hits_of(libs[[nm]], cases[i])[[1]]
tab <- do.call(rbind, lapply(seq_along(cases), function(i) {
  cs <- cases[[i]]
  row <- data.frame(case = cs[[1]], m = cs[[3]], best_known = cs[[5]])
  for (nm in rev(names(res))) {
    r <- res[[nm]][[i]]
    row[[paste0("hits_", nm)]] <- sum(r[1, ] > cs[[5]] - 0.01, na.rm = TRUE)
    row[[paste0("seconds_", nm)]] <- round(stats::median(r[2, ]), 2)
  }
  row
}))
cat("\nDefault settings (nstart = 20): seeds of 10 reaching the best known optimum,",
    "median seconds per fit\n")
print(tab, row.names = FALSE)

# Measured on this machine, one core, two runs of `--hits` (times: median
# seconds per fit, run 1 / run 2; other jobs shared the machine). before =
# the build before the screen of successive cuts, the robust scales, the
# k-means++, segment, heads and tails starts and the kicks; after = this
# build:
#   case                        m  best known  hits before  hits after  s before   s after    ratio
#   EuStockMarkets              2   -7824.454       10          10      0.17/0.20  0.26/0.30  1.5
#   EuStockMarkets              3   -7739.070        7          10      0.29/0.35  0.47/0.57  1.6
#   EuStockMarkets              4   -7675.979        0           9      0.60/0.80  1.03/1.32  1.7
#   reprocows activity          2  -15721.551        0          10      1.24/1.21  1.49/1.49  1.2
#   faithful                    2   -1096.104       10          10      0.09/0.08  0.12/0.11  1.4
#   faithful                    3   -1064.129       10          10      0.49/0.50  0.58/0.56  1.2
#   geyser                      2   -1341.933       10          10      0.09/0.09  0.12/0.12  1.3
#   geyser                      3   -1183.676       10          10      0.14/0.13  0.23/0.23  1.7
#   speed rt                    2     -84.342       10          10      0.09/0.09  0.13/0.12  1.4
#   speed rt                    3     -55.110       10          10      0.36/0.36  0.57/0.55  1.6
#   sp500 logret                2    1334.635       10          10      0.16/0.15  0.21/0.21  1.4
#   sp500 logret                3    1347.075        9           9      0.39/0.38  0.47/0.47  1.2
#   sp500 logret, log volume    3     390.194       10          10      0.15/0.15  0.19/0.20  1.3
#   20 separated states (sim.)  20  -6712.244        1          10      0.92/0.89  0.94/0.88  1.0
# Time goes with EM iterations (the M step in R costs most of one): a fit of
# this build makes 1.0 to 1.7 times the iterations of the earlier one
# (EuStockMarkets m = 4: 1170 against 691 over seeds 1-10).
# Over seeds 1-30: EuStockMarkets m = 3 / 4: 30 / 27 hits, sp500 logret
# m = 3: 26, speed rt m = 3: 30 (the earlier build: 25 / 1, 26, 25). Where the runs kept agree (most cases) the
# kicks are skipped unless the narrowing or the shifts find a better
# optimum; where they disagree, the kicks go on in rounds, with one more
# round of kicks twice as large after a round that finds nothing (from
# -7676.90 about half of the kicks of 0.5 reach the -7675.99 basin, of 0.25
# about a quarter). EuStockMarkets m = 4: most seeds reach -7675.99, a
# distinct optimum 0.013 below the best; halving the covariance of its
# short-lived wide state reaches the best from there. The misses end at
# -7683.56, -7682.41 or -7676.90 (sp500 logret m = 3: at 1345.94, where the
# three runs kept agree and neither kicks nor narrowing reach 1347.08, a
# split of the main state into a calm and a normal one). speed rt m = 3:
# the best optimum starts all three series in the slow state, which EM
# reaches slowly from the others; the shift starts give it. reprocows: the
# best optimum has a transient state for the quiet first ~20 rows of every
# cow, which the heads start gives.
