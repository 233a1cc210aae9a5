#!/bin/sh
# Fails when a C++ source of src/ deviates from .clang-format, and shows the
# difference. clang-format comes from apt-get when it is missing (as root).
# Reformat with: clang-format -i --style=file src/*.cpp src/*.h
set -e
cd "$(dirname "$0")/.."
root=$(pwd)
. tools/ci-common.sh
command -v clang-format >/dev/null 2>&1 || ci_apt clang-format ||
  { echo "ci-format: clang-format is not installed"; exit 1; }
clang-format --version
status=0
for f in src/*.cpp src/*.h; do
  if ! clang-format --style=file "$f" | diff -u "$f" - >/tmp/quorval-format.$$ 2>&1; then
    cat /tmp/quorval-format.$$
    status=1
  fi
done
rm -f /tmp/quorval-format.$$
[ "$status" = 0 ] && echo "ci-format: every source follows .clang-format" ||
  echo "ci-format: sources deviate from .clang-format (see above)"
exit "$status"
