// Load-time registration: three routines by name, the rest found by R's
// lookup of the library's exported symbols.
#include <R.h>
#include <R_ext/Rdynload.h>
#include <Rinternals.h>

extern "C" {
SEXP quorval_rmultinomial(SEXP, SEXP, SEXP, SEXP);
SEXP quorval_mvrnorm(SEXP, SEXP, SEXP);
SEXP quorval_mvdnorm(SEXP, SEXP, SEXP, SEXP);

static const R_CallMethodDef call_routines[] = {
    {"quorval_rmultinomial", (DL_FUNC)&quorval_rmultinomial, 4},
    {"quorval_mvrnorm", (DL_FUNC)&quorval_mvrnorm, 3},
    {"quorval_mvdnorm", (DL_FUNC)&quorval_mvdnorm, 4},
    {NULL, NULL, 0}};

void R_init_quorval(DllInfo* dll) {
  R_registerRoutines(dll, NULL, call_routines, NULL, NULL);
  R_useDynamicSymbols(dll, TRUE);
}
}
