# What the benchmarks share to reach their peers: a library for them
# (QUORVAL_PEERS_LIB, default /work/peers-lib, put first on the search path)
# and the installation there of the ones missing. depmixS4 needs Rsolnp 1.16
# on R 4.2, from the archive of the configured repository, and Rsolnp 1.16
# does not pull in its dependency truncnorm. pomegranate is Debian's
# python3-pomegranate and the spatial packages momentuHMM needs are Debian's
# too: those are installed with apt-get when run as root.
#   source(file.path(if (file.exists("bench/peers.R")) "bench" else ".", "peers.R"))
peers_python <- "/usr/bin/python3"

use_peers_lib <- function(lib = Sys.getenv("QUORVAL_PEERS_LIB", "/work/peers-lib")) {
  dir.create(lib, showWarnings = FALSE, recursive = TRUE)
  .libPaths(c(lib, .libPaths()))
  lib
}

has_pomegranate <- function() {
  system2(peers_python, c("-c", shQuote("import pomegranate")), stdout = FALSE,
          stderr = FALSE) == 0
}

install_peers <- function(pkgs, lib, pomegranate = FALSE) {
  force(lib)  # use_peers_lib() puts the library on the search path first
  as_root <- Sys.info()[["user"]] == "root"
  has <- function(p) suppressWarnings(requireNamespace(p, quietly = TRUE))
  if ("depmixS4" %in% pkgs && !has("depmixS4")) {
    if (!has("truncnorm")) try(utils::install.packages("truncnorm", lib = lib))
    if (!has("Rsolnp") || utils::packageVersion("Rsolnp") > "1.16")
      try(utils::install.packages(
        paste0(sub("/$", "", getOption("repos")[["CRAN"]]),
               "/src/contrib/Archive/Rsolnp/Rsolnp_1.16.tar.gz"),
        repos = NULL, type = "source", lib = lib))
  }
  if ("momentuHMM" %in% pkgs && !has("momentuHMM") && !has("sf") && as_root)
    system("apt-get install -y r-cran-sf r-cran-terra r-cran-raster > /dev/null 2>&1")
  for (p in pkgs) if (!has(p)) try(utils::install.packages(p, lib = lib))
  if (pomegranate && !has_pomegranate() && as_root)
    system("apt-get install -y python3-pomegranate > /dev/null 2>&1")
  invisible(lib)
}
