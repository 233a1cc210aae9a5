# The registration table holds the three routines R checks by argument count;
# the entry points of the fitting code are bound once, at load, to their
# native symbols, so R calls them through the symbol rather than by a name
# looked up on every call. Their R wrappers fix the number of arguments.
native_entry_points <- c("quorval_em_estep", "quorval_mvn_logdens", "quorval_viterbi_log",
                         "quorval_chain_sample", "quorval_ct_transitions", "quorval_ct_counts",
                         "quorval_fast_forward", "quorval_xtrans_mstep",
                         "quorval_em_workspace", "quorval_xtrans_newton", "quorval_distinct",
                         "quorval_whole_in", "quorval_xtrans_scaling", "quorval_xtrans_design")

quorval_em_estep <- NULL
quorval_mvn_logdens <- NULL
quorval_viterbi_log <- NULL
quorval_chain_sample <- NULL
quorval_ct_transitions <- NULL
quorval_ct_counts <- NULL
quorval_fast_forward <- NULL
quorval_xtrans_mstep <- NULL
quorval_em_workspace <- NULL
quorval_xtrans_newton <- NULL
quorval_distinct <- NULL
quorval_whole_in <- NULL
quorval_xtrans_scaling <- NULL
quorval_xtrans_design <- NULL

.onLoad <- function(libname, pkgname) {
  ns <- topenv()
  for (nm in native_entry_points)
    assign(nm, getNativeSymbolInfo(nm, PACKAGE = "quorval"), envir = ns)
}
