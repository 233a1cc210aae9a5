// The E step of EM fitting over stacked series, in one pass per series.
//
// Series are grouped into jobs of at most `job_rows` rows (a longer series
// is a job of its own). Within a job the log densities of every row are
// formed and shifted by the row's largest, so that an outlier cannot underflow
// under every state; the scaled forward pass keeps its vectors for the job's
// rows only; the backward pass turns them into posterior weights as it goes
// and adds the chain's pair statistics; the emission statistics follow from
// the weights. Working memory is that of the longest job, per thread.
//
// Every sum is formed over fixed blocks of rows (units) and the blocks are
// added in row order, so the result is the same for any number of threads.
#include "engine.h"
#include "family_uni.h"
#include "recursion.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <limits>
#include <memory>
#include <thread>
#include <type_traits>

#ifdef _OPENMP
#include <omp.h>
#endif

namespace quorval {
namespace engine {

SEXP find_elem(SEXP L, const char* name) {
  if (TYPEOF(L) == VECSXP) {
    SEXP nm = Rf_getAttrib(L, R_NamesSymbol);
    if (TYPEOF(nm) == STRSXP)
      for (R_xlen_t i = 0; i < Rf_xlength(L) && i < Rf_xlength(nm); ++i)
        if (std::strcmp(CHAR(STRING_ELT(nm, i)), name) == 0) return VECTOR_ELT(L, i);
  }
  return nullptr;
}

SEXP list_elem(SEXP L, const char* name) {
  SEXP x = find_elem(L, name);
  if (!x) bad_list(name, "an element of the model list");
  return x;
}

const double* real_elem(SEXP L, const char* name, idx& n) {
  SEXP x = list_elem(L, name);
  if (TYPEOF(x) != REALSXP) bad_list(name, "a double vector");
  n = idx(Rf_xlength(x));
  return REAL_RO(quorval::readable(x));
}

const int* int_elem(SEXP L, const char* name, idx& n) {
  SEXP x = list_elem(L, name);
  if (TYPEOF(x) != INTSXP) bad_list(name, "an integer vector");
  n = idx(Rf_xlength(x));
  return INTEGER_RO(quorval::readable(x));
}

bool flag_elem(SEXP L, const char* name) {
  SEXP x = list_elem(L, name);
  if (TYPEOF(x) != LGLSXP || Rf_xlength(x) != 1 || LOGICAL(x)[0] == NA_LOGICAL)
    bad_list(name, "TRUE or FALSE");
  return LOGICAL(x)[0] == TRUE;
}

std::string string_elem(SEXP L, const char* name) {
  SEXP x = list_elem(L, name);
  if (TYPEOF(x) != STRSXP || Rf_xlength(x) != 1 || STRING_ELT(x, 0) == NA_STRING)
    bad_list(name, "a string");
  return CHAR(STRING_ELT(x, 0));
}

std::vector<idx> dims_of(SEXP x, int n, const char* name) {
  if (TYPEOF(x) != REALSXP) bad_list(name, "a double array");
  SEXP dim = Rf_getAttrib(x, R_DimSymbol);
  if (TYPEOF(dim) != INTSXP || Rf_length(dim) != n)
    bad_list(name, n == 3 ? "a 3-dimensional array" : "a matrix");
  std::vector<idx> out(n);
  for (int i = 0; i < n; ++i) out[i] = idx(INTEGER(dim)[i]);
  quorval::readable(x);
  return out;
}

void bad_list(const char* name, const char* what) {
  char buf[512];
  std::snprintf(buf, sizeof buf, err::engine_arg, name, what);
  err::user(buf);
}

void not_pd(idx state) {
  char buf[256];
  std::snprintf(buf, sizeof buf, err::engine_not_pd, int(state + 1));
  err::user(buf);
}

family* make_family(const data_view& data, SEXP model) {
  static const struct {
    const char* type;
    family_maker make;
  } makers[] = {
#define QUORVAL_FAMILY_ENTRY(type) {#type, make_##type},
      QUORVAL_FAMILY_TYPES(QUORVAL_FAMILY_ENTRY)
#undef QUORVAL_FAMILY_ENTRY
  };
  // A univariate family's list names its family instead of a type.
  const std::string type = find_elem(model, "type")     ? string_elem(model, "type")
                           : find_elem(model, "family") ? "univariate"
                                                        : "mvn";
  for (const auto& k : makers)
    if (type == k.type) return k.make(data, model);
  bad_list("type", "the name of an emission family");
}

namespace {

#if defined(__GNUC__)
#define QV_UNROLL _Pragma("GCC unroll 8")
#else
#define QV_UNROLL
#endif

constexpr idx unit_rows = 4096;
// Short series are grouped up to this many rows: enough work per job to hide
// its bookkeeping, and enough jobs that threads on unequal cores finish
// together.
constexpr idx job_rows = 1024;

struct job {
  idx r0, r1;  // rows
  idx k0, k1;  // series
  idx u0;      // first unit
  double loglik = 0.0;
  idx bad = 0;  // 1-based first impossible row, 0 if none
  std::vector<double> init;
  chain_acc trans;
};

// Scratch that is written before it is read: no zero fill.
class buffer {
 public:
  void reserve(idx n) {
    if (n > n_) {
      p_.reset(new double[n]);
      n_ = n;
    }
  }
  double* data() const { return p_.get(); }

