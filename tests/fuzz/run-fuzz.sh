#!/usr/bin/env bash
# Fuzzes the Apple Event wire format reader with libFuzzer.
#
#   run-ae-fuzz.sh <seconds> [work folder]   build the target with clang
#       (-fsanitize=fuzzer,address,undefined) straight from the reader's
#       sources, which need no third-party library, and run it for that many
#       seconds on the seed corpus in corpus/ae. Inputs it finds go to the
#       work folder, never into the repository. Exits non-zero when the
#       target crashes, leaks, or fails one of its checks; the input that
#       did it is kept in <work folder>/artifacts.
#   run-ae-fuzz.sh --make-seeds              write the seed corpus again
#       (after a change of the wire format).
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/../.." && pwd)
sources=("$root"/platform/appleevents/*.cpp)
includes=(-I"$root/platform/foundation/include" -I"$root/platform/foundation/internal"
  -I"$root/platform/appleevents/include" -I"$root/platform/appleevents/internal")

if [[ "${1:-}" == "--make-seeds" ]]; then
  tool=$(mktemp)
  trap 'rm -f "$tool"' EXIT
  "${CXX:-g++}" -std=c++20 -O1 "${includes[@]}" "$here/make-ae-seeds.cpp" "${sources[@]}" -o "$tool"
  rm -f "$here"/corpus/ae/*.aew
  "$tool" "$here/corpus/ae"
  ls -l "$here/corpus/ae"
  exit 0
fi

seconds=${1:?usage: run-ae-fuzz.sh <seconds> [work folder] | --make-seeds}
[[ "$seconds" =~ ^[0-9]+$ ]] || { echo "seconds must be a whole number: $seconds" >&2; exit 2; }
if [[ -n "${2:-}" ]]; then
  work=$2
  mkdir -p "$work"
else
  work=$(mktemp -d)
  trap 'rm -rf "$work"' EXIT
fi

clang=${CXX_FUZZ:-$(command -v clang++-14 || command -v clang++ || true)}
[[ -n "$clang" ]] || { echo "run-ae-fuzz.sh: no clang++ found (set CXX_FUZZ)" >&2; exit 2; }

target="$work/ae-reader-fuzz"
"$clang" -std=c++20 -g -O1 -fno-omit-frame-pointer \
  -fsanitize=fuzzer,address,undefined -fno-sanitize-recover=undefined \
  "${includes[@]}" "$here/ae_reader_fuzz.cpp" "${sources[@]}" -o "$target"

mkdir -p "$work/corpus" "$work/artifacts"
export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:allocator_may_return_null=1}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}
# The first folder receives new inputs; the seeds are only read.
exec "$target" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 -max_len=65536 \
  -print_final_stats=1 -artifact_prefix="$work/artifacts/" "$work/corpus" "$here/corpus/ae"
