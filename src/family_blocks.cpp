// Independent response blocks, each with its own family: a state's density
// is the product of its blocks' densities. Each child sees the columns of y
// that are its own (a column slice of the column-major y is a pointer
// offset), and its own covariates when its list has `x`. A block whose
// response is missing at a row gives that row density 1 by its own rules
// (the normal family integrates out the missing part of a row). The
// statistics are the children's, one after another.
#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "engine.h"

namespace quorval {
namespace engine {
namespace {

// Rows whose log densities a child forms at a time, into the scratch; fixed
// here so that the scratch does not depend on how the engine cuts its rows.
constexpr idx chunk_rows = 256;

class blocks_family : public family {
 public:
  blocks_family(const data_view& data, SEXP model) {
    SEXP kids = list_elem(model, "children");
    if (TYPEOF(kids) != VECSXP || Rf_xlength(kids) < 1)
      bad_list("children", "a non-empty list of family lists");
    idx n = 0;
    const int* cols = int_elem(model, "cols", n);
    const idx nb = idx(Rf_xlength(kids));
    if (n != 2 * nb) bad_list("cols", "the first column and the width of each block");
    for (idx b = 0; b < nb; ++b) {
      const int c0 = cols[2 * b], w = cols[2 * b + 1];
      if (c0 < 0 || w < 1 || idx(c0) + idx(w) > data.d)
        bad_list("cols", "columns of y for each block");
      SEXP kid = VECTOR_ELT(kids, R_xlen_t(b));
      data_view v;
      v.T = data.T;
      v.d = idx(w);
      v.y = data.y ? data.y + idx(c0) * data.T : nullptr;
      SEXP kx = TYPEOF(kid) == VECSXP ? Rf_getAttrib(kid, R_NamesSymbol) : R_NilValue;
      bool has_x = false;
      for (R_xlen_t i = 0; TYPEOF(kx) == STRSXP && i < Rf_xlength(kx); ++i)
        if (std::string(CHAR(STRING_ELT(kx, i))) == "x") has_x = true;
      if (has_x && list_elem(kid, "x") != R_NilValue) {
        const std::vector<idx> xd = dims_of(list_elem(kid, "x"), 2, "x");
        if (xd[0] != data.T)
          bad_list("x", "a matrix of a block's covariates, one row per row");
        v.x = REAL_RO(list_elem(kid, "x"));
        v.q = xd[1];
      }
      kids_.emplace_back(make_family(v, kid));
      if (kids_.back()->nstate() != kids_.front()->nstate())
        bad_list("children", "families with the same number of states");
      stat_off_.push_back(stat_size_);
      stat_size_ += kids_.back()->stat_size();
      kid_scratch_ = std::max(kid_scratch_, kids_.back()->scratch_size());
    }
    m_ = kids_.front()->nstate();
  }
  idx nstate() const override { return m_; }
  idx scratch_size() const override { return kid_scratch_ + chunk_rows * m_; }
  void logdens(idx r0, idx r1, double* out, double* scratch) const override {
    kids_[0]->logdens(r0, r1, out, scratch);
    double* tmp = scratch + kid_scratch_;
    for (idx b = 1; b < kids_.size(); ++b)
      for (idx a = r0; a < r1; a += chunk_rows) {
        const idx e = std::min(r1, a + chunk_rows);
        kids_[b]->logdens(a, e, tmp, scratch);
        double* o = out + (a - r0) * m_;
        for (idx k = 0; k < (e - a) * m_; ++k) o[k] += tmp[k];
      }
  }
  idx stat_size() const override { return stat_size_; }
  void accumulate(idx r0, idx r1, const double* W, double* acc,
                  double* scratch) const override {
    for (idx b = 0; b < kids_.size(); ++b)
      kids_[b]->accumulate(r0, r1, W, acc + stat_off_[b], scratch);
  }
  SEXP wrap_stats(const double* acc) const override {
    Rcpp::List out(int(kids_.size()));
    for (idx b = 0; b < kids_.size(); ++b)
      out[int(b)] = kids_[b]->wrap_stats(acc + stat_off_[b]);
    return out;
  }

 private:
  std::vector<std::unique_ptr<family>> kids_;
  std::vector<idx> stat_off_;
  idx stat_size_ = 0, kid_scratch_ = 0, m_ = 0;
};

}  // namespace

family* make_blocks(const data_view& data, SEXP model) {
  return new blocks_family(data, model);
}

}  // namespace engine
}  // namespace quorval
