#' Fit a multivariate normal hidden Markov model by EM
#'
#' Estimates a discrete-time hidden Markov model whose states emit
#' multivariate normal vectors by the EM (Baum-Welch) algorithm. Several
#' stacked series share the parameters and each starts afresh from the
#' initial distribution. With covariates `x` the mean of state `j` at time
#' `t` is `mu[[j]] + coef[[j]] %*% x[t, ]`, and its M step is a weighted
#' least-squares regression.
#'
#' **Missing values.** Components of `y` may be missing (`NA` or `NaN`);
#' no row is dropped. A row's density under a state is that of its observed
#' components (density 1 for a row with nothing observed, which then
#' carries only the chain), so the log-likelihood is the observed-data
#' log-likelihood. In the M step each missing block is replaced by its
#' conditional mean given the observed part under the state, and the
#' state's second moments get the conditional covariance as well: EM is
#' exact for values missing at random and never lowers the
#' log-likelihood. Rows are grouped by their pattern of missing components,
#' each pattern's covariance factorised once per state and iteration.
#' Random starts estimate the states from the observed parts only (gaps are
#' filled by column means just for the distances that form the partitions).
#' A column with no observed value, a missing or infinite covariate and an
#' infinite observation are errors. [predict.qvhmm()] with
#' `type = "impute"` fills the gaps in.
#'
#' The E step is one compiled pass per series that returns the
#' log-likelihood and the M step's sufficient statistics (weighted sums of
#' the observations and their cross-products per state, expected transition
#' counts); the M step is closed-form on those, so an iteration costs about
#' one pass over the data. Series run in parallel on `threads` cores, or on
#' the workers of a cluster `cl`, each of which keeps its share of the
#' series for the whole fit; the estimates are the same either way.
#'
#' Random starts differ in substance: each is built on a random subsample of
#' a few thousand rows with columns centred at their medians and divided by
#' robust scales (MADs), in turn from k-means (seeded far apart, the best of
#' three), contiguous segments grouped by their level and spread (states
#' that persist), random subsets (a random row and its nearest rows, from a
#' tight group to twice a fair share), random soft partitions (Dirichlet
#' posteriors), bands of distance from the centre (states that differ in
#' spread, not in mean) and seeds drawn far apart, each with a transition
#' matrix of random persistence. With several series (`ntimes`), two more
#' kinds take turns: a state holding the first rows of every series
#' ("heads") or the last ones ("tails"), a random number of them, with the
#' initial distribution and transition matrix of that partition. With more
#' than three starts, every start first makes 10 iterations; then the
#' better third of the runs still going makes 20 iterations in all, the
#' better third of those 40, and so on until three are left, which go on
#' until the log-likelihood rises by less than `tol * abs(loglik)` or
#' `maxit` iterations have been made. Then a quarter as many "kick" starts
#' as random ones begin at the best optimum so far with its parameters
#' jittered (means moved by about a quarter of a standard deviation,
#' covariances scaled, transition rows mixed with the uniform one): each
#' makes 10 iterations, and by the same cuts the best one runs to
#' convergence, which finds nearby optima that random starts rarely reach.
#' Then, for families that can, a "narrow" start begins at each new best
#' optimum with the covariance of its shortest-lived state halved, and with
#' several series one "shift" start per state with every series starting in
#' that state, each batch cut alike down to one. The kicks repeat (up to
#' three rounds) while a round finds a better optimum; a round that finds
#' none is made once more with kicks twice as large. When the three runs
#' kept reach one optimum (within 0.01), the screen has found no rival: the
#' narrow and shift starts from it come first, and the kicks only when
#' those find a better optimum. `init`, when given, is one of the
#' starts. The run with the highest log-likelihood is returned, and the
#' table of starts numbers the distinct optima that the converged runs
#' reached. A run in which a state collapses (its covariance is no longer
#' positive definite, judged on its correlation matrix so that the units of
#' the columns do not matter, or it keeps fewer than `ncol(y) + 1`
#' observations' worth of weight) is abandoned. States are numbered in
#' increasing order of the first component of their (intercept) mean, so
#' fits of the same data are comparable. Fits with several starts report
#' their progress through progressr when it is installed (wrap the call in
#' `progressr::with_progress()`).
#'
#' **Covariance structures.** `covariance = "diagonal"` estimates one
#' variance per variable and state, `"spherical"` one variance per state,
#' `"tied"` one full covariance shared by all states; each has a
#' closed-form M step, and `df` counts what is estimated (`m * d`, `m`,
#' `d * (d + 1) / 2` covariance parameters instead of `m * d * (d + 1) / 2`).
#'
#' **Fixed parameters.** `fixed` is a list with any of `delta`, `gamma`,
#' `mu`, `sigma` and `coef`, each in the shape of the fitted component
#' (`mu`, `sigma`, `coef`: lists with one element per state), `NA` marking
#' a free entry; fixed entries keep their values exactly. A row of `gamma`
#' re-estimates its free entries in proportion to their expected counts
#' within what the fixed ones leave, so zeros stay zero. The emission step
#' is exact where there is a closed form: fixed mean entries under a
#' diagonal or spherical covariance (each column is a regression with the
#' fixed entries as an offset), fixed mean entries under a full covariance
#' when the columns with a fixed entry share which entries are free (the
#' density is factored into those columns and the regression of the others
#' on them), and fixed variances of a diagonal or spherical covariance.
#' Otherwise (fixed covariance entries of a full or tied covariance, fixed
#' means under a tied one, or columns with different free entries) it makes
#' conditional-maximisation steps (means by generalised least squares given
#' the covariance, then the covariance given the means, by Fisher scoring
#' with step halving when some of its entries are fixed), each of which
#' raises the expected complete-data log-likelihood: a generalised EM whose
#' log-likelihood never falls. With `fixed` the states keep the order that
#' `fixed` gives them, random starts hold the fixed values, and `df` counts
#' only the free parameters.
#'
#' **Transition covariates.** With `xtrans` the step into time `t` (from
#' `t - 1`) goes from state `i` to state `j` with probability
#' `exp(eta[i, j]) / sum(exp(eta[i, ]))`, where
#' `eta[i, j] = beta[i, j, 1] + sum(beta[i, j, -1] * xtrans[t, ])` and
#' `eta[i, i] = 0`. The M step is, for every origin state, a weighted
#' multinomial logistic regression of the expected transition counts on
#' `xtrans`, by Newton steps with step halving (a generalised EM), on the
#' columns of `xtrans` centred and scaled internally, so that the fit does
#' not depend on their units; `beta` is reported on the user's scale. The fit
#' has class `"mvnhmm_xtrans"` and holds `beta` in place of `gamma`; see
#' [predict.qvhmm()] with `type = "gamma"` for the matrix of every step. Entries of
#' `fixed$gamma` hold at every time: a fixed zero removes a move, a fixed
#' probability keeps it constant and the free moves share the rest (the
#' reference with `eta = 0` is then the first free move when the diagonal
#' is fixed).
#'
#' **The guard.** A state that settles on a few points collapses and its
#' run is abandoned. `prior = TRUE` puts an inverse-Wishart prior on each
#' covariance (on the shared one for `"tied"`), with `df = d + 2` and scale
#' (its mean) a hundredth of the columns' variances, and EM maximises the
#' posterior: the M step adds the scale to each state's residual
#' cross-products and `df + d + 1` to its weight, which keeps every
#' covariance positive definite. `prior = list(df =, scale =)` sets the
#' prior. Off by default. The trace is then the log-posterior, `loglik` is
#' still the log-likelihood, and the table of starts gains the columns
#' `logpost` and `guarded` (whether the prior held a state that would have
#' collapsed without it, at any iteration of the run).
#'
#' @param y Observations: a matrix (or data frame) with one row per time
#'   point; a vector is a univariate series. Stacked series lie one below
#'   the other. `NA` marks a missing component.
#' @param m Number of states, a whole number of at least 1.
#' @param ntimes Lengths of the stacked series, adding up to `nrow(y)`.
#' @param x Optional covariates, a matrix with one row per time point.
#' @param nstart Number of random starts (besides `init`).
#' @param tol Convergence tolerance on the relative increase of the
#'   log-likelihood.
#' @param maxit Largest number of EM iterations per start.
#' @param init Optional starting values: a list with `delta`, `gamma`, `mu`
#'   and `sigma` (and `coef` when `x` is given), in the form of the fitted
#'   object's components.
#' @param verbose If `TRUE`, print for every iteration its number, the
#'   log-likelihood, its change and the seconds the iteration took.
#' @param threads Number of threads of the E step (of each worker's, with
#'   `cl`). Results do not depend on it.
#' @param cl Optional cluster from the parallel package
#'   ([parallel::makeCluster()], PSOCK, FORK or MPI) whose workers have
#'   quorval installed: the series are split once into one contiguous share
#'   per worker, and every iteration sends the workers only the parameters.
#'   For MPI (snow over Rmpi) under `mpirun` or Slurm, and a shutdown
#'   sequence that returns, see the vignette's section "On MPI: mpirun and
#'   Slurm".
#' @param covariance Covariance structure: `"full"`, `"diagonal"`,
#'   `"spherical"` or `"tied"`.
#' @param fixed Optional list of parameters held at given values (`NA` =
#'   free), in the shapes of the fitted components: `delta`, `gamma`, `mu`,
#'   `sigma`, `coef`.
#' @param xtrans Optional covariates of the transition probabilities, a
#'   matrix (or vector) with one row per time point. Columns that are
#'   constant, or linear combinations of other columns, are refused by name:
#'   their coefficients would not be identified.
#' @param prior The guard against collapsing states: `NULL` or `FALSE`
#'   (off), `TRUE` (the default inverse-Wishart prior) or
#'   `list(df =, scale =)`.
#' @return An object of class `"mvnhmm"` (and `"qvhmm"`; with `xtrans`,
#'   `"mvnhmm_xtrans"` in front), a list with
#' \describe{
#'   \item{delta, gamma}{estimated initial distribution and transition matrix;}
#'   \item{mu, sigma}{lists of the state means (intercepts when `x` is given)
#'     and covariance matrices;}
#'   \item{coef}{with covariates, the list of `ncol(y) x ncol(x)` coefficient
#'     matrices, otherwise `NULL`;}
#'   \item{loglik, df, nobs}{maximised log-likelihood, number of free
#'     parameters and number of time points;}
#'   \item{posterior}{smoothed state probabilities at the estimates, one row
#'     per time point;}
#'   \item{trace}{log-likelihood after every iteration of the chosen run;}
#'   \item{iterations, converged}{of the chosen run;}
#'   \item{starts}{a data frame with the outcome of every start: its kind,
#'     log-likelihood, iterations, status and, for converged runs, the
#'     number of the optimum it reached (1 is the best);}
#' }
#' and the data (`y`, `x`, `ntimes`) and settings.
#' @seealso [fit_hmm()], the front door of every model; [predict.qvhmm()],
#'   [simulate.qvhmm()], [plot.qvhmm()], [print.qvhmm()].
#' @export
#' @importFrom stats setNames
#' @examples
#' # Daily returns (%) of four European stock indexes, 1991-1998: a calm and
#' # a turbulent regime.
#' r <- 100 * diff(log(EuStockMarkets))
#' set.seed(1)
#' fit <- fit_mvnhmm(r, m = 2, nstart = 3)
#' fit
#' AIC(fit)
#' # The regimes by year.
#' table(state = predict(fit, type = "viterbi"), year = floor(time(r)))
#' # Uncorrelated returns within a state fit far worse.
#' BIC(fit_mvnhmm(r, m = 2, covariance = "diagonal", nstart = 3)) - BIC(fit)
#'
#' # The same fit on two threads, and on a cluster of two workers.
#' fit2 <- fit_mvnhmm(r, m = 2, init = fit, threads = 2)
#' \donttest{
#' cl <- parallel::makePSOCKcluster(2)
#' invisible(parallel::clusterCall(cl, .libPaths, .libPaths()))
#' fit3 <- fit_mvnhmm(r, m = 2, init = fit, cl = cl)
#' parallel::stopCluster(cl)
#' }
fit_mvnhmm <- function(y, m, ntimes = nrow(y), x = NULL, nstart = if (is.null(init)) 20 else 0,
                       tol = 1e-8, maxit = 1000, init = NULL, verbose = FALSE,
                       threads = getOption("quorval.threads", 1L), cl = NULL,
                       covariance = c("full", "diagonal", "spherical", "tied"), fixed = NULL,
                       xtrans = NULL, prior = NULL) {
  # The default ntimes counts the rows of y as a matrix.
  index <- index_of(y)
  y <- as_fit_obs(y)
  force(ntimes)
  covariance <- match_choice(covariance)
  fit <- fit_hmm(y, m, family = mvn(covariance, prior), ntimes = ntimes, x = x,
                 xtrans = xtrans, nstart = nstart, tol = tol, maxit = maxit, init = init,
                 verbose = verbose, threads = threads, cl = cl, fixed = fixed)
  fit$call <- match.call()
  fit$index <- index
  fit
}

