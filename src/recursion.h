// The scaled forward recursion and the forward-backward recursion over stacked
// series, written once for the discrete- and continuous-time kernels. A step
// source hands out the transition matrix of the step into a row: `gamma`
// itself, a power of it for a time gap, or the exponential of a rate matrix.
//
// A step source has one member, `const arma::mat& at(std::size_t u)`, the
// matrix of the step from row u - 1 into row u (same series). It raises its
// own failures (times entries, power, exponential) and is asked once per step
// of the forward pass, in row order, and again by the backward pass, where it
// has seen every step before and cannot fail.
#ifndef QUORVAL_RECURSION_H
#define QUORVAL_RECURSION_H

#include "quorval.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <map>
#include <vector>

namespace quorval {
namespace recursion {

typedef arma::uword uword;

// Matrices keyed by a whole-number gap, each formed once per call. Small
// non-negative keys are found through a table so that a step costs no search.
class gap_cache {
 public:
  const arma::mat* find(int key) const {
    if (key >= 0 && key < n_direct) return direct_[key];
    const auto it = store_.find(key);
    return it == store_.end() ? nullptr : &it->second;
  }
  // The entry of the largest key below `key`, or null (key set to 0).
  const arma::mat* below(int& key) const {
    auto it = store_.lower_bound(key);
    if (it == store_.begin()) return nullptr;
    --it;
    key = it->first;
    return &it->second;
  }
  // std::map never moves its elements, so references handed out stay valid.
  const arma::mat& insert(int key, arma::mat&& value) {
    const arma::mat& kept = store_.emplace(key, std::move(value)).first->second;
    if (key >= 0 && key < n_direct) direct_[key] = &kept;
    return kept;
  }