 private:
  std::unique_ptr<double[]> p_;
  idx n_ = 0;
};

// The vectors written at every row (beta, w, v) are small: a cache line of
// padding on each side keeps another thread's memory off their lines.
constexpr idx pad = 8;

struct workspace {
  buffer b, alpha, scale;  // scale: 1 / c_t, what the backward pass multiplies by
  std::vector<double> beta, w, v, scratch;
  std::vector<int> slot_of;
};

// The threads' workspaces kept from one E step of a fit to the next: a long
// series' forward vectors are large, and fresh pages for them on every
// step cost a third of a step of a semi-Markov chain with long dwells.
struct workspace_cache {
  std::vector<workspace> ws;
  chain_keep chain;  // the chain's own, kept between passes
};

void free_cache(SEXP ptr) {
  delete static_cast<workspace_cache*>(R_ExternalPtrAddr(ptr));
  R_ClearExternalPtr(ptr);
}

int thread_id() {
#ifdef _OPENMP
  return omp_get_thread_num();
#else
  return 0;
#endif
}

class pass {
 public:
  pass(const family& fam, const chain& ch, const std::vector<idx>& len, double* post,
       workspace_cache* cache = nullptr)
      : fam_(fam),
        ch_(ch),
        m_(fam.nstate()),
        M_(ch.M),
        post_(post),
        len_(len),
        ws_(cache ? cache->ws : own_) {
    idx r = 0, k = 0, u = 0;
    const idx K = len.size();
    while (k < K) {
      job j;
      j.r0 = r;
      j.k0 = k;
      j.u0 = u;
      idx rows = len[k++];
      if (rows <= job_rows)
        while (k < K && rows + len[k] <= job_rows) rows += len[k++];
      j.r1 = r + rows;
      j.k1 = k;
      r += rows;
      u += (rows + unit_rows - 1) / unit_rows;
      jobs_.push_back(std::move(j));
    }
    nunit_ = u;
    T_ = r;
    start_.resize(K);
    for (idx s = 0, a = 0; s < K; ++s) {
      start_[s] = a;
      a += len[s];
    }
    max_rows_ = 0;
    for (const job& j : jobs_) max_rows_ = std::max(max_rows_, j.r1 - j.r0);
    units_.assign(nunit_ * fam_.stat_size(), 0.0);
    unit_shift_.assign(nunit_, 0.0);
  }

  void run(int threads, bool stats) {
    stats_ = stats;
    const int nt = std::max(1, threads);
    ws_.resize(nt);
    for (workspace& w : ws_) size(w, false);
    std::vector<idx> small, large;
    for (idx i = 0; i < jobs_.size(); ++i)
      (jobs_[i].r1 - jobs_[i].r0 > unit_rows ? large : small).push_back(i);
    // Long series one at a time, their rows spread over the threads; or, when
    // there are enough of them, whole series per thread.
    if (nt > 1 && large.size() >= idx(nt)) {
      for (workspace& w : ws_) size(w, true);
      run_parallel(large, nt, 1);
    } else if (!large.empty()) {
      size(ws_[0], true);
      for (idx i : large) {
        run_job(jobs_[i], ws_[0], nt);
        quorval::check_interrupt();
      }
    }
    run_parallel(small, nt, 256);
  }

  // Sums over jobs and units, in order.
  double loglik(idx& bad) const {
    double ll = 0.0;
    bad = 0;
    for (const job& j : jobs_) {
      if (j.bad && !bad) bad = j.bad;
      ll += j.loglik;
    }
    for (idx u = 0; u < nunit_; ++u) ll += unit_shift_[u];
    if (bad) ll = -std::numeric_limits<double>::infinity();
    return ll;
  }
  std::vector<double> init() const {
    std::vector<double> out(M_, 0.0);
    for (const job& j : jobs_)
      for (idx r = 0; r < M_; ++r) out[r] += j.init[r];
    return out;
  }
  chain_acc trans() const {
    chain_acc total;
    ch_.init_acc(total);
    std::vector<int> slot_of(ch_.nclass(), -1);
    for (const job& j : jobs_) {
      for (idx i = 0; i < j.trans.fixed.size(); ++i) total.fixed[i] += j.trans.fixed[i];
      const idx MM = M_ * M_;
      for (idx s = 0; s < j.trans.cls.size(); ++s) {
        const int g = j.trans.cls[s];
        int& t = slot_of[g];
        if (t < 0) {
          t = int(total.cls.size());
          total.cls.push_back(g);
          total.slots.resize(total.slots.size() + MM, 0.0);
        }
        double* dst = total.slots.data() + idx(t) * MM;
        const double* src = j.trans.slots.data() + s * MM;
        for (idx e = 0; e < MM; ++e) dst[e] += src[e];
      }
    }
    return total;
  }
  std::vector<double> stats() const {
    const idx S = fam_.stat_size();
    std::vector<double> out(S, 0.0);
    for (idx u = 0; u < nunit_; ++u)
      for (idx e = 0; e < S; ++e) out[e] += units_[u * S + e];
    return out;
  }

