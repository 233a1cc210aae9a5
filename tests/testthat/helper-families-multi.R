# References for the emission families beyond the normal one: densities in
# plain R (mvtnorm), the log-likelihood by ref_forward(), and the working
# parameters of a fit as a function for optim and numDeriv.

# T x m log densities of the multivariate t states of `par` (mu, sigma,
# coef, nu), each row by the density of its observed part.
ref_mvt_logdens <- function(y, par, x = NULL) {
  ref_by_pattern(y, length(par$mu), function(j, yo, o, rows) {
    M <- state_means(nrow(y), par$mu, par$coef, x, j)[rows, o, drop = FALSE]
    S <- par$sigma[[j]][o, o, drop = FALSE]
    if (is.finite(par$nu[j]))
      mvtnorm::dmvt(yo - M, sigma = S, df = par$nu[j], log = TRUE)
    else mvtnorm::dmvnorm(yo - M, sigma = S, log = TRUE)
  })
}

# T x m log densities, state by state and missingness pattern by pattern:
# dens(j, yo, o, rows) gives those of the rows `rows` whose observed
# components are o (yo their values); 0 where nothing is observed.
ref_by_pattern <- function(y, m, dens) {
  key <- apply(is.na(y), 1, paste, collapse = "")
  out <- matrix(0, nrow(y), m)
  for (kk in unique(key)) {
    rows <- which(key == kk)
    o <- !is.na(y[rows[1], ])
    if (!any(o)) next
    for (j in seq_len(m)) out[rows, j] <- dens(j, y[rows, o, drop = FALSE], o, rows)
  }
  out
}

# The same for a mixture of normals per state (components flat, as the fit).
ref_mixture_logdens <- function(y, par, x = NULL) {
  k <- ncol(par$mixing)
  ref_by_pattern(y, nrow(par$mixing), function(j, yo, o, rows) {
    dens <- 0
    for (c in seq_len(k)) {
      s <- (j - 1) * k + c
      M <- state_means(nrow(y), par$comp_mu, par$comp_coef, x, s)[rows, o, drop = FALSE]
      dens <- dens + par$mixing[j, c] *
        mvtnorm::dmvnorm(yo - M, sigma = par$comp_sigma[[s]][o, o, drop = FALSE])
    }
    log(dens)
  })
}

# The observed-data log-likelihood of a fit's parameters `par` by the plain
# forward pass, for discrete-time chains (or continuous time when `times`
# is given).
ref_fit_loglik <- function(fit, par, logdens, times = NULL) {
  dens <- exp(logdens(fit$y, par, fit$x))
  gamma <- if (is.null(times)) par$gamma else {
    dt <- c(0, diff(times))
    steps <- lapply(sort(unique(dt)), function(h) as.matrix(expm::expm(par$Q * h)))
    at <- match(dt, sort(unique(dt)))
    function(t) steps[[at[t]]]
  }
  ref_forward(par$delta, gamma, dens, fit$ntimes)
}

# The fit's working parameters, the reference log-likelihood on them (f)
# and on u, the working parameters in units of their typical scales with
# u = 1 at the estimate (fu: numDeriv's steps are then relative to the
# scales).
ref_working <- function(fit, logdens, times = NULL) {
  map <- quorval:::working_map(fit)
  f <- function(th) ref_fit_loglik(fit, map$to_par(th), logdens, times)
  list(map = map, f = f, fu = function(u) f(map$theta + (u - 1) * map$step))
}

# The information from the score against numDeriv's Hessian of the
# reference log-likelihood, by the standard errors they give (their largest
# relative difference); and the score against numDeriv's gradient away
# from the estimate (the largest difference relative to the largest entry).
se_and_score_error <- function(fit, logdens, hessian = TRUE) {
  w <- ref_working(fit, logdens)
  pc <- quorval:::model_pieces(fit)
  p <- length(w$map$theta)
  se <- NA
  if (hessian) {
    I <- quorval:::working_information(pc, w$map)
    ref <- -numDeriv::hessian(w$fu, rep(1, p)) / outer(w$map$step, w$map$step)
    se <- max(abs(sqrt(diag(solve(I)) / diag(solve(ref))) - 1))
  }
  th <- w$map$theta + 0.05 * w$map$step * sin(seq_len(p))
  g <- quorval:::working_score(pc, w$map, th, rep(TRUE, p))
  gr <- numDeriv::grad(w$f, th)
  c(se = se, score = max(abs(g - gr)) / max(abs(gr)))
}

# The highest reference log-likelihood that optim finds from the estimate,
# above the fit's.
optim_gain <- function(fit, logdens, times = NULL) {
  w <- ref_working(fit, logdens, times)
  opt <- stats::optim(w$map$theta, function(th) -w$f(th), method = "BFGS",
                      control = list(parscale = w$map$step, reltol = 1e-12, maxit = 200))
  -opt$value - fit$loglik
}

# EM's trace never falls (beyond rounding).
expect_monotone <- function(fit) {
  tr <- fit$trace
  expect_true(all(diff(tr) >= -1e-10 * abs(tr[-1])), label = "EM trace non-decreasing")
}
