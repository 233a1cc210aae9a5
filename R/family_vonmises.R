#' Von Mises emissions
#'
#' A family of [fit_hmm()] for angles in radians (turning angles, wind
#' directions): a mean direction `mean` in (-pi, pi] and a concentration
#' `kappa` per state. Pseudo-residuals take the distribution function from
#' -pi.
#'
#' Covariates `x` act on the mean direction through the tan-half link of
#' circular regression, `mean = 2 * atan(eta)` with `eta` linear in `x`
#' (one column of `coefficients` per state); `kappa` stays one per state.
#'
#' @return A family description of class `"qv_family"`.
#' @seealso [fit_hmm()]
#' @export
#' @examples
#' vonmises()
vonmises <- function() uni_def("vonmises")

# A(kappa) = I1(kappa) / I0(kappa).
vm_ratio <- function(k) besselI(k, 1, TRUE) / besselI(k, 0, TRUE)

# The concentration maximising kappa C - sw log I0(kappa) (C the weighted
# sum of cos(y - mean)); 0 when the angles show no direction.
vm_kappa <- function(sw, C, k0) {
  if (!(C > 0)) return(1e-8)
  f <- function(t) {
    k <- exp(t)
    k * C - sw * (log(besselI(k, 0, TRUE)) + k)
  }
  d <- function(t) {
    k <- exp(t)
    a <- vm_ratio(k)
    g <- C - sw * a
    h <- -sw * (1 - a / k - a^2)
    c(k * g, k^2 * h + k * g)
  }
  if (!(is.finite(k0) && k0 > 0)) {
    r <- min(C / sw, 1 - 1e-12)
    k0 <- r * (2 - r^2) / (1 - r^2)
  }
  exp(newton_1d(f, d, log(k0)))
}

# Distribution function from -pi of the von Mises distribution, by its
# Fourier series (enough terms for the concentration).
pvonmises <- function(y, mu, kappa) {
  N <- ceiling(30 + 8 * sqrt(kappa))
  r <- besselI(kappa, seq_len(N), TRUE) / besselI(kappa, 0, TRUE)
  n <- seq_len(N)
  mu <- rep_len(mu, length(y))
  s <- vapply(seq_along(y), function(i) {
    sum(r * (sin(n * (y[i] - mu[i])) - sin(n * (-pi - mu[i]))) / n)
  }, 0)
  pmin(pmax((y + pi) / (2 * pi) + s / pi, 0), 1)
}

# Draws by the rejection sampler of Best and Fisher, wrapped into (-pi, pi].
rvonmises <- function(n, mu, kappa) {
  out <- numeric(n)
  if (kappa < 1e-8) return(stats::runif(n, -pi, pi))
  tau <- 1 + sqrt(1 + 4 * kappa^2)
  rho <- (tau - sqrt(2 * tau)) / (2 * kappa)
  r <- (1 + rho^2) / (2 * rho)
  todo <- seq_len(n)
  while (length(todo)) {
    k <- length(todo)
    u1 <- stats::runif(k)
    u2 <- stats::runif(k)
    u3 <- stats::runif(k)
    z <- cos(pi * u1)
    f <- (1 + r * z) / (r + z)
    cc <- kappa * (r - f)
    take <- cc * (2 - cc) - u2 > 0 | log(cc / u2) + 1 - cc >= 0
    out[todo[take]] <- sign(u3[take] - 0.5) * acos(pmin(pmax(f[take], -1), 1))
    todo <- todo[!take]
  }
  wrap_angle(out + mu)
}

# Angles onto (-pi, pi].
wrap_angle <- function(a) {
  a <- a %% (2 * pi)
  ifelse(a > pi, a - 2 * pi, a)
}

kind_vonmises <- function(def = NULL) {
  list(
    name = "vonmises", title = "von Mises", pars = c("mean", "kappa"),
    domain = list(mean = "real", kappa = "positive"), discrete = FALSE, ncol = 1L,
    link = "tanhalf", main_word = "mean direction",
    response = function(y, def) uni_column(y, function(v) v >= -pi & v <= pi,
                                            "angles in radians between -pi and pi"),
    nmom = 3L,
    mom = function(v, c) cbind(1, cos(v[, 1]), sin(v[, 1])),
    from_moments = function(S, par, fx, c) per_state(ncol(S), c("mean", "kappa"), fx,
                                                    function(j, f) {
      mu <- if (is.na(f$mean)) atan2(S[3, j], S[2, j]) else f$mean
      C <- cos(mu) * S[2, j] + sin(mu) * S[3, j]
      k0 <- if (is.null(par)) NA else par$kappa[j]
      list(mean = mu, kappa = if (is.na(f$kappa)) vm_kappa(S[1, j], C, k0) else f$kappa)
    }),
    # The rows' mean directions come as mu (the state's mean without
    # covariates).
    ld = function(v, mu, p) {
      -2 * p$kappa * sin((v[, 1] - mu) / 2)^2 - log(2 * pi * besselI(p$kappa, 0, TRUE))
    },
    cdf = function(v, mu, p, lower = FALSE) pvonmises(v[, 1], mu, p$kappa),
    # The mean direction; fitted() combines the states' mean resultant
    # vectors (circular = TRUE).
    expect = function(mu, p, v) mu,
    circular = TRUE,
    rand = function(n, mu, p, tmpl) {
      if (length(unique(mu)) <= 1L) return(rvonmises(n, mu[1], p$kappa))
      wrap_angle(rvonmises(n, 0, p$kappa) + mu)
    },
    real_step = function(pc, par, j) 1 / sqrt(max(par$kappa[j], 1)),
    # With covariates: the score of the mean direction and its expected
    # information, then kappa given the rows' directions.
    score = function(v, mu, p) {
      list(g = p$kappa * sin(v[, 1] - mu), i = p$kappa * vm_ratio(p$kappa))
    },
    wmean = function(v, w) atan2(sum(w * sin(v[, 1])), sum(w * cos(v[, 1]))),
    valid_mean = function(mu) all(is.finite(mu)),
    start_disp = function(v, w) {
      R <- sqrt(sum(w * cos(v[, 1]))^2 + sum(w * sin(v[, 1]))^2)
      list(kappa = vm_kappa(sum(w), R, NA))
    },
    dispersion = function(v, w, mu, p, f) {
      list(kappa = if (is.na(f$kappa)) vm_kappa(sum(w), sum(w * cos(v[, 1] - mu)), p$kappa) else
        f$kappa)
    },
    start_u = function(v) cbind(cos(v[, 1]), sin(v[, 1])),
    user_shape = function(out, y) out)
}