 private:
  void size(workspace& w, bool large) {
    const idx rows = large ? max_rows_ : std::min(max_rows_, unit_rows);
    w.b.reserve(rows * m_);
    w.alpha.reserve(rows * M_);
    w.scale.reserve(rows);
    w.beta.resize(M_ + 2 * pad);
    w.w.resize(M_ + 2 * pad);
    w.v.resize(M_ + 2 * pad);
    w.scratch.resize(fam_.scratch_size());
    w.slot_of.assign(ch_.nclass(), -1);
  }

  // Jobs in waves, so that an interrupt is seen between waves; each job
  // writes only its own slots.
  void run_parallel(const std::vector<idx>& which, int nt, idx wave) {
    const idx n = which.size();
    for (idx w0 = 0; w0 < n; w0 += wave * idx(nt)) {
      const idx w1 = std::min(n, w0 + wave * idx(nt));
#ifdef _OPENMP
#pragma omp parallel for num_threads(nt) schedule(dynamic, 1)
#endif
      for (long i = long(w0); i < long(w1); ++i)
        run_job(jobs_[which[idx(i)]], ws_[thread_id()], 1);
      quorval::check_interrupt();
    }
  }

  // unit(u, scratch) for every unit of the job's rows: over the threads for
  // a long series run on its own, in turn otherwise.
  template <typename F>
  void for_units(const job& j, workspace& w, int nt, F& unit) {
    const idx nu = (j.r1 - j.r0 + unit_rows - 1) / unit_rows;
    if (nt > 1 && nu > 1) {
#ifdef _OPENMP
#pragma omp parallel for num_threads(nt) schedule(static)
#endif
      for (long u = 0; u < long(nu); ++u) unit(idx(u), ws_[thread_id()].scratch.data());
    } else {
      for (idx u = 0; u < nu; ++u) unit(u, w.scratch.data());
    }
  }

  // Log densities of the job's rows, shifted by each row's largest; the shifts
  // are summed per unit.
  void densities(const job& j, workspace& w, int nt) {
    auto unit = [&](idx u, double* scratch) {
      const idx a = j.r0 + u * unit_rows, e = std::min(j.r1, a + unit_rows);
      double* b = w.b.data() + (a - j.r0) * m_;
      double shift = 0.0;
      if (fam_.shifted(a, e, b, shift)) {
        unit_shift_[j.u0 + u] = shift;
        return;
      }
      fam_.logdens(a, e, b, scratch);
      for (idx t = 0; t < e - a; ++t) {
        double* row = b + t * m_;
        double mx = row[0];
        for (idx s = 1; s < m_; ++s) mx = std::max(mx, row[s]);
        if (!std::isfinite(mx)) mx = 0.0;
        for (idx s = 0; s < m_; ++s) row[s] = std::exp(row[s] - mx);
        shift += mx;
      }
      unit_shift_[j.u0 + u] = shift;
    };
    for_units(j, w, nt, unit);
  }

  void emission_stats(const job& j, workspace& w, int nt) {
    const idx S = fam_.stat_size();
    auto unit = [&](idx u, double* scratch) {
      const idx a = j.r0 + u * unit_rows, e = std::min(j.r1, a + unit_rows);
      fam_.accumulate(a, e, w.b.data() + (a - j.r0) * m_, units_.data() + (j.u0 + u) * S,
                      scratch);
    };
    for_units(j, w, nt, unit);
  }

  // The sum of the logs of the scales, as the log of their running product,
  // taken when the product nears the ends of the double range: one log per
  // few hundred rows instead of one per row.
  struct log_sum {
    double sum = 0.0, prod = 1.0;
    void add(double c) {
      if (c < 1e-120 || c > 1e120) {
        sum += std::log(c);
        return;
      }
      prod *= c;
      if (prod < 1e-180 || prod > 1e180) {
        sum += std::log(prod);
        prod = 1.0;
      }
    }
    double value() const { return sum + std::log(prod); }
  };

