// The model lists of the univariate families, read once per call, and the
// choice of a family's kernel by name.

#include "family_uni.h"

namespace quorval {
namespace engine {

namespace {

// Only the type and total length are checked, not the dim attribute, so a plain double vector of
// nrow * ncol entries passes, while an integer one is rejected.
const double* real_matrix(SEXP L, const char* name, idx nrow, idx ncol,
                          const char* what) {
  SEXP x = list_elem(L, name);
  if (TYPEOF(x) != REALSXP || idx(Rf_xlength(x)) != nrow * ncol) bad_list(name, what);
  return REAL_RO(quorval::readable(x));
}

}  // namespace

// The result holds pointers, not vectors, so the data behind them must stay valid as long as the
// family that stores it.
uni_input read_uni(const data_view& data, SEXP model, idx npar, idx ncol) {
  uni_input in;
  in.T = data.T;
  in.ncol = ncol;
  in.obs = real_matrix(model, "obs", data.T, ncol, "a double matrix of the response");
  SEXP par = list_elem(model, "par");
  const std::vector<idx> pd = dims_of(par, 2, "par");
  // An npar of 0 accepts any positive number of rows. The actual count becomes the stride between
  // states: with a 2 x 3 matrix, the last state's parameters start at par + 4.
  if ((npar > 0 && pd[0] != npar) || pd[0] < 1 || pd[1] < 1)
    bad_list("par", "a matrix of the states' parameters, one column per state");
  in.npar = pd[0];
  in.m = pd[1];
  in.par = REAL_RO(quorval::readable(par));
  // Read after `par`, whose column count m sets the expected size here and for `zero`.
  if (list_elem(model, "mean") != R_NilValue)
    in.mean = real_matrix(model, "mean", data.T, in.m, "NULL or a T x m matrix of means");
  if (list_elem(model, "zero") != R_NilValue)
    in.zero = real_matrix(model, "zero", in.m, 1, "NULL or one probability per state");
  const std::string stats = string_elem(model, "stats");
  // An unknown name also maps to 0 here, so the check that follows is what makes 0 mean "none".
  in.stats = stats == "table" ? 1 : stats == "moments" ? 2 : 0;
  if (stats != "table" && stats != "moments" && stats != "none")
    bad_list("stats", "\"table\", \"moments\" or \"none\"");
  if (list_elem(model, "index") != R_NilValue) {
    idx n = 0;
    in.index = int_elem(model, "index", n);
    if (n != data.T) bad_list("index", "one index per row");
    SEXP v = list_elem(model, "values");
    const std::vector<idx> vd = dims_of(v, 2, "values");
    if (vd[1] != ncol) bad_list("values", "a matrix of the response's distinct values");
    in.nvalues = vd[0];
    in.values = REAL_RO(quorval::readable(v));
    // The family looks up its tables by these indices without checking again. With 4 distinct
    // values, -1 to 3 pass; 4 and R's NA integer are refused.
    for (idx t = 0; t < data.T; ++t)
      if (in.index[t] < -1 || in.index[t] >= int(in.nvalues))
        bad_list("index", "rows of 'values' from 0, or -1 for a missing response");
    // The table keeps one density per value and state, which cannot hold a mean that differs
    // between rows.
    if (in.mean) bad_list("index", "NULL when the means vary by row");
  } else if (in.stats == 1) {
    // accumulate() reads the index of each row for these statistics, so it cannot be null.
    bad_list("index", "the rows' values for the table statistics");
  }
  if (in.stats == 2) {
    idx n = 0;
    const double* c = real_elem(model, "centre", n);
    if (n != 1) bad_list("centre", "a number");
    in.centre = c[0];
  }
  return in;
}

// The last branch has no return after it and relies on bad_list() not coming back.
family* make_univariate(const data_view& data, SEXP model) {
  const std::string f = string_elem(model, "family");
  if (f == "poisson") return make_poisson(data, model);
  if (f == "binomial") return make_binomial(data, model);
  if (f == "gaussian") return make_gaussian(data, model);
  if (f == "gamma") return make_gamma(data, model);
  if (f == "negbinomial") return make_negbinomial(data, model);
  if (f == "categorical") return make_categorical(data, model);
  if (f == "lognormal") return make_lognormal(data, model);
  if (f == "weibull") return make_weibull(data, model);
  if (f == "exponential") return make_exponential(data, model);
  if (f == "beta") return make_beta(data, model);
  if (f == "beta_mean") return make_beta_mean(data, model);
  if (f == "vonmises") return make_vonmises(data, model);
  bad_list("family", "the name of one of the package's families");
}

}  // namespace engine
}  // namespace quorval
