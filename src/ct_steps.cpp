// A continuous-time chain observed at real elapsed times: the transition
// matrices exp(Q dt) of the distinct gaps, and the expected time spent in
// each state and jumps between states given the pair probabilities at the
// ends of every gap (the M step of Q).
//
// Q is fixed within an EM iteration, so it is decomposed once,
// Q = V diag(lambda) V^-1. Then exp(Q t) = V diag(exp(lambda t)) V^-1, and
// for all m^2 integrals of a gap at once, with A = Q' and C = W / exp(Q t)
// (pair weights over transition probabilities),
//   J(t) = int_0^t exp(A s) C exp(A (t - s)) ds = U [(U^-1 C U) o Phi(t)] U^-1,
// U = V^-T, Phi_kl = int_0^t exp(lambda_k s + lambda_l (t - s)) ds. The outer
// product with U is linear, so it is applied once to the sum over gaps: a gap
// costs two m x m products. R_i = J_ii, N_ij = q_ij J_ij. When V is
// ill-conditioned (a nearly defective Q) each gap takes one exponential of
// the 2m x 2m block matrix t [[A, C], [0, A]] instead (its top-right block is
// J(t)).
#include <cmath>
#include <complex>
#include <vector>

#include "quorval.h"

namespace quorval {

namespace {

typedef std::complex<double> cplx;
typedef arma::uword uword;

// The eigenvector route loses about log10(cond(V)) digits of exp(Q t); beyond
// this the 2m x 2m exponential is used.
const double max_condition = 1e5;

// Q = V diag(lambda) W, W = V^-1, column-major, with U = W' and T = U^-1 = V'
// (plain transposes); real parts *r, imaginary parts *i, which are empty when
// every eigenvalue is real.
struct eigen_rate {
  uword m = 0;
  bool real = true;
  std::vector<double> Vr, Vi, Wr, Wi, Ur, Ui, Tr, Ti;
  std::vector<cplx> lambda;
  // 1 / (lambda_k - lambda_l) and |lambda_k - lambda_l|, formed once for
  // every gap.
  std::vector<cplx> inv_diff;
  std::vector<double> abs_diff;
};

// False when Q has no well-conditioned basis of eigenvectors.
bool decompose(const arma::mat& Q, eigen_rate& e) {
  arma::cx_vec val;
  arma::cx_mat V, W;
  if (!arma::eig_gen(val, V, Q)) return false;
  if (!arma::inv(W, V) || !W.is_finite()) return false;
  if (!(arma::norm(V, 1) * arma::norm(W, 1) < max_condition)) return false;
  const uword m = val.n_elem, mm = m * m;
  e.m = m;
  // LAPACK gives real eigenvalues and their vectors an imaginary part of
  // exactly zero, and the inverse of a real matrix stays real.
  e.real = arma::all(arma::imag(val) == 0.0) &&
           arma::all(arma::vectorise(arma::imag(V)) == 0.0) &&
           arma::all(arma::vectorise(arma::imag(W)) == 0.0);
  const uword ni = e.real ? 0 : mm;
  e.Vr.resize(mm), e.Wr.resize(mm), e.Ur.resize(mm), e.Tr.resize(mm);
  e.Vi.resize(ni), e.Wi.resize(ni), e.Ui.resize(ni), e.Ti.resize(ni);
  for (uword j = 0; j < m; ++j)
    for (uword i = 0; i < m; ++i) {
      const uword k = i + j * m, kt = j + i * m;
      e.Vr[k] = V[k].real();
      e.Wr[k] = W[k].real();
      e.Ur[k] = W[kt].real();
      e.Tr[k] = V[kt].real();
      if (!e.real) {
        e.Vi[k] = V[k].imag();
        e.Wi[k] = W[k].imag();
        e.Ui[k] = W[kt].imag();
        e.Ti[k] = V[kt].imag();
      }
    }
  e.lambda.assign(val.begin(), val.end());
  e.inv_diff.assign(mm, cplx(0.0));
  e.abs_diff.assign(mm, 0.0);
  for (uword l = 0; l < m; ++l)
    for (uword k = 0; k < m; ++k) {
      e.abs_diff[k + l * m] = std::abs(val[k] - val[l]);
      if (val[k] != val[l]) e.inv_diff[k + l * m] = 1.0 / (val[k] - val[l]);
    }
  return true;
}

// C (+)= sign * A B for m x m column-major blocks, two rows by two columns
// at a time so that the sums stay in registers.
inline void gemm_any(const double* A, const double* B, double* C, uword m, bool add,
                     double sign) {
  uword j = 0;
  for (; j + 1 < m; j += 2) {
    const double* b0 = B + j * m;
    const double* b1 = b0 + m;
    uword i = 0;
    for (; i + 1 < m; i += 2) {
      double s00 = 0.0, s10 = 0.0, s01 = 0.0, s11 = 0.0;
      for (uword l = 0; l < m; ++l) {
        const double a0 = A[i + l * m], a1 = A[i + 1 + l * m];
        s00 += a0 * b0[l];
        s10 += a1 * b0[l];
        s01 += a0 * b1[l];
        s11 += a1 * b1[l];
      }
      double* c0 = C + i + j * m;
      double* c1 = c0 + m;
      if (add) {
        c0[0] += sign * s00, c0[1] += sign * s10, c1[0] += sign * s01,
            c1[1] += sign * s11;
      } else {
        c0[0] = sign * s00, c0[1] = sign * s10, c1[0] = sign * s01, c1[1] = sign * s11;
      }
    }
    if (i < m) {
      double s0 = 0.0, s1 = 0.0;
      for (uword l = 0; l < m; ++l) {
        s0 += A[i + l * m] * b0[l];
        s1 += A[i + l * m] * b1[l];
      }
      C[i + j * m] = (add ? C[i + j * m] : 0.0) + sign * s0;
      C[i + (j + 1) * m] = (add ? C[i + (j + 1) * m] : 0.0) + sign * s1;
    }
  }
  if (j < m)
    for (uword i = 0; i < m; ++i) {
      double s0 = 0.0;
      for (uword l = 0; l < m; ++l) s0 += A[i + l * m] * B[l + j * m];
      C[i + j * m] = (add ? C[i + j * m] : 0.0) + sign * s0;
    }
}

// The same for a size N known when compiling (0: any size): the loops of
// the small orders unroll completely.
template <int N>
inline void gemm(const double* A, const double* B, double* C, uword m, bool add = false,
                 double sign = 1.0) {
  if (N == 0) return gemm_any(A, B, C, m, add, sign);
  for (int j = 0; j < N; ++j)
    for (int i = 0; i < N; ++i) {
      double s = 0.0;
      for (int l = 0; l < N; ++l) s += A[i + l * N] * B[l + j * N];
      C[i + j * N] = (add ? C[i + j * N] : 0.0) + sign * s;
    }
}

// (exp(z) - 1) / z by its Taylor series, for |z| < 0.5: terms up to z^16,
// the remainder is below 1e-18.
inline cplx phi1(const cplx& z) {
  static const double inv_fact[] = {1.0,
                                    1.0 / 2,
                                    1.0 / 6,
                                    1.0 / 24,
                                    1.0 / 120,
                                    1.0 / 720,
                                    1.0 / 5040,
                                    1.0 / 40320,
                                    1.0 / 362880,
                                    1.0 / 3628800,
                                    1.0 / 39916800,
                                    1.0 / 479001600,
                                    1.0 / 6227020800.0,
                                    1.0 / 87178291200.0,
                                    1.0 / 1307674368000.0,
                                    1.0 / 20922789888000.0,
                                    1.0 / 355687428096000.0};
  cplx r = inv_fact[16];
  for (int n = 15; n >= 0; --n) r = r * z + inv_fact[n];
  return r;
}

// Exponentials exp(lambda_k t) of a gap, real or complex.
struct gap_exp {
  std::vector<double> r;
  std::vector<cplx> c;
  void fill(const eigen_rate& e, double t) {
    const uword m = e.m;
    if (e.real) {
      r.resize(m);
      for (uword k = 0; k < m; ++k) r[k] = std::exp(e.lambda[k].real() * t);
    } else {
      c.resize(m);
      for (uword k = 0; k < m; ++k) c[k] = std::exp(e.lambda[k] * t);
    }
  }
};

// Phi_kl(t) = int_0^t exp(lambda_k s + lambda_l (t - s)) ds, symmetric in k
// and l. Well separated eigenvalues: a divided difference of the
// exponentials; close ones: around the larger real part, with a series in an
// argument of non-positive real part (real: expm1, exact everywhere).
inline double phi_real(const eigen_rate& e, const gap_exp& x, uword k, uword l,
                       double t) {
  if (k == l) return t * x.r[k];
  const double lk = e.lambda[k].real(), ll = e.lambda[l].real(), d = lk - ll;
  if (std::fabs(d * t) >= 0.5) return (x.r[k] - x.r[l]) * e.inv_diff[k + l * e.m].real();
  const bool kb = lk >= ll;
  const double z = kb ? -d * t : d * t;
  return (kb ? x.r[k] : x.r[l]) * t * (z == 0.0 ? 1.0 : std::expm1(z) / z);
}
inline cplx phi_complex(const eigen_rate& e, const gap_exp& x, uword k, uword l,
                        double t) {
  if (k == l) return t * x.c[k];
  if (e.abs_diff[k + l * e.m] * t >= 0.5)
    return (x.c[k] - x.c[l]) * e.inv_diff[k + l * e.m];
  const cplx d = e.lambda[k] - e.lambda[l];
  const bool kb = e.lambda[k].real() >= e.lambda[l].real();
  return (kb ? x.c[k] : x.c[l]) * t * phi1(kb ? -d * t : d * t);
}

// exp(Q t) into o from the exponentials x of the gap; E holds 2 m^2 doubles
// of scratch. The one formula for the E step's slices and the M step's ratios,
// so that both see the same matrix.
template <int N>
void transition(const eigen_rate& e, const gap_exp& x, double* o, double* E) {
  const uword m = N > 0 ? uword(N) : e.m, mm = m * m;
  double *Er = E, *Ei = E + mm;
  if (e.real) {
    for (uword k = 0; k < m; ++k)
      for (uword i = 0; i < m; ++i) Er[i + k * m] = e.Vr[i + k * m] * x.r[k];
    gemm<N>(Er, e.Wr.data(), o, m);
  } else {
    // Re(V diag(x) W), split into real products.
    for (uword k = 0; k < m; ++k)
      for (uword i = 0; i < m; ++i) {
        const uword q = i + k * m;
        Er[q] = e.Vr[q] * x.c[k].real() - e.Vi[q] * x.c[k].imag();
        Ei[q] = e.Vr[q] * x.c[k].imag() + e.Vi[q] * x.c[k].real();
      }
    gemm<N>(Er, e.Wr.data(), o, m);
    gemm<N>(Ei, e.Wi.data(), o, m, true, -1.0);
  }
  // Probabilities that underflow may come out as tiny negatives.
  for (uword k = 0; k < mm; ++k)
    if (!(o[k] > 0.0)) o[k] = 0.0;
}

template <int N>
void transitions(const eigen_rate& e, const arma::vec& dt, arma::cube& out) {
  const uword m = N > 0 ? uword(N) : e.m, mm = m * m;
  std::vector<double> E(2 * mm);
  gap_exp x;
  for (uword g = 0; g < dt.n_elem; ++g) {
    double* o = out.slice_memptr(g);
    const double t = dt[g];
    if (t == 0.0) {
      for (uword k = 0; k < mm; ++k) o[k] = 0.0;
      for (uword k = 0; k < m; ++k) o[k + k * m] = 1.0;
      continue;
    }
    x.fill(e, t);
    transition<N>(e, x, o, E.data());
  }
}

bool any_positive(const double* W, uword mm) {
  for (uword k = 0; k < mm; ++k)
    if (W[k] > 0.0) return true;
  return false;
}

// Pair weights over transition probabilities (0 where a pair is impossible).
void ratio(const double* W, const double* P, double* C, uword mm) {
  for (uword k = 0; k < mm; ++k) C[k] = (W[k] > 0.0 && P[k] > 0.0) ? W[k] / P[k] : 0.0;
}

template <int N>
arma::mat integrals(const eigen_rate& e, const arma::vec& dt, const arma::cube& trans) {
  const uword m = N > 0 ? uword(N) : e.m, mm = m * m, ni = e.real ? 0 : mm;
  std::vector<double> C(mm), P(mm), E(2 * mm), tr(mm), ti(ni), Xr(mm), Xi(ni),
      accr(mm, 0.0), acci(ni, 0.0);
  gap_exp x;
  for (uword g = 0; g < dt.n_elem; ++g) {
    const double t = dt[g];
    const double* W = trans.slice_memptr(g);
    if (!(t > 0.0) || !any_positive(W, mm)) continue;
    x.fill(e, t);
    transition<N>(e, x, P.data(), E.data());
    ratio(W, P.data(), C.data(), mm);
    // X = T C U, then acc += X o Phi(t).
    gemm<N>(e.Tr.data(), C.data(), tr.data(), m);
    gemm<N>(tr.data(), e.Ur.data(), Xr.data(), m);
    if (e.real) {
      for (uword l = 0; l < m; ++l)
        for (uword k = l; k < m; ++k) {
          const double phi = phi_real(e, x, k, l, t);
          accr[k + l * m] += Xr[k + l * m] * phi;
          if (k != l) accr[l + k * m] += Xr[l + k * m] * phi;
        }
      continue;
    }
    gemm<N>(e.Ti.data(), C.data(), ti.data(), m);
    gemm<N>(ti.data(), e.Ui.data(), Xr.data(), m, true, -1.0);
    gemm<N>(tr.data(), e.Ui.data(), Xi.data(), m);
    gemm<N>(ti.data(), e.Ur.data(), Xi.data(), m, true);
    for (uword l = 0; l < m; ++l)
      for (uword k = l; k < m; ++k) {
        const cplx phi = phi_complex(e, x, k, l, t);
        const uword a = k + l * m, b = l + k * m;
        accr[a] += Xr[a] * phi.real() - Xi[a] * phi.imag();
        acci[a] += Xr[a] * phi.imag() + Xi[a] * phi.real();
        if (k != l) {
          accr[b] += Xr[b] * phi.real() - Xi[b] * phi.imag();
          acci[b] += Xr[b] * phi.imag() + Xi[b] * phi.real();
        }
      }
  }
  // J = Re(U acc U^-1).
  arma::mat J(m, m);
  gemm<N>(e.Ur.data(), accr.data(), tr.data(), m);
  gemm<N>(tr.data(), e.Tr.data(), J.memptr(), m);
  if (!e.real) {
    // With Y = U acc: J = Re(Y) Tr - Im(Y) Ti, Re(Y) = Ur accr - Ui acci
    // (its first term is in J already), Im(Y) = Ur acci + Ui accr.
    gemm<N>(e.Ui.data(), acci.data(), tr.data(), m, false, -1.0);
    gemm<N>(tr.data(), e.Tr.data(), J.memptr(), m, true);
    gemm<N>(e.Ur.data(), acci.data(), ti.data(), m);
    gemm<N>(e.Ui.data(), accr.data(), ti.data(), m, true);
    gemm<N>(ti.data(), e.Ti.data(), J.memptr(), m, true, -1.0);
  }
  return J;
}

// One exponential of the 2m x 2m block matrix per gap.
arma::mat integrals_blocked(const arma::mat& Q, const arma::vec& dt,
                            const arma::cube& trans) {
  const uword m = Q.n_rows, mm = m * m;
  arma::mat J(m, m, arma::fill::zeros), B(2 * m, 2 * m, arma::fill::zeros), C(m, m);
  B.submat(0, 0, m - 1, m - 1) = Q.t();
  B.submat(m, m, 2 * m - 1, 2 * m - 1) = Q.t();
  for (uword g = 0; g < dt.n_elem; ++g) {
    const double t = dt[g];
    const double* W = trans.slice_memptr(g);
    if (!(t > 0.0) || !any_positive(W, mm)) continue;
    const arma::mat P = matrixexp(Q, t);
    ratio(W, P.memptr(), C.memptr(), mm);
    B.submat(0, m, m - 1, 2 * m - 1) = C;
    J += matrixexp(B, t).submat(0, m, m - 1, 2 * m - 1);
  }
  return J;
}

void check_rate_and_gaps(const arma::mat& Q, const arma::vec& dt) {
  if (!Q.is_square() || Q.n_rows == 0 || !Q.is_finite()) err::user(err::ct_rate);
  for (uword g = 0; g < dt.n_elem; ++g)
    if (!(dt[g] >= 0.0 && std::isfinite(dt[g]))) err::user(err::ct_gaps);
}

}  // namespace

Rcpp::NumericVector ct_transitions(arma::mat Q, arma::vec dt) {
  check_rate_and_gaps(Q, dt);
  const uword m = Q.n_rows;
  // Written straight into the R array.
  Rcpp::NumericVector res(r_alloc(REALSXP, R_xlen_t(std::size_t(m) * m * dt.n_elem)));
  res.attr("dim") = Rcpp::IntegerVector::create(int(m), int(m), int(dt.n_elem));
  arma::cube out(res.begin(), m, m, dt.n_elem, false, true);
  eigen_rate e;
  if (decompose(Q, e)) {
    switch (m) {
      case 2:
        transitions<2>(e, dt, out);
        break;
      case 3:
        transitions<3>(e, dt, out);
        break;
      case 4:
        transitions<4>(e, dt, out);
        break;
      default:
        transitions<0>(e, dt, out);
    }
  } else {
    for (uword g = 0; g < dt.n_elem; ++g) out.slice(g) = matrixexp(Q, dt[g]);
  }
  return res;
}

arma::mat ct_integrals(const arma::mat& Q, const arma::vec& dt, const arma::cube& trans) {
  const uword m = Q.n_rows;
  eigen_rate e;
  arma::mat J;
  if (!decompose(Q, e)) {
    J = integrals_blocked(Q, dt, trans);
  } else {
    switch (m) {
      case 2:
        J = integrals<2>(e, dt, trans);
        break;
      case 3:
        J = integrals<3>(e, dt, trans);
        break;
      case 4:
        J = integrals<4>(e, dt, trans);
        break;
      default:
        J = integrals<0>(e, dt, trans);
    }
  }
  return J;
}

Rcpp::List ct_counts(arma::mat Q, arma::vec dt, arma::cube trans) {
  check_rate_and_gaps(Q, dt);
  const uword m = Q.n_rows;
  if (trans.n_rows != m || trans.n_cols != m || trans.n_slices != dt.n_elem)
    err::user(err::ct_slices);
  const arma::mat J = ct_integrals(Q, dt, trans);
  // Expected times and counts are non-negative; rounding may say otherwise.
  arma::vec R(m);
  arma::mat N(m, m, arma::fill::zeros);
  for (uword i = 0; i < m; ++i) {
    R[i] = J.at(i, i) > 0.0 ? J.at(i, i) : 0.0;
    for (uword j = 0; j < m; ++j) {
      if (j == i) continue;
      const double n = Q.at(i, j) * J.at(i, j);
      N.at(i, j) = n > 0.0 ? n : 0.0;
    }
  }
  return Rcpp::List::create(Rcpp::Named("time") = Rcpp::NumericVector(R.begin(), R.end()),
                            Rcpp::Named("jumps") = N);
}

}  // namespace quorval