  void run_job(job& j, workspace& w, int nt) {
    densities(j, w, nt);
    // A chain with one step matrix and as many states as the family runs
    // its steps here, with the state count known to the compiler: at a few
    // states a row is a few dozen operations, which calls per row and loops
    // of unknown length would outweigh. The pairs are summed in X, in the
    // order pairs() would add them.
    const bool small = M_ == m_ && M_ >= 2 && M_ <= max_fixed;
    const double* P = small ? ch_.fixed_step() : nullptr;
    double X[max_fixed * max_fixed] = {};
    bool paired = false;
    // Or one matrix per row, kept by the chain, whose pairs it only notes;
    // for one series, formed and summed by chunks beside the passes.
    stored st;
    const bool kept = small && !P && ch_.stored_steps(st.steps, st.notes, st.noted);
    chunks ck;
    const idx len = kept && j.k1 - j.k0 == 1 ? ch_.chunk_rows() : 0;
    if (len == 0) ch_.prepare(j.r0, j.r1, nt);
    j.init.assign(M_, 0.0);
    ch_.init_acc(j.trans);
    j.trans.slot_of = &w.slot_of;
    j.loglik = 0.0;
    j.bad = 0;
    log_sum ll;
    if (len > 0) {
      ck.start(ch_, j.r0, j.r1, len, nt, j.trans.fixed.size());
      st.chunked = &ck;
    }
    auto fixed = [&](auto Nc, idx s, idx n) {
      constexpr idx N = decltype(Nc)::value;
      return kept ? fixed_series<N, true>(j, w, s, n, P, X, ll, st)
                  : fixed_series<N>(j, w, s, n, P, X, ll, st);
    };
    auto all = [&]() {
      for (idx k = j.k0; k < j.k1; ++k) {
        const idx s = start_[k] - j.r0, n = len_[k];
        bool ok;
        switch (P || kept ? M_ : 0) {
          case 2:
            ok = fixed(std::integral_constant<idx, 2>(), s, n);
            break;
          case 3:
            ok = fixed(std::integral_constant<idx, 3>(), s, n);
            break;
          case 4:
            ok = fixed(std::integral_constant<idx, 4>(), s, n);
            break;
          case 5:
            ok = fixed(std::integral_constant<idx, 5>(), s, n);
            break;
          case 6:
            ok = fixed(std::integral_constant<idx, 6>(), s, n);
            break;
          default:
            ok = series(j, w, s, n, ll);
        }
        if (!ok) break;
        paired = paired || (P && n > 1);
      }
    };
    if (len > 0) {
      ck.run(all);
      ck.add_to(j.trans.fixed.data());
    } else {
      all();
    }
    if (paired) {
      j.trans.cls.assign(1, 0);
      j.trans.slots.assign(X, X + M_ * M_);
    }
    j.loglik = ll.value();
    if (len == 0) ch_.close_acc(j.trans);
    for (int g : j.trans.cls) w.slot_of[idx(g)] = -1;
    j.trans.slot_of = nullptr;
    if (stats_ && !j.bad && fam_.stat_size() > 0) emission_stats(j, w, nt);
  }

  // One series of the job, rows [s, s + n) of its buffers; false when a row
  // is impossible (j.bad then says which).
  bool series(job& j, workspace& w, idx s, idx n, log_sum& ll) {
    const std::vector<idx>& blk = ch_.block;
    double* beta = w.beta.data() + pad;
    double* wv = w.w.data() + pad;
    double* v = w.v.data() + pad;
    // Forward: alpha_t = (alpha_{t-1} P_t) % b_t / c_t.
    double* a = w.alpha.data() + s * M_;
    ch_.first(a);
    for (idx t = 0; t < n; ++t) {
      double* at = a + t * M_;
      if (t > 0) ch_.forward(j.r0 + s + t, at - M_, at);
      const double* bt = w.b.data() + (s + t) * m_;
      double c = 0.0;
      for (idx r = 0; r < M_; ++r) {
        at[r] *= bt[blk[r]];
        c += at[r];
      }
      if (!(c > 0.0) || !std::isfinite(c)) {
        j.bad = j.r0 + s + t + 1;
        return false;
      }
      const double ic = 1.0 / c;
      for (idx r = 0; r < M_; ++r) at[r] *= ic;
      w.scale.data()[s + t] = ic;
      ll.add(c);
    }
    // Backward, turning each row's b into its posterior weights once the
    // step below it no longer needs them.
    for (idx r = 0; r < M_; ++r) beta[r] = 1.0;
    for (idx t = n; t-- > 0;) {
      const double* at = a + t * M_;
      double* bt = w.b.data() + (s + t) * m_;
      double g = 0.0;
      for (idx r = 0; r < M_; ++r) {
        v[r] = at[r] * beta[r];
        g += v[r];
      }
      if (t > 0) {
        for (idx r = 0; r < M_; ++r) wv[r] = bt[blk[r]] * beta[r];
        ch_.backward(j.r0 + s + t, wv, beta);
        const double* ap = at - M_;
        double S = 0.0;
        for (idx r = 0; r < M_; ++r) S += ap[r] * beta[r];
        ch_.pairs(j.r0 + s + t, ap, wv, 1.0 / S, j.trans);
        const double ic = w.scale.data()[s + t];
        for (idx r = 0; r < M_; ++r) beta[r] *= ic;
      }
      const double ig = 1.0 / g;
      for (idx r = 0; r < M_; ++r) v[r] *= ig;
      // A chain's states of one emission state come in runs: each run is
      // summed in a register, in the same order.
      for (idx e = 0; e < m_; ++e) bt[e] = 0.0;
      for (idx r = 0; r < M_;) {
        const idx e = blk[r];
        double sum = bt[e];
        for (; r < M_ && blk[r] == e; ++r) sum += v[r];
        bt[e] = sum;
      }
      if (t == 0)
        for (idx r = 0; r < M_; ++r) j.init[r] += v[r];
      if (post_) {
        const idx row = j.r0 + s + t;
        for (idx e = 0; e < m_; ++e) post_[row + e * T_] = bt[e];
      }
    }
    return true;
  }