 private:
  static const int n_direct = 256;
  std::map<int, arma::mat> store_;
  const arma::mat* direct_[n_direct] = {};
};

// x[j] = x[j] / s for j < n. Two lanes at a time where the compiler offers
// vector types: each lane is the same IEEE division, so the quotients are
// those of the scalar loop, at twice its throughput.
inline void divide_by(double* x, std::size_t n, double s) {
  std::size_t j = 0;
#if defined(__GNUC__)
  typedef double pair_t __attribute__((vector_size(16)));
  const pair_t sv = {s, s};
  for (; j + 2 <= n; j += 2) {
    pair_t v;
    std::memcpy(&v, x + j, sizeof v);
    v = v / sv;
    std::memcpy(x + j, &v, sizeof v);
  }
#endif
  for (; j < n; ++j) x[j] = x[j] / s;
}

// A row of a column-major matrix: element j at p[j * stride]. Offsets are
// formed in size_t: arma::uword is 32 bits here, and a row index times the
// row count of a large result does not fit in it.
struct row_ref {
  double* p;
  std::size_t stride;
  double& operator[](std::size_t j) const { return p[j * stride]; }
};
struct crow_ref {
  const double* p;
  std::size_t stride;
  double operator[](std::size_t j) const { return p[j * stride]; }
};

// A contiguous buffer seen as a row.
struct buf_ref {
  double* p;
  double& operator[](std::size_t j) const { return p[j]; }
};

// out = x % y / s with s = x . y summed in index order, formed in buf; `out`
// and `x` may be buf itself. Returns s.
template <typename X, typename Y, typename Out>
inline double scaled_product(X x, Y y, Out out, double* buf, uword m) {
  double s = 0.0;
  for (uword j = 0; j < m; ++j) {
    buf[j] = x[j] * y[j];
    s += buf[j];
  }
  divide_by(buf, m, s);
  for (uword j = 0; j < m; ++j) out[j] = buf[j];
  return s;
}

// First row of a series: out = delta % p / c with c = delta . p. Returns c.
template <typename Out>
inline double forward_first(const double* delta, crow_ref p, Out out, double* buf,
                            uword m) {
  return scaled_product(delta, p, out, buf, m);
}

// Later row: v = prev' G, out = v % p / c with c = v . p. Returns c. `out`
// may be v itself but not `prev`; G is m x m, column-major.
template <typename In, typename Out>
inline double forward_next(In prev, const double* G, crow_ref p, Out out, double* v,
                           uword m) {
  for (uword j = 0; j < m; ++j) {
    const double* g = G + j * m;
    double s = 0.0;
    for (uword i = 0; i < m; ++i) s += prev[i] * g[i];
    v[j] = s;
  }
  return scaled_product(v, p, out, v, m);
}

// Checks of a later forward step, in the order the matrix operations meet
// them: the product with G, the row of nodeprob, the shape of the product.
// `column` selects how the elementwise shapes are written (hmmllk's forward
// vector is a column, forwardbackward's rows are rows).
inline void check_step(const arma::mat& G, uword m, std::int64_t u, uword nrow,
                       bool column) {
  if (G.n_rows != m)
    err::logic(err::dims("matrix multiplication", 1, m, G.n_rows, G.n_cols));
  if (u >= std::int64_t(nrow)) err::logic(err::row_oob);
  if (G.n_cols != m) {
    if (column) err::logic(err::dims("element-wise multiplication", G.n_cols, 1, m, 1));
    err::logic(err::dims("element-wise multiplication", 1, G.n_cols, 1, m));
  }
}

// Log-likelihood of stacked series by the scaled forward recursion, keeping
// only the current forward vector. Series lengths are used as given: the
// step loop compares in doubles, the next start is truncated.
template <typename Steps>
double loglik(const arma::vec& delta, const arma::mat& nodeprob, const arma::vec& ntimes,
              Steps& steps) {
  const uword m = nodeprob.n_cols, nrow = nodeprob.n_rows;
  const uword K = ntimes.n_elem;
  if (K < 1) return 0.0;
  // The first series' first row check, made before the scratch is sized by m:
  // a nodeprob of no rows may still have 2^31 - 1 columns.
  if (nrow == 0) err::logic(err::row_oob);
  std::vector<double> work(2 * std::size_t(m));
  double* phi = work.data();
  double* v = phi + m;
  double total = 0.0;
  int start = 0;
  for (uword k = 0; k < K; ++k) {
    const double n = ntimes[k];
    const std::int64_t s = start;
    if (s < 0 || s >= std::int64_t(nrow)) err::logic(err::row_oob);
    if (delta.n_elem != m)
      err::logic(err::dims("element-wise multiplication", delta.n_elem, 1, m, 1));
    double l = std::log(forward_first(
        delta.memptr(), crow_ref{nodeprob.memptr() + s, nrow}, buf_ref{phi}, v, m));
    if (n > 1) {
      for (std::int64_t u = s + 1;; ++u) {
        const arma::mat& G = steps.at(std::size_t(u));
        check_step(G, m, u, nrow, true);
        const double c =
            forward_next(buf_ref{phi}, G.memptr(), crow_ref{nodeprob.memptr() + u, nrow},
                         buf_ref{v}, v, m);
        std::swap(phi, v);
        l += std::log(c);
        if (!(double(u - s + 1) < n)) break;
      }
    }
    total += l;
    start = trunc_int(double(start) + n);
  }
  return total;
}

// Argument checks of the forward-backward kernels, before anything is
// allocated or computed: every series length a whole number of at least 1,
// and the series covering at least T rows.
inline void check_layout(long T, const arma::vec& ntimes) {
  if (T < 1) err::logic(err::size_too_large);
  if (ntimes.n_elem < 1) err::user(err::ntimes_empty);
  double total = 0.0;
  for (uword k = 0; k < ntimes.n_elem; ++k) {
    const double n = ntimes[k];
    if (!(std::isfinite(n) && n >= 1.0 && n == std::floor(n)))
      err::user(err::ntimes_whole);
    total += n;
  }
  if (double(T) > total) err::user(err::T_exceeds_ntimes);
}

// A new double matrix owned by R. R's own allocation failure is carried
// through the C++ frames as an exception and resumed as R's error.
inline SEXP r_matrix(std::int64_t nrow, std::int64_t ncol) {
  return Rcpp::unwindProtect(
      [&] { return Rf_allocMatrix(REALSXP, int(nrow), int(ncol)); });
}

// Column sums, each formed from row 0 down into an accumulator starting at 0.
// Four columns are summed side by side so that their additions overlap; each
// column's own sequence of additions is unchanged.
inline void column_sums(const double* A, std::size_t nrow, std::size_t ncol,
                        double* out) {
  for (std::size_t j = 0; j < ncol; j += 4) {
    const std::size_t w = std::min<std::size_t>(4, ncol - j);
    const double* c0 = A + j * nrow;
    double s[4] = {0.0, 0.0, 0.0, 0.0};
    if (w == 4) {
      const double *c1 = c0 + nrow, *c2 = c1 + nrow, *c3 = c2 + nrow;
      for (std::size_t i = 0; i < nrow; ++i) {
        s[0] += c0[i];
        s[1] += c1[i];
        s[2] += c2[i];
        s[3] += c3[i];
      }
    } else {
      for (std::size_t k = 0; k < w; ++k)
        for (std::size_t i = 0; i < nrow; ++i) s[k] += c0[k * nrow + i];
    }
    for (std::size_t k = 0; k < w; ++k) out[j + k] = s[k];
  }
}

// Rows of a column-major matrix formed one at a time in decreasing row order.
// They are gathered in a small row-major block and written out column by
// column, so each column of the result is written in runs rather than one
// element per row. The block is allocated with the first row asked for.
class row_block {
 public:
  row_block(double* dst, std::size_t ld, std::size_t width)
      : dst_(dst),
        ld_(ld),
        width_(width),
        rows_(width == 0 ? 1 : std::max<std::size_t>(1, 2048 / width)) {}

