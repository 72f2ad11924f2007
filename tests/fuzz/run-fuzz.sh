#!/usr/bin/env bash
# Fuzzes one of the platform's readers of bytes from elsewhere with
# libFuzzer:
#   ae-reader     the Apple Event wire format reader (seeds in corpus/ae)
#   info-plist    the Info.plist reader and the shape counted before
#                 libplist builds anything (corpus/info-plist)
#   strings-file  the InfoPlist.strings parser (corpus/strings)
#
#   run-fuzz.sh <target> <seconds> [work folder]   build the target with
#       clang (-fsanitize=fuzzer,address,undefined) straight from the
#       reader's sources (and libplist's pkg-config flags for info-plist),
#       and run it for that many seconds on its seed corpus. Inputs it finds
#       go to the work folder, never into the repository. Exits non-zero
#       when the target crashes, leaks, outgrows its memory limit or fails
#       one of its checks; the input that did it is kept in
#       <work folder>/artifacts.
#   run-fuzz.sh ae-reader --make-seeds            write the Apple Event seed
#       corpus again (after a change of the wire format).
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/../.." && pwd)
p=$root/platform
usage="usage: run-fuzz.sh ae-reader|info-plist|strings-file <seconds> [work folder] | ae-reader --make-seeds"
target=${1:?$usage}
flags=()
case "$target" in
  ae-reader)
    sources=("$p"/appleevents/*.cpp)
    includes=(foundation/include foundation/internal appleevents/include appleevents/internal)
    corpus=ae ;;
  info-plist)
    sources=("$p"/launchservices/{InfoPlist,PlistShape}.cpp "$p"/files/FileStamp.cpp)
    includes=(launchservices/internal launchservices/tests files/internal foundation/internal)
    read -ra flags <<< "$(pkg-config --cflags --libs libplist-2.0)"
    corpus=info-plist ;;
  strings-file)
    # Foundation's core sources, for its UTF-8 and UTF-16 calls.
    sources=("$p"/launchservices/StringsFile.cpp
      "$p"/foundation/{Object,FileManager,String,Collections,Values,URL,Log,StringCodeUnits}.cpp)
    includes=(launchservices/internal foundation/include foundation/internal)
    flags=(-DVOSTREL_CORE_ONLY=1 -pthread)
    corpus=strings ;;
  *) echo "$usage" >&2; exit 2 ;;
esac
includes=("${includes[@]/#/-I$p/}")

if [[ "${2:-}" == "--make-seeds" && "$target" == ae-reader ]]; then
  tool=$(mktemp)
  trap 'rm -f "$tool"' EXIT
  "${CXX:-g++}" -std=c++20 -O1 "${includes[@]}" "$here/make-ae-seeds.cpp" "${sources[@]}" -o "$tool"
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

fuzzer="$work/${target}-fuzz"
"$clang" -std=c++20 -g -O1 -fno-omit-frame-pointer \
  -fsanitize=fuzzer,address,undefined -fno-sanitize-recover=undefined \
  "${includes[@]}" "$here/${target//-/_}_fuzz.cpp" "${sources[@]}" "${flags[@]}" -o "$fuzzer"

mkdir -p "$work/corpus" "$work/artifacts"
export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:allocator_may_return_null=1}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}
# The first folder receives new inputs; the seeds are only read.
exec "$fuzzer" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 -max_len=65536 \
  -print_final_stats=1 -artifact_prefix="$work/artifacts/" "$work/corpus" "$here/corpus/$corpus"