  // series() for a chain of N states with the one step P (fixed_step()),
  // with the same operations in the same order; the pairs go into X. Sums
  // start from their first term, not from 0 + it: the terms are not
  // negative, so the result is the same, one addition sooner.
  // With Kept, the step of each row from the chain's store (stored_steps())
  // and the pairs noted there instead of summed.
  struct chunks;
  struct stored {
    const double* steps = nullptr;
    double* notes = nullptr;
    unsigned char* noted = nullptr;
    chunks* chunked = nullptr;  // the job's chunks, for one series
  };
  // The chunks of a job of one series (chain::chunk_rows()): the thread of
  // the passes forms each chunk when its first step is near, unless another
  // thread has, and hands it on to be summed once its pairs are noted. The
  // other threads form chunks ahead of the forward pass and sum them behind
  // the backward pass. Chunks are claimed in order, forming up and summing
  // down, each summed into its own part; the parts are added in order.
  struct chunks {
    const chain* ch = nullptr;
    idx r0 = 0, r1 = 0, len = 0, nb = 0, width = 0;
    int threads = 1;
    std::vector<double> part;
    std::unique_ptr<std::atomic<unsigned char>[]> formed;
    std::atomic<idx> next_form{0};
    std::atomic<long> next_sum{0};    // claimed downwards
    std::atomic<long> noted_from{0};  // chunks from here up have their pairs noted