  // The buffer for row t; rows must come in decreasing order.
  double* row(std::int64_t t) {
    if (buf_.size() < rows_ * width_) buf_.resize(rows_ * width_);
    if (count_ == rows_ || (count_ > 0 && t != top_ - std::int64_t(count_))) flush();
    if (count_ == 0) top_ = t;
    return buf_.data() + (count_++) * width_;
  }

  void flush() {
    for (std::size_t c = 0; c < width_; ++c) {
      double* col = dst_ + c * ld_ + top_;
      const double* src = buf_.data() + c;
      for (std::size_t r = 0; r < count_; ++r) *(col - r) = src[r * width_];
    }
    count_ = 0;
  }

 private:
  double* dst_;
  std::size_t ld_, width_, rows_;
  std::vector<double> buf_;
  std::size_t count_ = 0;
  std::int64_t top_ = 0;
};

// The scaled forward-backward recursion. The forward vectors are kept in the
// memory of "Gamma"; the backward sweep forms the pair probabilities of a row
// while its forward vector is still there, then overwrites it with the
// smoothed probabilities, so only one backward row needs keeping.
template <typename Steps>
Rcpp::List forward_backward(const arma::vec& delta, const arma::mat& nodeprob, long T,
                            const arma::vec& ntimes, Steps& steps) {
  check_layout(T, ntimes);
  const uword m = nodeprob.n_cols, nrow = nodeprob.n_rows;
  const uword K = ntimes.n_elem;
  const std::size_t mm = std::size_t(m) * std::size_t(m);
  // R matrices have int dimensions and at most R_XLEN_T_MAX elements.
  if (T > INT_MAX || m > uword(INT_MAX) || mm > std::size_t(INT_MAX) ||
      double(T) * double(m) > double(R_XLEN_T_MAX) ||
      double(T - 1) * double(mm) > double(R_XLEN_T_MAX))
    err::logic(err::size_too_large);

  Rcpp::NumericMatrix Gamma_r(r_matrix(T, std::int64_t(m)));
  Rcpp::NumericMatrix xi_r(r_matrix(T - 1, std::int64_t(mm)));
  const std::size_t ts = std::size_t(T), xs = std::size_t(T - 1);
  double* gam = Gamma_r.begin();
  double* xi = xi_r.begin();
  arma::vec scale(ts);
  std::vector<double> work(4 * m);
  double* v = work.data();
  double* b1 = v + m;   // backward row t + 1
  double* b0 = b1 + m;  // backward row t
  double* w = b0 + m;
  row_block pairs(xi, xs, mm);
  const double* p0 = nodeprob.memptr();
  const double md = double(m);

  int start = 0;
  for (uword k = 0; k < K; ++k) {
    const double n = ntimes[k];
    const std::int64_t s = start;
    if (s < 0 || s >= std::int64_t(nrow)) err::logic(err::row_oob);
    if (delta.n_elem != m)
      err::logic(err::dims("element-wise multiplication", 1, delta.n_elem, 1, m));
    if (s >= T) err::logic(err::row_oob);
    scale[s] =
        forward_first(delta.memptr(), crow_ref{p0 + s, nrow}, row_ref{gam + s, ts}, v, m);
    std::int64_t u = s + 1;
    for (; double(u - s) < n; ++u) {
      const arma::mat& G = steps.at(std::size_t(u));
      check_step(G, m, u, nrow, false);
      if (u >= T) err::logic(err::row_oob);
      scale[u] = forward_next(crow_ref{gam + u - 1, ts}, G.memptr(),
                              crow_ref{p0 + u, nrow}, row_ref{gam + u, ts}, v, m);
    }
    // n is whole, so the last row is the last one the forward loop reached.
    const std::int64_t L = u - 1;

    // Last row: beta = 1 / (c_L m), then Gamma row L.
    for (uword j = 0; j < m; ++j) b1[j] = 1.0 / (scale[L] * md);
    {
      row_ref g{gam + L, ts};
      scaled_product(g, b1, g, w, m);
    }

    // The row of xi at the end of a series belongs to no pair.
    if (L + 1 < T) {
      double* xr = pairs.row(L);
      for (std::size_t c = 0; c < mm; ++c) xr[c] = 0.0;
    }
    for (std::int64_t t = L - 1; t >= s; --t) {
      const arma::mat& G = steps.at(std::size_t(t + 1));
      const double* g = G.memptr();
      const crow_ref p{p0 + t + 1, nrow};
      row_ref a{gam + t, ts};  // still the forward vector of row t
      for (uword j = 0; j < m; ++j) w[j] = b1[j] * p[j];

      // Pairs (t, t + 1): X(i, j) = G(i, j) (alpha_i w_j), summed i-major.
      double* X = pairs.row(t);
      double S = 0.0;
      for (uword i = 0; i < m; ++i) {
        const double ai = a[i];
        for (uword j = 0; j < m; ++j) {
          const double x = g[i + j * m] * (ai * w[j]);
          X[i + j * m] = x;
          S += x;
        }
      }
      divide_by(X, mm, S);

      // Backward row t, divided by the constant of row t itself.
      for (uword i = 0; i < m; ++i) {
        double acc = 0.0;
        for (uword j = 0; j < m; ++j) acc += g[i + j * m] * w[j];
        b0[i] = acc / scale[t];
      }
      scaled_product(a, b0, a, v, m);
      std::swap(b0, b1);
    }
    start = trunc_int(double(start) + n);
  }

  pairs.flush();

  arma::vec colsumgamma(m);
  column_sums(gam, ts, m, colsumgamma.memptr());
  arma::mat colsumxi(m, m);
  column_sums(xi, xs, mm, colsumxi.memptr());
  const double ll = arma::accu(arma::log(scale));
  return Rcpp::List::create(Rcpp::Named("colsumgamma") = colsumgamma,
                            Rcpp::Named("colsumxi") = colsumxi,
                            Rcpp::Named("Gamma") = Gamma_r, Rcpp::Named("xi") = xi_r,
                            Rcpp::Named("loglik") = ll);
}

}  // namespace recursion
}  // namespace quorval

#endif
