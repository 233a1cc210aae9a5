# Quality of the random starts: on real data sets that R and the peers ship,
# the best log-likelihood of fit_mvnhmm() with its default starts (over
# several seeds) against the best of 20 random starts of depmixS4.
#
#   Rscript bench/bench-starts.R [library for the peers]
#
# depmixS4 (with Rsolnp 1.16, which it needs on R 4.2) and mhsmm (for its
# data) are installed into the peers' library when missing.

args <- commandArgs(TRUE)
peers <- if (length(args)) args[1] else file.path(tempdir(), "peers")
dir.create(peers, showWarnings = FALSE, recursive = TRUE)
.libPaths(c(peers, .libPaths()))
repos <- getOption("repos")
if (!requireNamespace("Rsolnp", quietly = TRUE) ||
    utils::packageVersion("Rsolnp") > "1.16") {
  url <- paste0(sub("/$", "", repos[["CRAN"]]), "/src/contrib/Archive/Rsolnp/Rsolnp_1.16.tar.gz")
  install.packages(url, repos = NULL, type = "source", lib = peers)
}
for (p in c("depmixS4", "mhsmm", "MASS"))
  if (!requireNamespace(p, quietly = TRUE)) install.packages(p, lib = peers)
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
for (nm in names(sets)) for (m in 2:3) {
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
cat("\nquorval: default starts (nstart = 20), 10 seeds; depmixS4: best of 20 random starts\n")
print(do.call(rbind, rows), row.names = FALSE)