    void start(const chain& c, idx a, idx e, idx l, int nt, idx w) {
      ch = &c;
      r0 = a;
      r1 = e;
      len = l;
      threads = nt;
      width = w;
      nb = (e - a + l - 1) / l;
      part.assign(nb * w, 0.0);
      formed.reset(new std::atomic<unsigned char>[nb]);
      for (idx b = 0; b < nb; ++b) formed[b].store(0, std::memory_order_relaxed);
      next_form.store(0);
      next_sum.store(long(nb) - 1);
      noted_from.store(long(nb));
    }
    // Spins briefly, then yields, then sleeps: a chunk takes some 0.1 ms,
    // and more threads than processors must not starve the passes.
    template <typename F>
    static void wait_for(F ready) {
      for (int i = 0; !ready(); ++i) {
        if (i < 200) {
#if defined(__GNUC__) && (defined(__x86_64__) || defined(__i386__))
          __builtin_ia32_pause();
#endif
        } else if (i < 400) {
          std::this_thread::yield();
        } else {
          std::this_thread::sleep_for(std::chrono::microseconds(20));
        }
      }
    }
    void form(idx b) {
      ch->form_chunk(r0, r1, b);
      formed[b].store(1, std::memory_order_release);
    }
    void sum(long b) { ch->sum_chunk(r0, r1, idx(b), part.data() + idx(b) * width); }
    // Chunk b before its first step: while another thread forms it, this
    // one forms the next chunk free, if any.
    void need(idx b) {
      while (!formed[b].load(std::memory_order_acquire)) {
        idx c = next_form.load(std::memory_order_relaxed);
        if (c >= nb) {
          wait_for([&] { return formed[b].load(std::memory_order_acquire) != 0; });
          return;
        }
        if (next_form.compare_exchange_weak(c, c + 1)) form(c);
      }
    }
    // Chunks down to b, whose pairs are noted, by whoever claims them.
    void sum_down_to(long b) {
      long c = next_sum.load(std::memory_order_relaxed);
      while (c >= b)
        if (next_sum.compare_exchange_weak(c, c - 1)) sum(c--);
    }
    // The backward pass has noted the pairs of chunk b and those above.
    // With other threads it sums a chunk itself only when they lag by
    // more than two, so that all finish together.
    void noted(idx b) {
      if (threads == 1) return sum_down_to(long(b));
      noted_from.store(long(b), std::memory_order_release);
      long c = next_sum.load(std::memory_order_relaxed);
      if (c > long(b) + 2 && next_sum.compare_exchange_strong(c, c - 1)) sum(c);
    }
    void helper() {
      idx c = next_form.load(std::memory_order_relaxed);
      while (c < nb)
        if (next_form.compare_exchange_weak(c, c + 1)) form(c++);
      long d = next_sum.load(std::memory_order_relaxed);
      while (d >= 0) {
        wait_for([&] { return noted_from.load(std::memory_order_acquire) <= d; });
        if (next_sum.compare_exchange_weak(d, d - 1)) sum(d--);
      }
    }
    // The passes on this thread, the rest on the others; then every chunk
    // left, as when a pass stops at an impossible row.
    template <typename F>
    void run(F& passes) {
      if (threads == 1 || nb < 2) {
        passes();
        sum_down_to(0);
        return;
      }
#ifdef _OPENMP
#pragma omp parallel num_threads(threads)
#endif
      {
        if (thread_id() == 0) {
          passes();
          noted_from.store(0, std::memory_order_release);
          sum_down_to(0);
        } else {
          helper();
        }
      }
    }
    void add_to(double* acc) const {
      for (idx b = 0; b < nb; ++b) {
        const double* p = part.data() + b * width;
        for (idx e = 0; e < width; ++e) acc[e] += p[e];
      }
    }
  };
  template <idx N, bool Kept = false>
  bool fixed_series(job& j, workspace& w, idx s, idx n, const double* P, double* X,
                    log_sum& ll, const stored& st) {
    double p[N * N], x[N * N], prev[N];
    if (!Kept) {
      QV_UNROLL for (idx e = 0; e < N * N; ++e) {
        p[e] = P[e];
        x[e] = X[e];
      }
    }
    // The step into row t of the job's series.
    auto step = [&](idx t) -> const double* {
      return Kept ? st.steps + (j.r0 + s + t) * (N * N) : p;
    };
    double* a = w.alpha.data() + s * N;
    double* b = w.b.data() + s * N;
    double* isc = w.scale.data() + s;
    chunks* ck = Kept ? st.chunked : nullptr;
    idx next_chunk = 1;  // the row of the series whose chunk is needed next
    ch_.first(a);
    QV_UNROLL for (idx r = 0; r < N; ++r) prev[r] = a[r];
    for (idx t = 0; t < n; ++t) {
      double f[N];
      if (t > 0) {
        if (ck && t == next_chunk) {
          const idx c = (s + t) / ck->len;
          ck->need(c);
          next_chunk = (c + 1) * ck->len - s;
        }
        const double* pt = step(t);
        QV_UNROLL for (idx c = 0; c < N; ++c) {
          double sum = prev[0] * pt[c * N];
          QV_UNROLL for (idx i = 1; i < N; ++i) sum += prev[i] * pt[i + c * N];
          f[c] = sum;
        }
      } else {
        QV_UNROLL for (idx r = 0; r < N; ++r) f[r] = prev[r];
      }
      const double* bt = b + t * N;
      QV_UNROLL for (idx r = 0; r < N; ++r) f[r] *= bt[r];
      double c = f[0];
      QV_UNROLL for (idx r = 1; r < N; ++r) c += f[r];
      if (!(c > 0.0) || !std::isfinite(c)) {
        j.bad = j.r0 + s + t + 1;
        return false;
      }
      const double ic = 1.0 / c;
      double* at = a + t * N;
      QV_UNROLL for (idx r = 0; r < N; ++r) {
        prev[r] = f[r] * ic;
        at[r] = prev[r];
      }
      isc[t] = ic;
      ll.add(c);
    }
    double beta[N];
    QV_UNROLL for (idx r = 0; r < N; ++r) beta[r] = 1.0;
    for (idx t = n; t-- > 0;) {
      const double* at = a + t * N;
      double* bt = b + t * N;
      double v[N];
      QV_UNROLL for (idx r = 0; r < N; ++r) v[r] = at[r] * beta[r];
      double g = v[0];
      QV_UNROLL for (idx r = 1; r < N; ++r) g += v[r];
      if (t > 0) {
        double wv[N], nb[N];
        const double* pt = step(t);
        QV_UNROLL for (idx r = 0; r < N; ++r) wv[r] = bt[r] * beta[r];
        QV_UNROLL for (idx i = 0; i < N; ++i) nb[i] = pt[i] * wv[0];
        QV_UNROLL for (idx c = 1; c < N; ++c) {
          QV_UNROLL for (idx i = 0; i < N; ++i) nb[i] += pt[i + c * N] * wv[c];
        }
        const double* ap = at - N;
        double S = ap[0] * nb[0];
        QV_UNROLL for (idx r = 1; r < N; ++r) S += ap[r] * nb[r];
        const double iS = 1.0 / S;
        if (Kept) {
          const idx row = j.r0 + s + t;
          double* note = st.notes + row * (2 * N);
          QV_UNROLL for (idx i = 0; i < N; ++i) note[i] = ap[i];
          QV_UNROLL for (idx c = 0; c < N; ++c) note[N + c] = wv[c] * iS;
          st.noted[row] = 1;
          // A chunk is noted at its first row; the first chunk at row 1,
          // as row 0 has no pairs.
          if (ck && ((s + t) % ck->len == 0 || t == 1)) ck->noted((s + t) / ck->len);
        } else {
          QV_UNROLL for (idx c = 0; c < N; ++c) {
            const double q = wv[c] * iS;
            QV_UNROLL for (idx i = 0; i < N; ++i) x[i + c * N] +=
                ap[i] * p[i + c * N] * q;
          }
        }
        const double ic = isc[t];
        QV_UNROLL for (idx r = 0; r < N; ++r) beta[r] = nb[r] * ic;
      }
      const double ig = 1.0 / g;
      QV_UNROLL for (idx r = 0; r < N; ++r) bt[r] = v[r] * ig;
      if (t == 0)
        for (idx r = 0; r < N; ++r) j.init[r] += bt[r];
      if (post_) {
        const idx row = j.r0 + s + t;
        QV_UNROLL for (idx e = 0; e < N; ++e) post_[row + e * T_] = bt[e];
      }
    }
    if (!Kept) {
      QV_UNROLL for (idx e = 0; e < N * N; ++e) X[e] = x[e];
    }
    return true;
  }

