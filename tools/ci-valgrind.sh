#!/bin/sh
# Runs the kernel tests and the malformed-call sweep on the normal build under
# valgrind's memcheck: R itself, and every child R process of the sweep, each
# with a log file of its own. Fails unless every log reports 0 errors and 0
# bytes definitely lost.
#
# No suppressions are needed on this machine: R, Rcpp and the BLAS report
# nothing at present. Possibly and indirectly lost blocks are R's own memory
# held until exit, and are not counted.
#
# valgrind computes long double at double precision, so the one accuracy test
# that relies on 80-bit intermediates skips itself when QUORVAL_VALGRIND is set.
#
# QUORVAL_VALGRIND_FILTER picks the test files (a regular expression on their
# names without "test-" and ".R"). By default: the files that test the
# compiled code (add a new kernel test file here), and the sweep; the R-level
# fits and checks run natively and under the sanitizers, where they are quick.
# Set it to "." for the whole suite. QUORVAL_LIB: a library that already holds
# the normal build (.ci/run passes its own); otherwise one is built here.
set -e
cd "$(dirname "$0")/.."
root=$(pwd)
. tools/ci-common.sh
kernels='^(continuous-inference|discrete-inference|emission|engine.*|geometric|interface'
kernels="$kernels"'|matrix-exp|matrix-toolkit|mvdnorm|sampling|semi-markov|simulation|sweep'
kernels="$kernels"'|viterbi)$'
filter=${QUORVAL_VALGRIND_FILTER:-$kernels}
work=$(mktemp -d /tmp/quorval-valgrind.XXXXXX)
mkdir -p "$work/logs"

if ! command -v valgrind >/dev/null 2>&1; then
  ci_apt valgrind || { echo "ci-valgrind: valgrind is not installed"; exit 1; }
fi

start=$(date +%s)
lib=$(ci_lib "$work")
echo "ci-valgrind: test files matching $filter"

vg="valgrind --leak-check=full --error-exitcode=1 --child-silent-after-fork=yes --log-file=$work/logs/vg.%p.log"
status=0
QUORVAL_VALGRIND=1 R_LIBS="$lib${R_LIBS:+:$R_LIBS}" QUORVAL_SWEEP_DEBUGGER="$vg" \
  QUORVAL_SWEEP_TIMEOUT=5000 QUORVAL_VALGRIND_FILTER="$filter" \
  R -d "$vg" --no-save --no-restore --slave -e "
    res <- as.data.frame(testthat::test_dir('tests/testthat', package = 'quorval',
      load_package = 'installed', filter = Sys.getenv('QUORVAL_VALGRIND_FILTER'),
      reporter = 'summary', stop_on_failure = FALSE))
    secs <- tapply(res\$real, res\$file, sum)
    cat('\\nseconds per file:', paste(names(secs), round(secs), sep = ' ', collapse = ', '))
    cat(sprintf('\\n%d passed, %d failed, %d skipped in %d files\\n', sum(res\$passed),
                sum(res\$failed) + sum(res\$error), sum(res\$skipped), length(secs)))
    quit(status = as.integer(any(res\$failed > 0 | res\$error)))" \
  >"$work/tests.log" 2>&1 || status=$?
end=$(date +%s)
cat "$work/tests.log"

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
