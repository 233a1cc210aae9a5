#!/bin/sh
# Installs what building and testing quorval needs; quick when it is all there.
# Debian's prebuilt r-cran-* packages first (as root), then install.packages()
# from the repositories R is configured with (getOption("repos")).
# `sh tools/deps.sh ci` adds the tools of the CI jobs: lintr, clang-format and
# valgrind.
set -e
PKGS="Rcpp RcppArmadillo testthat mvtnorm expm callr ps knitr rmarkdown progressr numDeriv MASS generics zoo xts"
[ "$1" = ci ] && PKGS="$PKGS lintr"
[ -n "$QUORVAL_EXTRA_PKGS" ] && PKGS="$PKGS $QUORVAL_EXTRA_PKGS"
# The vignette is built with pandoc and R CMD check --as-cran wants qpdf;
# no R package brings them.
TOOLS="pandoc qpdf"
[ "$1" = ci ] && TOOLS="$TOOLS clang-format valgrind"
root=$([ "$(id -u)" = 0 ] && command -v apt-get >/dev/null 2>&1 && echo yes || true)
tools=""
for t in $TOOLS; do command -v "$t" >/dev/null 2>&1 || tools="$tools $t"; done
if [ -n "$tools" ] && [ -n "$root" ]; then
  echo "installing:$tools"
  apt-get update -qq >/dev/null 2>&1 || true
  # shellcheck disable=SC2086
  apt-get install -y -qq --no-install-recommends $tools >/dev/null 2>&1 || true
fi
# The MPI test (tests/testthat/test-mpi.R) needs Rmpi, snow and an MPI
# launcher, which Debian's packages bring together; without them it skips.
# Looked up without loading Rmpi, which would start MPI.
if [ -n "$root" ] && ! Rscript -e 'quit(status = as.integer(length(find.package(c("Rmpi", "snow"), quiet = TRUE)) < 2))' >/dev/null 2>&1; then
  echo "installing: r-cran-rmpi r-cran-snow"
  apt-get update -qq >/dev/null 2>&1 || true
  apt-get install -y -qq --no-install-recommends r-cran-rmpi r-cran-snow >/dev/null 2>&1 || true
fi
missing=$(Rscript -e 'p <- commandArgs(TRUE); cat(p[!vapply(p, requireNamespace, NA, quietly = TRUE)])' $PKGS)
[ -z "$missing" ] && exit 0
echo "installing: $missing"
if [ -n "$root" ]; then
  debs=""
  for p in $missing; do debs="$debs r-cran-$(echo "$p" | tr 'A-Z' 'a-z')"; done
  apt-get update -qq >/dev/null 2>&1 || true
  # shellcheck disable=SC2086
  apt-get install -y -qq --no-install-recommends $debs >/dev/null 2>&1 || true
fi
Rscript -e 'p <- commandArgs(TRUE); p <- p[!vapply(p, requireNamespace, NA, quietly = TRUE)]
  if (length(p)) {
    repos <- getOption("repos")
    if (!length(repos) || any(repos == "@CRAN@"))
      stop("no package repository is configured: set options(repos = ...) in an Rprofile",
           call. = FALSE)
    install.packages(p)
  }' $missing
