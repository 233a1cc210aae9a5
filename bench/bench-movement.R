# A movement model: step lengths gamma x turning angles von Mises, m = 2,
# T = 1e6, one thread: seconds per iteration of quorval's EM (a blocks
# family) beside momentuHMM's fitHMM (direct maximisation by nlm: seconds
# per optimiser iteration) and depmixS4's nearest equivalent, Gamma steps x
# normal angles (depmixS4 has no von Mises family; seconds per EM
# iteration). Log-likelihoods at the common start are printed to compare
# (depmixS4's differs: its angle model is not the same).
#   Rscript bench/bench-movement.R
# Peers missing from QUORVAL_PEERS_LIB (default /work/peers-lib) are
# installed there: Rsolnp 1.16 from the configured repository's archive
# (what depmixS4 needs on R 4.2), depmixS4, momentuHMM (whose spatial
# dependencies sf, terra and raster come from Debian's r-cran-* packages,
# as root).
source(file.path(if (file.exists("bench/peers.R")) "bench" else ".", "peers.R"))
peers <- install_peers(c("depmixS4", "momentuHMM"), use_peers_lib())
has <- function(p) requireNamespace(p, quietly = TRUE)
suppressPackageStartupMessages(library(quorval))

T <- as.integer(Sys.getenv("QV_BENCH_T", "1000000"))
K <- as.integer(Sys.getenv("QV_BENCH_ITER", "5"))
set.seed(1)
g <- matrix(c(0.95, 0.05, 0.1, 0.9), 2, byrow = TRUE)
s <- integer(T)
s[1] <- 1L
u <- runif(T)
for (t in 2:T) s[t] <- if (u[t] < g[s[t - 1], 1]) 1L else 2L
# State 1: short steps, turning often; state 2: long, straight steps.
mean_step <- c(0.5, 3)
shape_step <- c(2, 4)
step <- rgamma(T, shape = shape_step[s], rate = shape_step[s] / mean_step[s])
kap <- c(0.5, 5)
vm_draw <- function(n, k) {
  # Best and Fisher's rejection sampler, mean 0.
  out <- numeric(n)
  tau <- 1 + sqrt(1 + 4 * k^2)
  rho <- (tau - sqrt(2 * tau)) / (2 * k)
  r <- (1 + rho^2) / (2 * rho)
  todo <- seq_len(n)
  while (length(todo)) {
    u1 <- runif(length(todo))
    u2 <- runif(length(todo))
    u3 <- runif(length(todo))
    z <- cos(pi * u1)
    f <- (1 + r * z) / (r + z)
    cc <- k * (r - f)
    ok <- cc * (2 - cc) - u2 > 0 | log(cc / u2) + 1 - cc >= 0
    out[todo[ok]] <- sign(u3[ok] - 0.5) * acos(f[ok])
    todo <- todo[!ok]
  }
  out
}
angle <- numeric(T)
for (j in 1:2) angle[s == j] <- vm_draw(sum(s == j), kap[j])

# The common start.
d0 <- c(0.5, 0.5)
g0 <- matrix(c(0.9, 0.1, 0.1, 0.9), 2, byrow = TRUE)
m0 <- c(0.7, 2.5)
sh0 <- c(1.5, 3)
k0 <- c(1, 3)

timed <- function(expr) {
  t0 <- proc.time()[[3]]
  force(expr)
  proc.time()[[3]] - t0
}
rows <- list()

y <- cbind(step = step, angle = angle)
fam <- blocks(step = Gamma(link = "log"), angle = vonmises())
init <- list(delta = d0, gamma = g0,
             blocks = list(step = list(mean = m0, shape = sh0),
                           angle = list(mean = c(0, 0), kappa = k0)))
el <- timed(fq <- suppressWarnings(fit_hmm(y, 2, family = fam, init = init, nstart = 0,
                                           maxit = K, tol = 1e-300, threads = 1)))
f1 <- suppressWarnings(fit_hmm(y, 2, family = fam, init = init, nstart = 0, maxit = 1,
                               tol = 1e-300, threads = 1))
rows$quorval <- c(el / K, f1$loglik, K)

if (has("momentuHMM")) {
  suppressPackageStartupMessages(library(momentuHMM))
  md <- momentuHMM::prepData(data.frame(ID = 1, step = step, angle = angle),
                             coordNames = NULL)
  par0 <- list(step = c(m0, m0 / sqrt(sh0)), angle = c(0, 0, k0))
  fit_m <- function(iterlim, fit = TRUE) {
    momentuHMM::fitHMM(md, nbStates = 2, dist = list(step = "gamma", angle = "vm"),
                       Par0 = par0, beta0 = matrix(stats::qlogis(0.1), 1, 2),
                       delta0 = d0, estAngleMean = list(angle = TRUE), optMethod = "nlm",
                       nlmPar = list(iterlim = iterlim, print.level = 0), fit = fit)
  }
  ll_m <- tryCatch({
    utils::capture.output(fm0 <- fit_m(0, fit = FALSE))
    -fm0$mod$minimum
  }, error = function(e) NA_real_)
  el <- timed(fm <- tryCatch(suppressWarnings(fit_m(K)), error = function(e) NULL))
  it <- if (!is.null(fm)) fm$mod$iterations else NA
  rows$momentuHMM <- c(el / it, ll_m, it)
}

if (has("depmixS4")) {
  suppressPackageStartupMessages(library(depmixS4))
  df <- data.frame(step = step, angle = angle)
  mod <- depmix(list(step ~ 1, angle ~ 1), data = df, nstates = 2,
                family = list(Gamma(), gaussian()))
  # Gamma() in depmixS4: the mean through the inverse link (no shape
  # parameter); the angles' mean and sd.
  pars <- c(d0, t(g0), 1 / m0[1], 0, 1, 1 / m0[2], 0, 0.5)
  mod <- tryCatch(setpars(mod, pars), error = function(e) mod)
  ll0 <- tryCatch(as.numeric(logLik(mod)), error = function(e) NA_real_)
  el <- timed(fd <- tryCatch(fit(mod, emcontrol = em.control(maxit = K, tol = 0,
                                                            random.start = FALSE),
                                 verbose = FALSE), error = function(e) NULL))
  rows$`depmixS4 (Gamma x normal)` <- c(if (is.null(fd)) NA else el / K, ll0, K)
}

tab <- as.data.frame(do.call(rbind, rows))
colnames(tab) <- c("sec_per_iter", "loglik_at_start", "iterations")
tab$ratio_to_quorval <- tab$sec_per_iter / tab$sec_per_iter[1]
cat(sprintf(paste("Movement model (gamma steps x von Mises angles), m = 2, T = %d, one thread;",
                  "quorval and depmixS4 per EM iteration, momentuHMM per nlm iteration\n"), T))
print(tab, digits = 6)
