# Runs every benchmark script of this directory in one R session, in turn.
# Peers for comparison are optional: a library at /work/peers-lib, or
# QUORVAL_PEERS_LIB, is added to the search path when it exists.
peers <- Sys.getenv("QUORVAL_PEERS_LIB", "/work/peers-lib")
if (dir.exists(peers)) .libPaths(c(.libPaths(), peers))
here <- if (file.exists("bench/run.R")) "bench" else "."
for (f in sort(setdiff(list.files(here, "^bench-.*\\.R$", full.names = TRUE), "run.R"))) {
  cat("\n==== ", basename(f), " ====\n", sep = "")
  source(f, local = new.env())
}
