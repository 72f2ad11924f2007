#!/usr/bin/env bash
# Fuzzes one of the platform's readers with libFuzzer.
#
#   run-fuzz.sh <target> <seconds> [work folder]   build the target with clang
#       (-fsanitize=fuzzer,address,undefined) straight from the reader's
#       sources and run it for that many seconds on its seed corpus in
#       corpus/<target>. Inputs it finds go to the work folder, never into
#       the repository. Exits non-zero when the target crashes, leaks, or
#       fails one of its checks; the input that did it is kept in
#       <work folder>/artifacts.
#   run-fuzz.sh ae --make-seeds                    write the Apple Event seed
#       corpus again (after a change of the wire format).
#
# The targets:
#   ae     the Apple Event wire format reader (ae_reader_fuzz.cpp), whose
#          sources need no third-party library;
#   image  the image file reader, PNG and .icns (image_reader_fuzz.cpp), with
#          libpng; one allocation past 64 MiB is a failure, since the reader
#          decodes at most 16 MiB of pixels a file. Its seeds are small PNG
#          and .icns files, kept as they are.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/../.." && pwd)
usage="usage: run-fuzz.sh ae|image <seconds> [work folder] | run-fuzz.sh ae --make-seeds"

name=${1:?$usage}
case "$name" in
  ae)
    sources=("$root"/platform/appleevents/*.cpp)
    flags=(-I"$root/platform/foundation/include" -I"$root/platform/foundation/internal"
      -I"$root/platform/appleevents/include" -I"$root/platform/appleevents/internal")
    libs=()
    limits=() ;;
  image)
    sources=("$root/platform/appkit/ImageReader.cpp")
    read -ra png <<< "$(pkg-config --cflags libpng)"
    flags=(-I"$root/platform/appkit" -I"$root/platform/appkit/include" -I"$root/platform/foundation/include"
      "${png[@]}")
    read -ra libs <<< "$(pkg-config --libs libpng)"
    limits=(-malloc_limit_mb=64) ;;
  *) echo "$usage" >&2; exit 2 ;;
esac

if [[ "${2:-}" == "--make-seeds" && "$name" == ae ]]; then
  tool=$(mktemp)
  trap 'rm -f "$tool"' EXIT
  "${CXX:-g++}" -std=c++20 -O1 "${flags[@]}" "$here/make-ae-seeds.cpp" "${sources[@]}" -o "$tool"
  rm -f "$here"/corpus/ae/*.aew
  "$tool" "$here/corpus/ae"
  ls -l "$here/corpus/ae"
  exit 0
fi

seconds=${2:?$usage}
[[ "$seconds" =~ ^[0-9]+$ ]] || { echo "seconds must be a whole number: $seconds" >&2; exit 2; }
if [[ -n "${3:-}" ]]; then
  work=$3
  mkdir -p "$work"
else
  work=$(mktemp -d)
  trap 'rm -rf "$work"' EXIT
fi

clang=${CXX_FUZZ:-$(command -v clang++-14 || command -v clang++ || true)}
[[ -n "$clang" ]] || { echo "run-fuzz.sh: no clang++ found (set CXX_FUZZ)" >&2; exit 2; }

target="$work/$name-reader-fuzz"
"$clang" -std=c++20 -g -O1 -fno-omit-frame-pointer \
  -fsanitize=fuzzer,address,undefined -fno-sanitize-recover=undefined \
  "${flags[@]}" "$here/${name}_reader_fuzz.cpp" "${sources[@]}" "${libs[@]}" -o "$target"

mkdir -p "$work/corpus" "$work/artifacts"
export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:allocator_may_return_null=1}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}
# The first folder receives new inputs; the seeds are only read.
exec "$target" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 "${limits[@]}" -max_len=65536 \
  -print_final_stats=1 -artifact_prefix="$work/artifacts/" "$work/corpus" "$here/corpus/$name"
