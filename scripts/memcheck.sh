#!/usr/bin/env bash
# Runs the C++ tests (label cxx, those that need no display) of a build
# under valgrind's memcheck and fails on any error or definite leak in a
# test process. Children that a test forks are not checked (they end with
# _exit, keeping what they inherited); programs it starts run natively.
#   scripts/memcheck.sh <build dir>
set -euo pipefail
build=$(cd "${1:?usage: scripts/memcheck.sh <build dir>}" && pwd)
here=$(cd "$(dirname "$0")/.." && pwd)
logs=$build/Testing/Temporary
rm -f "$logs"/MemoryChecker.*.log
options="--leak-check=full --errors-for-leak-kinds=definite --show-leak-kinds=definite"
options+=" --child-silent-after-fork=yes --num-callers=30 --suppressions=$here/tests/valgrind/vostrel.supp"
# The export and install checks and the leftover check are shell scripts,
# not test programs; the last runs on its own after the others, outside
# valgrind.
ctest --test-dir "$build" -T memcheck -L cxx -LE display -E '^(library_(exports|install)|platform_exports|no_leftovers)$' \
  -j"$(nproc)" --timeout 1800 --overwrite "MemoryCheckCommandOptions=$options"
leftovers=0
ctest --test-dir "$build" -R '^no_leftovers$' --output-on-failure || leftovers=1
bad=$(grep -lE "ERROR SUMMARY: [1-9]" "$logs"/MemoryChecker.*.log || true)
if [[ -n $bad ]]; then
  for log in $bad; do
    echo "== memcheck errors in $(grep -m1 'Command:' "$log" | sed 's/.*Command: //')" >&2
    grep -E "^==[0-9]+== " "$log" | sed -n '/ERROR SUMMARY/q;p' | tail -n +6 >&2
  done
  exit 1
fi
[[ $leftovers == 0 ]] || exit 1
echo "memcheck: $(ls "$logs"/MemoryChecker.*.log | wc -l) test programs, no errors, no definite leaks"