  static constexpr idx max_fixed = 6;
  const family& fam_;
  const chain& ch_;
  idx m_, M_;
  double* post_;
  std::vector<idx> len_;
  std::vector<job> jobs_;
  std::vector<idx> start_;
  idx nunit_ = 0, T_ = 0, max_rows_ = 0;
  std::vector<double> units_, unit_shift_;
  std::vector<workspace> own_;
  std::vector<workspace>& ws_;
  bool stats_ = true;
};

// Series lengths: whole numbers of at least 1 adding up to T.
std::vector<idx> series_lengths(SEXP ntimes, idx T) {
  if (TYPEOF(ntimes) != REALSXP && TYPEOF(ntimes) != INTSXP)
    bad_list("ntimes", "a numeric vector of series lengths");
  const R_xlen_t K = Rf_xlength(ntimes);
  // Every series has a row, so more lengths than rows cannot be right.
  if (K > R_xlen_t(T)) bad_list("ntimes", "series lengths adding up to nrow(y)");
  quorval::readable(ntimes);
  std::vector<idx> len;
  double total = 0.0;
  for (R_xlen_t k = 0; k < K; ++k) {
    const double v =
        TYPEOF(ntimes) == REALSXP
            ? REAL(ntimes)[k]
            : (INTEGER(ntimes)[k] == NA_INTEGER ? NA_REAL : INTEGER(ntimes)[k]);
    if (!(v >= 1.0 && v == std::floor(v) && v < 4503599627370496.0))
      bad_list("ntimes", "whole numbers of at least 1");
    len.push_back(idx(v));
    total += v;
  }
  if (len.empty() || total != double(T))
    bad_list("ntimes", "series lengths adding up to nrow(y)");
  return len;
}

data_view view(SEXP y, SEXP x) {
  data_view d;
  if (TYPEOF(y) != REALSXP || !Rf_isMatrix(y)) bad_list("y", "a double matrix");
  d.y = REAL_RO(quorval::readable(y));
  d.T = idx(Rf_nrows(y));
  d.d = idx(Rf_ncols(y));
  if (x != R_NilValue) {
    if (TYPEOF(x) != REALSXP || !Rf_isMatrix(x) || idx(Rf_nrows(x)) != d.T)
      bad_list("x", "NULL or a double matrix with one row per row of y");
    d.x = REAL_RO(quorval::readable(x));
    d.q = idx(Rf_ncols(x));
  }
  if (d.T < 1 || d.d < 1) bad_list("y", "a matrix with at least one row and one column");
  return d;
}

}  // namespace

int thread_count(SEXP threads) {
  double v = NA_REAL;
  if (TYPEOF(threads) == INTSXP && Rf_xlength(threads) == 1 &&
      INTEGER(threads)[0] != NA_INTEGER)
    v = INTEGER(threads)[0];
  if (TYPEOF(threads) == REALSXP && Rf_xlength(threads) == 1) v = REAL(threads)[0];
  if (!(v >= 1.0 && v <= 1024.0 && v == std::floor(v)))
    bad_list("threads", "a whole number between 1 and 1024");
  return int(v);
}

}  // namespace engine
}  // namespace quorval

