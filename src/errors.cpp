// The one place that owns the texts of the errors the package raises.
#include "quorval.h"

namespace quorval {
namespace err {

// A const at namespace scope is local to its source file unless an extern declaration came first,
// so a new text needs one in an included header before other sources can use it.
const char* const row_oob = "Mat::row(): index out of bounds";
const char* const elem_oob = "Mat::operator(): index out of bounds";
const char* const slice_oob = "Cube::slice(): index out of bounds";
const char* const chol_square = "chol(): given matrix must be square sized";
const char* const chol_failed = "chol(): decomposition failed";
// canonical() also returns this text for the wording "inv(): matrix is singular", so an edit here
// changes both.
const char* const inv_singular = "inv(): matrix seems singular";
const char* const expmat_square = "expmat(): given matrix must be square sized";
const char* const expmat_illcond = "expmat(): given matrix appears ill-conditioned";
// Shared by extent(), for negative as well as oversized counts, and by canonical(), which drops
// the advice on ARMA_64BIT_WORD.
const char* const size_too_large = "Mat::init(): requested size is too large";

// The wording leaves a last index exactly one below the first permitted: 3 to 2 passes, 3 to 1 is
// the error.
const char* const subset_negative =
    "subsetmatrix(): the last index of 'rows' or 'cols' is more than one below the first";
const char* const ntimes_empty = "'ntimes' must hold at least one series length";
const char* const ntimes_whole = "'ntimes' must hold whole numbers of at least 1";
const char* const T_exceeds_ntimes = "'T' is larger than the sum of 'ntimes'";
const char* const aggsize_length =
    "hsmm_hmm(): 'aggsize' must have one entry per row of 'omega'";
const char* const aggsize_whole =
    "hsmm_hmm(): 'aggsize' must hold whole numbers of at least 0";
const char* const power_whole =
    "matrixpower_squaring(): 'power' must be a whole number of at least 1";
const char* const n_negative = "'n' must not be negative";
const char* const k_negative = "'k' must not be negative";
const char* const m_negative = "'m' must not be negative";
const char* const p_negative = "'p' must not be negative";
const char* const viterbi_states =
    "viterbi(): 'nodeprob' must have at least one column (state)";
const char* const viterbi_delta =
    "viterbi(): 'delta' must have one entry per column of 'nodeprob'";
const char* const viterbi_gamma =
    "viterbi(): 'gamma' must be a square matrix with one row per column of 'nodeprob'";
const char* const viterbi_rows =
    "viterbi(): the lengths in 'ntimes' must add up to the number of rows of 'nodeprob'";
const char* const viterbi_negative =
    "viterbi(): 'delta', 'gamma' and 'nodeprob' must hold finite, non-negative numbers";
const char* const viterbi_impossible =
    "viterbi(): every state path of a series has probability zero";

const char* const fwd_logdens =
    "fast_forward(): 'logdens' must be a double matrix with a row per time point and a "
    "column per state";
const char* const fwd_chain =
    "fast_forward(): 'chain' must be a list of type \"indexed\" or \"hsmm\"";
const char* const fwd_control =
    "fast_forward(): 'control' must be a list; 'threads' a whole number from 1 to 1024";
const char* const fwd_ntimes =
    "fast_forward(): 'ntimes' must hold whole numbers of at least 1 adding up to the "
    "rows "
    "of 'logdens'";
const char* const fwd_delta =
    "fast_forward(): 'chain$delta' must be a double vector with one entry per state";
const char* const fwd_P =
    "fast_forward(): 'chain$P' must be a double array M x M x G, M the columns of "
    "'logdens'";
const char* const fwd_index =
    "fast_forward(): 'chain$index' must be NULL or an integer vector with a slice of 'P' "
    "(1 to G) for every row";
const char* const fwd_size =
    "fast_forward(): 'chain$size' must hold a whole number of at least 1 per state";
const char* const fwd_omega =
    "fast_forward(): 'chain$omega' must be a double m x m matrix";
const char* const fwd_hazard =
    "fast_forward(): 'chain$hazard' must be a double vector of length sum(size)";
// A printf format, not a finished text: the first %s takes the element's name, the second what it
// must be. logic(), runtime() and user() do no formatting, so it has to be filled in before it
// reaches them.
const char* const engine_arg = "fitting engine: '%s' must be %s";
// %d reads an int, so a state held as idx (std::size_t) must be cast before it is passed as a
// variadic argument.
const char* const engine_not_pd =
    "fitting engine: the covariance of state %d is not positive definite";
const char* const chain_type = "'chain$type' must be \"indexed\" or \"hsmm\"";
const char* const chain_delta =
    "'chain$delta' must hold finite, non-negative numbers, one per state";
const char* const chain_P =
    "'chain$P' must be an M x M x G array of finite, non-negative numbers, "
    "M = length(chain$delta), G >= 1";
// Slices count from 1 as in R: with three slices the valid entries are 1, 2 and 3, and 0 is an
// error.
const char* const chain_index =
    "'chain$index' must be NULL or hold one slice number in 1..dim(chain$P)[3] per row";
const char* const chain_size =
    "'chain$size' must hold one whole number of at least 1 per entry of 'chain$delta'";
const char* const chain_omega =
    "'chain$omega' must be a square matrix of finite, non-negative numbers, "
    "one row per entry of 'chain$delta'";
// One entry per expanded state: sizes 2 and 3 call for 5 probabilities.
const char* const chain_hazard = "'chain$hazard' must hold sum(chain$size) probabilities";
const char* const decode_rows =
    "the lengths in 'ntimes' must add up to the number of rows of 'logdens'";
const char* const decode_cols =
    "'logdens' must have one column per state of the chain (or per expanded state)";
// Minus infinity is allowed, being the log of a zero density; only +Inf and NaN are refused.
const char* const decode_values =
    "'logdens' must hold log densities below +Inf, without NaN";
const char* const decode_impossible =
    "every state path of a series has probability zero under the chain";
const char* const sample_rows =
    "'ntimes' must add up to the rows the chain's index covers";
const char* const sample_stuck =
    "a row of the chain's transition probabilities sums to zero";
const char* const ct_rate = "'Q' must be a square matrix with finite entries";
const char* const ct_gaps = "'dt' must hold finite, non-negative elapsed times";
const char* const ct_slices = "'trans' must be an m x m x length(dt) array, m = nrow(Q)";

// name must not be null, since it is appended to a std::string as a C string.
std::string chain_missing(const char* name) {
  return std::string("'chain' has no element '") + name + "'";
}

// Sizes go in as rows then columns, left operand first: 2, 3, 4, 5 after op reads "2x3 and 4x5".
std::string dims(const char* op, arma::uword r1, arma::uword c1, arma::uword r2,
                 arma::uword c2) {
  return std::string(op) + ": incompatible matrix dimensions: " + std::to_string(r1) +
         "x" + std::to_string(c1) + " and " + std::to_string(r2) + "x" +
         std::to_string(c2);
}

void logic(const std::string& msg) { throw std::logic_error(msg); }
void runtime(const std::string& msg) { throw std::runtime_error(msg); }
// The true asks Rcpp to include the R call in the condition it raises.
void user(const std::string& msg) { throw Rcpp::exception(msg.c_str(), true); }

// Only a match of the whole message is replaced; a text with any extra character comes back
// unchanged.
std::string canonical(const std::string& msg) {
  // Wordings that changed between Armadillo releases.
  static const char* const from[] = {"inv(): matrix is singular",
                                     "Mat::init(): requested size is too large; "
                                     "suggest to enable ARMA_64BIT_WORD"};
  // Paired with from by position, and the loop takes its length from from alone, so a wording
  // added there needs its replacement at the same index here.
  static const char* const to[] = {inv_singular, size_too_large};
  for (std::size_t i = 0; i < sizeof(from) / sizeof(from[0]); ++i)
    if (msg == from[i]) return to[i];
  return msg;
}

// Prints and returns; it throws nothing. The message goes in as an argument rather than as the
// format, so a % inside it is printed as it stands.
void report(const std::string& msg) { REprintf("\nerror: %s\n", msg.c_str()); }

arma::uword extent(long n) {
  // The sign test has to come first: cast to unsigned long, -1 becomes the largest value, which is
  // not above ARMA_MAX_UWORD when both types have 64 bits, and would pass as a size.
  if (n < 0 || static_cast<unsigned long>(n) > ARMA_MAX_UWORD) logic(size_too_large);
  // Reached only for n from 0 to ARMA_MAX_UWORD, because logic() throws, so the cast keeps the
  // value.
  return static_cast<arma::uword>(n);
}

}  // namespace err
}  // namespace quorval
