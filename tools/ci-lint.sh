#!/bin/sh
# lintr over the package (R/, tests/, vignettes/) with the settings of
# .lintr; fails on any finding. The object-usage linter resolves names in the
# installed package, so the lint runs against a build of this tree
# (QUORVAL_LIB, or one built here).
#
# .lintr turns off what the code's style contradicts on purpose: names of
# mathematical objects (T, Q, Szz), T as the number of time points,
# one-expression function bodies on the next line without braces, the
# cyclomatic complexity of the fitters; and, in tests, the line length of
# pinned messages and the usage linter (helpers come from helper-*.R).
set -e
cd "$(dirname "$0")/.."
root=$(pwd)
. tools/ci-common.sh
if ! Rscript -e 'quit(status = !requireNamespace("lintr", quietly = TRUE))'; then
  ci_apt r-cran-lintr || Rscript -e 'install.packages("lintr")'
fi
work=$(mktemp -d /tmp/quorval-lint.XXXXXX)
lib=$(ci_lib "$work")
status=0
R_LIBS="$lib${R_LIBS:+:$R_LIBS}" Rscript -e '
  lints <- lintr::lint_package(".")
  print(lints)
  cat(sprintf("ci-lint: %d finding(s)\n", length(lints)))
  quit(status = as.integer(length(lints) > 0))' || status=$?
rm -rf "$work"
exit "$status"