using namespace quorval::engine;

extern "C" SEXP quorval_em_estep(SEXP y, SEXP x, SEXP ntimes, SEXP family_list,
                                 SEXP chain_list, SEXP control) {
  BEGIN_RCPP
  quorval::interrupt_scope interrupts;
  const data_view d = view(y, x);
  const std::vector<idx> len = series_lengths(ntimes, d.T);
  const int nt = thread_count(list_elem(control, "threads"));
  const bool want_post = flag_elem(control, "posterior");
  workspace_cache* cache = nullptr;
  const SEXP ws = find_elem(control, "workspace");
  if (ws && ws != R_NilValue) {
    if (TYPEOF(ws) != EXTPTRSXP || !R_ExternalPtrAddr(ws))
      bad_list("workspace", "NULL or a live workspace of the E step");
    cache = static_cast<workspace_cache*>(R_ExternalPtrAddr(ws));
  }
  std::unique_ptr<family> fam(make_family(d, family_list));
  std::vector<idx> start(1, 0);
  for (idx n : len) start.push_back(start.back() + n);
  std::unique_ptr<chain> ch(
      make_chain(chain_list, start, fam->nstate(), cache ? &cache->chain : nullptr));
  Rcpp::RObject post;
  double* post_ptr = nullptr;
  if (want_post) {
    Rcpp::NumericMatrix P(
        quorval::recursion::r_matrix(std::int64_t(d.T), std::int64_t(fam->nstate())));
    post = P;
    post_ptr = P.begin();
  }
  pass p(*fam, *ch, len, post_ptr, cache);
  p.run(nt, true);
  idx bad = 0;
  const double ll = p.loglik(bad);
  const std::vector<double> init = p.init();
  const std::vector<double> st = p.stats();
  return Rcpp::List::create(
      Rcpp::Named("loglik") = ll, Rcpp::Named("bad_row") = double(bad),
      Rcpp::Named("init") = Rcpp::NumericVector(init.begin(), init.end()),
      Rcpp::Named("trans") = ch->wrap_trans(p.trans()),
      Rcpp::Named("stats") = fam->wrap_stats(st.data()), Rcpp::Named("posterior") = post);
  END_RCPP
}

// With NULL, a new workspace for the E steps of one fit; with a workspace,
// its memory released now (the finalizer does it otherwise) and NULL.
extern "C" SEXP quorval_em_workspace(SEXP ws) {
  BEGIN_RCPP
  if (ws == R_NilValue) {
    std::unique_ptr<workspace_cache> c(new workspace_cache);
    SEXP ptr = PROTECT(R_MakeExternalPtr(c.get(), R_NilValue, R_NilValue));
    c.release();
    R_RegisterCFinalizerEx(ptr, free_cache, TRUE);
    UNPROTECT(1);
    return ptr;
  }
  if (TYPEOF(ws) != EXTPTRSXP) bad_list("workspace", "NULL or a workspace of the E step");
  free_cache(ws);
  return R_NilValue;
  END_RCPP
}

extern "C" SEXP quorval_mvn_logdens(SEXP y, SEXP x, SEXP family_list, SEXP threads) {
  BEGIN_RCPP
  quorval::interrupt_scope interrupts;
  const data_view d = view(y, x);
  const int nt = thread_count(threads);
  std::unique_ptr<family> fam(make_family(d, family_list));
  const idx m = fam->nstate();
  Rcpp::NumericMatrix out(
      quorval::recursion::r_matrix(std::int64_t(d.T), std::int64_t(m)));
  double* o = out.begin();
  const idx nu = (d.T + unit_rows - 1) / unit_rows;
  std::vector<std::vector<double>> buf(nt);
  for (auto& b : buf) b.resize(fam->scratch_size() + unit_rows * m);
  for (idx u0 = 0; u0 < nu; u0 += 64 * idx(nt)) {
    const idx u1 = std::min(nu, u0 + 64 * idx(nt));
#ifdef _OPENMP
#pragma omp parallel for num_threads(nt) schedule(static)
#endif
    for (long u = long(u0); u < long(u1); ++u) {
      std::vector<double>& b = buf[thread_id()];
      const idx a = idx(u) * unit_rows, e = std::min(d.T, a + unit_rows);
      double* rows = b.data() + fam->scratch_size();
      fam->logdens(a, e, rows, b.data());
      for (idx t = a; t < e; ++t)
        for (idx j = 0; j < m; ++j) o[t + j * d.T] = rows[(t - a) * m + j];
    }
    quorval::check_interrupt();
  }
  return out;
  END_RCPP
}
