#!/bin/sh
# Runs the whole test suite (the malformed-call sweep included) on the normal
# build under valgrind's memcheck: R itself, and every child R process of the
# sweep, each with a log file of its own. Fails unless every log reports
# 0 errors and 0 bytes definitely lost.
#
# No suppressions are needed on this machine: R, Rcpp and the BLAS report
# nothing at present. Possibly and indirectly lost blocks are R's own memory
# held until exit, and are not counted.
#
# valgrind computes long double at double precision, so the one accuracy test
# that relies on 80-bit intermediates skips itself when QUORVAL_VALGRIND is set.
#
# QUORVAL_VALGRIND_FILTER, when set, restricts the run to the test files whose
# names match it (a testthat filter), for a quicker local look.
set -e
cd "$(dirname "$0")/.."
work=$(mktemp -d /tmp/quorval-valgrind.XXXXXX)
lib="$work/lib"
mkdir -p "$lib" "$work/logs"

if ! command -v valgrind >/dev/null 2>&1 && [ "$(id -u)" = 0 ]; then
  apt-get update -qq >/dev/null 2>&1 || true
  apt-get install -y -qq --no-install-recommends valgrind >/dev/null 2>&1
fi

start=$(date +%s)
MAKEFLAGS="-j$(nproc)" R CMD INSTALL --preclean -l "$lib" . >"$work/install.log" 2>&1 ||
  { cat "$work/install.log"; exit 1; }

vg="valgrind --leak-check=full --error-exitcode=1 --child-silent-after-fork=yes --log-file=$work/logs/vg.%p.log"
status=0
if [ -n "$QUORVAL_VALGRIND_FILTER" ]; then
  QUORVAL_VALGRIND=1 R_LIBS="$lib" QUORVAL_SWEEP_DEBUGGER="$vg" QUORVAL_SWEEP_TIMEOUT=5000 \
    R -d "$vg" --no-save --no-restore --slave -e \
    "res <- as.data.frame(testthat::test_dir('tests/testthat', package = 'quorval',
       load_package = 'installed', filter = Sys.getenv('QUORVAL_VALGRIND_FILTER'),
       stop_on_failure = FALSE)); quit(status = as.integer(any(res\$failed > 0 | res\$error)))" \
    >"$work/tests.log" 2>&1 || status=$?
else
  QUORVAL_VALGRIND=1 R_LIBS="$lib" QUORVAL_SWEEP_DEBUGGER="$vg" QUORVAL_SWEEP_TIMEOUT=5000 \
    R -d "$vg" --no-save --no-restore --slave -f tools/run-tests.R \
    >"$work/tests.log" 2>&1 || status=$?
fi
end=$(date +%s)
# The error console of the tests is long (every matrix error prints); keep the end.
tail -40 "$work/tests.log"

errors=0
lost=0
logs=0
for f in "$work"/logs/vg.*.log; do
  [ -f "$f" ] || continue
  if ! grep -q "ERROR SUMMARY" "$f"; then
    echo "ci-valgrind: $f has no summary (the process did not finish):"
    tail -20 "$f"
    status=1
    continue
  fi
  logs=$((logs + 1))
  e=$(sed -n 's/.*ERROR SUMMARY: \([0-9,]*\) errors.*/\1/p' "$f" | tr -d , | tail -1)
  l=$(sed -n 's/.*definitely lost: \([0-9,]*\) bytes.*/\1/p' "$f" | tr -d , | tail -1)
  [ -n "$l" ] || l=0
  if [ "$e" != 0 ] || [ "$l" != 0 ]; then
    echo "ci-valgrind: $f: $e errors, $l bytes definitely lost"
    grep -E -A25 "Invalid|Conditional|uninitialised|definitely lost in" "$f" | head -80
  fi
  errors=$((errors + e))
  lost=$((lost + l))
done
echo "ci-valgrind: $logs processes checked, $errors errors, $lost bytes definitely lost; $((end - start)) s"
if [ "$errors" != 0 ] || [ "$lost" != 0 ] || [ "$logs" = 0 ]; then status=1; fi
[ "$status" = 0 ] && rm -rf "$work"
exit "$status"
