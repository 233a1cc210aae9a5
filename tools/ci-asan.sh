#!/bin/sh
# Builds quorval with AddressSanitizer and UndefinedBehaviorSanitizer into a
# library of its own and runs the whole test suite (the malformed-call sweep
# included) with the sanitizer runtime preloaded into R. Fails when the tests
# fail or when any sanitizer report appears in their output.
#
# R itself is not instrumented, so leak detection is off (R keeps memory
# until exit by design). Single allocations are capped at 4 GiB and fail as
# a null pointer, which Armadillo turns into std::bad_alloc: calls that ask
# for absurd sizes then end in an R error at once, as they do under the
# address-space ceiling of the normal run, which the sanitizer's reserved
# shadow memory rules out here.
set -e
cd "$(dirname "$0")/.."
root=$(pwd)
. tools/ci-common.sh
work=$(mktemp -d /tmp/quorval-asan.XXXXXX)
lib="$work/lib"
mkdir -p "$lib"

san="-fsanitize=address,undefined -fno-omit-frame-pointer"
cat >"$work/Makevars" <<EOF
CC = gcc $san
CXX = g++ -std=gnu++14 $san
CXX11 = g++ $san
CXX14 = g++ $san
CXX17 = g++ $san
CFLAGS = -g -O1
CXXFLAGS = -g -O1
CXX11FLAGS = -g -O1
CXX14FLAGS = -g -O1
CXX17FLAGS = -g -O1
LDFLAGS = $san
EOF

start=$(date +%s)
# Built from a copy of the tree, so that other builds may run alongside. The
# instrumented library cannot be test-loaded without the preloaded runtime.
ci_copy "$work/src"
R_MAKEVARS_USER="$work/Makevars" MAKEFLAGS="${MAKEFLAGS:--j$(nproc)}" \
  R CMD INSTALL --no-test-load -l "$lib" "$work/src" >"$work/install.log" 2>&1 ||
  { cat "$work/install.log"; exit 1; }

# Reports also go to files, one per process: the sweep's child R processes
# inherit these settings, and their console is not the test log.
asan_rt=$(gcc -print-file-name=libasan.so)
mkdir -p "$work/reports"
status=0
LD_PRELOAD="$asan_rt" \
ASAN_OPTIONS="halt_on_error=1:detect_leaks=0:allocator_may_return_null=1:max_allocation_size_mb=4096:log_path=$work/reports/asan" \
UBSAN_OPTIONS="halt_on_error=1:print_stacktrace=1:log_path=$work/reports/ubsan" \
R_LIBS="$lib" \
  Rscript tools/run-tests.R >"$work/tests.log" 2>&1 || status=$?
end=$(date +%s)
cat "$work/tests.log"

pattern='runtime error:|ERROR: AddressSanitizer|ERROR: LeakSanitizer|SUMMARY: (Address|UndefinedBehavior)Sanitizer'
reports=$(cat "$work/tests.log" "$work"/reports/* 2>/dev/null | grep -E -c "$pattern" || true)
if [ "$reports" != 0 ]; then
  echo "ci-asan: $reports sanitizer report lines:"
  for f in "$work"/reports/*; do [ -f "$f" ] && { echo "== $f"; head -60 "$f"; }; done
  grep -E "$pattern" "$work/tests.log" | head -20
  status=1
fi
echo "ci-asan: sanitizer report lines: $reports"
echo "ci-asan: build and tests took $((end - start)) s; exit status $status"
[ "$status" = 0 ] && rm -rf "$work"
exit "$status"
