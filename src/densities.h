// Log densities of the univariate emission families, accurate where the
// plain formulas cancel: large counts, large shapes and probabilities near 0
// or 1. The saddle-point forms (the Stirling remainder and the deviance term
// of Loader's binomial algorithm) keep the relative error near the machine's.
#ifndef QUORVAL_DENSITIES_H
#define QUORVAL_DENSITIES_H

#include <cfloat>
#include <cmath>
#include <limits>

namespace quorval {
namespace dens {

constexpr double ln_2pi = 1.837877066409345483560659472811;
constexpr double ln_sqrt_2pi = 0.918938533204672741780329736406;
constexpr double neg_inf = -std::numeric_limits<double>::infinity();
constexpr double pos_inf = std::numeric_limits<double>::infinity();

// log(n!) - log(sqrt(2 pi n) (n / e)^n), the error of Stirling's formula.
inline double stirlerr(double n) {
  if (n <= 15.0) {
    if (n <= 0.0) return 0.0;
    return std::lgamma(n + 1.0) - (n + 0.5) * std::log(n) + n - ln_sqrt_2pi;
  }
  const double S0 = 1.0 / 12, S1 = 1.0 / 360, S2 = 1.0 / 1260, S3 = 1.0 / 1680,
               S4 = 1.0 / 1188;
  const double nn = n * n;
  if (n > 500) return (S0 - S1 / nn) / n;
  if (n > 80) return (S0 - (S1 - S2 / nn) / nn) / n;
  if (n > 35) return (S0 - (S1 - (S2 - S3 / nn) / nn) / nn) / n;
  return (S0 - (S1 - (S2 - (S3 - S4 / nn) / nn) / nn) / nn) / n;
}

// x log(x / np) + np - x, summed as a series when x is near np.
inline double bd0(double x, double np) {
  if (std::fabs(x - np) < 0.1 * (x + np)) {
    double v = (x - np) / (x + np);
    double s = (x - np) * v;
    if (std::fabs(s) < DBL_MIN) return s;
    double ej = 2 * x * v;
    v *= v;
    for (int j = 1; j < 1000; ++j) {
      ej *= v;
      const double s1 = s + ej / (2 * j + 1);
      if (s1 == s) return s1;
      s = s1;
    }
  }
  return x * std::log(x / np) + np - x;
}

// log of lambda^x exp(-lambda) / Gamma(x + 1), x >= 0 real.
inline double lpois_raw(double x, double lambda) {
  if (lambda == 0) return x == 0 ? 0.0 : neg_inf;
  if (!std::isfinite(lambda) || x < 0) return neg_inf;
  if (x <= lambda * DBL_MIN) return -lambda;
  if (lambda < x * DBL_MIN) {
    if (!std::isfinite(x)) return neg_inf;
    return -lambda + x * std::log(lambda) - std::lgamma(x + 1);
  }
  return -0.5 * std::log(2 * M_PI * x) - stirlerr(x) - bd0(x, lambda);
}

// log of choose(n, x) p^x q^(n - x), x and n >= 0 real, q = 1 - p.
inline double lbinom_raw(double x, double n, double p, double q) {
  if (p == 0) return x == 0 ? 0.0 : neg_inf;
  if (q == 0) return x == n ? 0.0 : neg_inf;
  if (x == 0) {
    if (n == 0) return 0.0;
    return p < 0.1 ? -bd0(n, n * q) - n * p : n * std::log(q);
  }
  if (x == n) return q < 0.1 ? -bd0(n, n * p) - n * q : n * std::log(p);
  if (x < 0 || x > n) return neg_inf;
  const double lc =
      stirlerr(n) - stirlerr(x) - stirlerr(n - x) - bd0(x, n * p) - bd0(n - x, n * q);
  const double lf = ln_2pi + std::log(x) + std::log1p(-x / n);
  return lc - 0.5 * lf;
}

// log B(a, b) without the cancellation of lgamma's for a large argument.
inline double lbeta(double a, double b) {
  const double p = std::fmin(a, b), q = std::fmax(a, b);
  if (p >= 10) {
    const double corr = stirlerr(p) + stirlerr(q) - stirlerr(p + q);
    return -0.5 * std::log(q) + ln_sqrt_2pi + corr + (p - 0.5) * std::log(p / (p + q)) +
           q * std::log1p(-p / (p + q));
  }
  if (q >= 10) {
    const double corr = stirlerr(q) - stirlerr(p + q);
    return std::lgamma(p) + corr + p - p * std::log(p + q) +
           (q - 0.5) * std::log1p(-p / (p + q));
  }
  return std::lgamma(p) + std::lgamma(q) - std::lgamma(p + q);
}

// exp(-k) I_0(k): the power series up to moderate k, the asymptotic one
// beyond (its terms fall below the machine's precision before they grow).
inline double bessel_i0e(double k) {
  k = std::fabs(k);
  if (k <= 25) {
    const double h = 0.25 * k * k;
    double term = 1.0, s = 1.0;
    for (int j = 1; j < 500; ++j) {
      term *= h / (double(j) * double(j));
      s += term;
      if (term < 1e-17 * s) break;
    }
    return s * std::exp(-k);
  }
  double term = 1.0, s = 1.0;
  for (int j = 1; j < 200; ++j) {
    const double next = term * (2.0 * j - 1) * (2.0 * j - 1) / (8.0 * j * k);
    if (next > term) break;
    term = next;
    s += term;
    if (term < 1e-17 * s) break;
  }
  return s / std::sqrt(2 * M_PI * k);
}

inline double lpois(double y, double lambda) {
  if (y < 0 || y != std::floor(y)) return neg_inf;
  return lpois_raw(y, lambda);
}

inline double lbinom(double s, double n, double p) {
  if (s < 0 || s > n || s != std::floor(s)) return neg_inf;
  return lbinom_raw(s, n, p, 1 - p);
}

// Negative binomial with mean mu and size (the second parameterisation).
inline double lnbinom_mu(double x, double size, double mu) {
  if (x < 0 || x != std::floor(x)) return neg_inf;
  if (x == 0)
    return size *
           (size < mu ? std::log(size / (size + mu)) : std::log1p(-mu / (size + mu)));
  if (x < 1e-10 * size) {
    const double p =
        size < mu ? std::log(size / (1 + size / mu)) : std::log(mu / (1 + mu / size));
    return x * p - mu - std::lgamma(x + 1) + std::log1p(x * (x - 1) / (2 * size));
  }
  const double p = size / (size + x);
  return std::log(p) + lbinom_raw(size, x + size, size / (size + mu), mu / (size + mu));
}

// Gamma with shape a and scale s.
inline double lgamma_dens(double x, double a, double s) {
  if (x < 0) return neg_inf;
  if (x == 0) {
    if (a < 1) return pos_inf;
    if (a > 1) return neg_inf;
    return -std::log(s);
  }
  if (a < 1) return lpois_raw(a, x / s) + std::log(a / x);
  return lpois_raw(a - 1, x / s) - std::log(s);
}

inline double lbeta_dens(double x, double a, double b) {
  if (x < 0 || x > 1) return neg_inf;
  if (x == 0) {
    if (a > 1) return neg_inf;
    if (a < 1) return pos_inf;
    return std::log(b);
  }
  if (x == 1) {
    if (b > 1) return neg_inf;
    if (b < 1) return pos_inf;
    return std::log(a);
  }
  if (a <= 2 || b <= 2)
    return (a - 1) * std::log(x) + (b - 1) * std::log1p(-x) - lbeta(a, b);
  return std::log(a + b - 1) + lbinom_raw(a - 1, a + b - 2, x, 1 - x);
}

}  // namespace dens
}  // namespace quorval

#endif
