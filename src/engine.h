// The fitting engine: one pass per series that yields the log-likelihood and
// the sufficient statistics of an EM step. An emission family supplies log
// densities and accumulates its statistics from posterior weights; a chain
// supplies the forward and backward steps and accumulates the statistics of
// its pairs. The pass itself (engine.cpp) knows neither's insides.
#ifndef QUORVAL_ENGINE_H
#define QUORVAL_ENGINE_H

#include <cstddef>
#include <memory>
#include <string>
#include <vector>

#include "quorval.h"

namespace quorval {
namespace engine {

typedef std::size_t idx;

// Rows of y (T x d, column-major) and of the optional covariates x (T x q).
struct data_view {
  const double* y = nullptr;
  idx T = 0, d = 0;
  const double* x = nullptr;
  idx q = 0;
};

class family {
 public:
  virtual ~family() {}
  virtual idx nstate() const = 0;
  // Doubles of scratch that one thread needs for the calls below.
  virtual idx scratch_size() const = 0;
  // Log densities of rows [r0, r1) under every state, row-major into out.
  virtual void logdens(idx r0, idx r1, double* out, double* scratch) const = 0;
  // Optionally, for a family whose rows take few distinct densities: the
  // densities of rows [r0, r1) already divided by each row's largest (as
  // exp(logdens - max), max 0 when not finite), row-major into out, and the
  // sum of those maxima in shift; false to leave it to logdens().
  virtual bool shifted(idx /*r0*/, idx /*r1*/, double* /*out*/, double& /*shift*/) const {
    return false;
  }
  // Doubles in one block of statistics.
  virtual idx stat_size() const = 0;
  // Adds the statistics of rows [r0, r1), weighted by W (row-major, one
  // column per state), to acc.
  virtual void accumulate(idx r0, idx r1, const double* W, double* acc,
                          double* scratch) const = 0;
  virtual SEXP wrap_stats(const double* acc) const = 0;
};

// What one block of rows adds to a chain's statistics. Chains with a fixed
// number of statistics use `fixed`; a chain whose statistics are kept per
// class of step (one matrix per distinct gap, say) adds to one M x M slot per
// class it meets, created in the order met.
struct chain_acc {
  std::vector<double> fixed;
  std::vector<int> cls;
  std::vector<double> slots;
  // Class -> slot for the block being run; reset after it (thread's own).
  std::vector<int>* slot_of = nullptr;
};

class chain {
 public:
  virtual ~chain() {}
  idx M = 0;               // states of the chain
  idx m = 0;               // emission states
  std::vector<idx> block;  // emission state of each chain state
  // Initial distribution into a (length M).
  virtual void first(double* a) const = 0;
  // out_j = sum_i prev_i P_t(i, j), P_t the step from row t - 1 into row t.
  virtual void forward(idx t, const double* prev, double* out) const = 0;
  // out_i = sum_j P_t(i, j) w_j.
  virtual void backward(idx t, const double* w, double* out) const = 0;
  // Adds a_i P_t(i, j) w_j * scale over the pairs (i, j) of step t.
  virtual void pairs(idx t, const double* a, const double* w, double scale,
                     chain_acc& acc) const = 0;
  virtual void init_acc(chain_acc& acc) const = 0;
  // Before the forward pass of a job's rows [r0, r1), on its thread; threads
  // is what the job may use (more than 1 only for a job run on its own).
  virtual void prepare(idx /*r0*/, idx /*r1*/, int /*threads*/) const {}
  // After the last pairs() of a job, on its thread: what a chain has held
  // back goes into acc.
  virtual void close_acc(chain_acc& /*acc*/) const {}
  // Number of classes of step (0 for chains with fixed statistics).
  virtual idx nclass() const { return 0; }
  // For a chain whose states are the family's (M = m, block r = r), whose
  // every step is one matrix P (column-major, P(i, j) at i + j M) and whose
  // statistics are the pair sums of class 0 as pairs() adds them: P, so
  // that the pass can run the steps inline; null otherwise.
  virtual const double* fixed_step() const { return nullptr; }
  // For a chain whose states are the family's, whose step into row t is the
  // matrix at steps + t M^2 once prepare() has run, and whose pairs() only
  // notes a_i and w_j * scale at notes + t 2M and sets noted[t]: true with
  // the three, so that the pass can run the steps inline and note the pairs.
  virtual bool stored_steps(const double*& /*steps*/, double*& /*notes*/,
                            unsigned char*& /*noted*/) const {
    return false;
  }
  // Such a chain may instead form its steps and sum its noted pairs in
  // chunks of a job's rows, each on any thread and in any order, so that
  // other threads work beside the serial passes: the chunk length (0 when
  // it cannot). The pass then skips prepare() and close_acc(), forms chunk
  // b (rows r0 + b len on) before its first step, and once the backward pass
  // has noted its pairs sums it into out (as wide as the job's acc, zero),
  // adding the chunks into the acc in order.
  virtual idx chunk_rows() const { return 0; }
  virtual void form_chunk(idx /*r0*/, idx /*r1*/, idx /*b*/) const {}
  virtual void sum_chunk(idx /*r0*/, idx /*r1*/, idx /*b*/, double* /*out*/) const {}
  virtual SEXP wrap_trans(const chain_acc& total) const = 0;
};

// Elements of the R lists that describe a model, read by name. Nothing is
// coerced: a missing element, a wrong type or a wrong shape raises the
// engine's argument error, so no R error can jump over the C++ frames.
SEXP list_elem(SEXP L, const char* name);
// The element of L called name, or nullptr when it has none.
SEXP find_elem(SEXP L, const char* name);
// A double vector or array (any dim); its length in n.
const double* real_elem(SEXP L, const char* name, idx& n);
// An integer vector; its length in n.
const int* int_elem(SEXP L, const char* name, idx& n);
bool flag_elem(SEXP L, const char* name);
std::string string_elem(SEXP L, const char* name);
// The dim attribute of a double array with n dimensions.
std::vector<idx> dims_of(SEXP x, int n, const char* name);
[[noreturn]] void bad_list(const char* name, const char* what);
[[noreturn]] void not_pd(idx state);
// A thread count given from R: a whole number between 1 and 1024.
int thread_count(SEXP threads);

// The emission families, by the `type` element of their R list (a list
// without one is "mvn"). A family is a source file that defines its maker,
//   family* make_<type>(const data_view& data, SEXP model);
// and one line here; make_family() is the only place a family is made.
#define QUORVAL_FAMILY_TYPES(X) \
  X(mvn)                        \
  X(logdens)                    \
  X(univariate)                 \
  X(mvt)                        \
  X(mvn_mixture)                \
  X(blocks)

typedef family* (*family_maker)(const data_view& data, SEXP model);
#define QUORVAL_DECLARE_FAMILY(type) \
  family* make_##type(const data_view& data, SEXP model);
QUORVAL_FAMILY_TYPES(QUORVAL_DECLARE_FAMILY)
#undef QUORVAL_DECLARE_FAMILY

// Built from the R lists of the fitting code; they raise on malformed lists
// (make_family also on an unknown type).
family* make_family(const data_view& data, SEXP model);
// Memory that a chain may reuse over the passes of one fit; not zero filled.
class chain_keep {
 public:
  // fresh: set to whether the memory is new (never written).
  double* get(idx n, bool* fresh = nullptr);

 private:
  struct release {
    void operator()(double* p) const;
  };
  std::unique_ptr<double, release> p_;
  idx n_ = 0;
};

// start: the first row of every series, then T.
// keep: memory that the chain may reuse over the passes of one fit (or null).
chain* make_chain(SEXP model, const std::vector<idx>& start, idx m,
                  chain_keep* keep = nullptr);
// The "xtrans" chain list (delta, beta, X, fixed) for T rows and m states.
void read_xtrans(SEXP model, idx T, idx m, xtrans_rows& rows, std::vector<double>& delta);

}  // namespace engine
}  // namespace quorval

#endif
