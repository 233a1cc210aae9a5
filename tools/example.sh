#!/bin/sh
# Installs the dependencies and the package, then runs the worked example.
set -e
cd "$(dirname "$0")/.."
sh tools/deps.sh
R CMD INSTALL --no-test-load . >/dev/null
Rscript tools/example.R