# Variable (and covariate) names on the estimated means, covariances and
# coefficients.
name_emission <- function(fit, y, x) {
  vn <- var_names(y)
  fit$mu <- lapply(fit$mu, function(v) setNames(v, vn))
  fit$sigma <- lapply(fit$sigma, function(S) `dimnames<-`(S, list(vn, vn)))
  if (!is.null(x)) {
    xn <- if (!is.null(colnames(x))) colnames(x) else paste0("x", seq_len(ncol(x)))
    fit$coef <- lapply(fit$coef, function(A) `dimnames<-`(A, list(vn, xn)))
  }
  fit
}

# The emission parameters of `init`: mu, sigma and, with covariates, coef.
check_init_emission <- function(init, m, d, x) {
  check_means(init$mu, "init$mu", m, d)
  check_covs(init$sigma, "init$sigma", m, d)
  out <- list(mu = lapply(init$mu, as.double), sigma = init$sigma)
  if (!is.null(x)) {
    check_state_list(init$coef, "init$coef", m)
    for (j in seq_len(m)) {
      cj <- init$coef[[j]]
      if (!is.matrix(cj) || !is_num(cj) || !identical(dim(cj), c(d, ncol(x))) ||
          !all(is.finite(cj)))
        stop_arg(sprintf("init$coef[[%d]]", j), sprintf("a %d x %d numeric matrix", d, ncol(x)))
    }
    out$coef <- init$coef
  }
  out
}
