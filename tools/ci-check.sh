#!/bin/sh
# Builds the source tarball and runs R CMD check --as-cran on it. Fails on any
# ERROR or WARNING, and on any NOTE other than the new-submission note (and
# the ones that only come from having no network).
set -e
cd "$(dirname "$0")/.."
root=$(pwd)
. tools/ci-common.sh
export MAKEFLAGS="${MAKEFLAGS:--j$(nproc)}"
out=${QUORVAL_CHECK_DIR:-$(mktemp -d)}
mkdir -p "$out"
pkg=$(sed -n 's/^Package: *//p' DESCRIPTION)
ver=$(sed -n 's/^Version: *//p' DESCRIPTION)
# Built from a copy of the tree (the vignette build compiles the package),
# so that other builds may run alongside.
ci_copy "$out/$pkg"
cd "$out"
R CMD build --no-manual "$pkg" >"$out/build.log" 2>&1 || { cat "$out/build.log"; exit 1; }
# No network here: no remote incoming checks and no clock check.
export _R_CHECK_CRAN_INCOMING_REMOTE_=false _R_CHECK_SYSTEM_CLOCK_=false
export _R_CHECK_FORCE_SUGGESTS_=true
# R's flags on this machine carry -g, whose debug information alone makes the
# library pass the installed-size threshold; check an optimised build.
printf 'CFLAGS = -O2\nCXXFLAGS = -O2\nCXX11FLAGS = -O2\nCXX14FLAGS = -O2\nCXX17FLAGS = -O2\n' >Makevars.check
export R_MAKEVARS_USER="$PWD/Makevars.check"
status=0
R CMD check --as-cran --no-manual "${pkg}_${ver}.tar.gz" >check.log 2>&1 || status=$?
sed -n '/^Status:/p' check.log
# The incoming-feasibility note is allowed when all it says is that this is a
# new submission (plus the maintainer line).
log="${pkg}.Rcheck/00check.log"
bad=$(awk '
  /^\* checking CRAN incoming feasibility/ { incoming = 1 }
  /^\* / && !/^\* checking CRAN incoming feasibility/ { incoming = 0 }
  /\.\.\. (ERROR|WARNING)/ { print; next }
  /\.\.\. NOTE/ && !incoming { print }
' "$log")
incoming=$(awk '
  /^\* checking CRAN incoming feasibility/ { on = 1; next }
  /^\* / { on = 0 }
  on && NF && !/^Maintainer:/ && !/New submission/ { print }
' "$log")
if [ "$status" -ne 0 ] || [ -n "$bad" ] || [ -n "$incoming" ]; then
  echo "R CMD check found problems:"
  [ -n "$bad" ] && echo "$bad"
  [ -n "$incoming" ] && echo "$incoming"
  cat "$log"
  exit 1
fi
echo "R CMD check: clean (log in $out/$log)"
