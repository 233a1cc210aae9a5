// Load-time registration: the routines the R code calls through their symbols
// by name; the specified rest are found by R's lookup of exported symbols.
#include <R.h>
#include <R_ext/Rdynload.h>
#include <Rinternals.h>

extern "C" {
SEXP quorval_rmultinomial(SEXP, SEXP, SEXP, SEXP);
SEXP quorval_mvrnorm(SEXP, SEXP, SEXP);
SEXP quorval_mvdnorm(SEXP, SEXP, SEXP, SEXP);
SEXP quorval_em_estep(SEXP, SEXP, SEXP, SEXP, SEXP, SEXP);
SEXP quorval_mvn_logdens(SEXP, SEXP, SEXP, SEXP);
SEXP quorval_viterbi_log(SEXP, SEXP, SEXP);
SEXP quorval_chain_sample(SEXP, SEXP);
SEXP quorval_ct_transitions(SEXP, SEXP);
SEXP quorval_ct_counts(SEXP, SEXP, SEXP);

static const R_CallMethodDef call_routines[] = {
    {"quorval_rmultinomial", (DL_FUNC)&quorval_rmultinomial, 4},
    {"quorval_mvrnorm", (DL_FUNC)&quorval_mvrnorm, 3},
    {"quorval_mvdnorm", (DL_FUNC)&quorval_mvdnorm, 4},
    {"quorval_em_estep", (DL_FUNC)&quorval_em_estep, 6},
    {"quorval_mvn_logdens", (DL_FUNC)&quorval_mvn_logdens, 4},
    {"quorval_viterbi_log", (DL_FUNC)&quorval_viterbi_log, 3},
    {"quorval_chain_sample", (DL_FUNC)&quorval_chain_sample, 2},
    {"quorval_ct_transitions", (DL_FUNC)&quorval_ct_transitions, 2},
    {"quorval_ct_counts", (DL_FUNC)&quorval_ct_counts, 3},
    {NULL, NULL, 0}};

void R_init_quorval(DllInfo* dll) {
  R_registerRoutines(dll, NULL, call_routines, NULL, NULL);
  R_useDynamicSymbols(dll, TRUE);
}
}
