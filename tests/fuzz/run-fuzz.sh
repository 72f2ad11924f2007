#!/usr/bin/env bash
# Fuzzes a part of the platform with libFuzzer.
#
#   run-fuzz.sh <target> <seconds> [work folder]   build the target with
#       clang (-fsanitize=fuzzer,address,undefined) straight from the
#       sources it fuzzes (the core's need no third-party library) and run
#       it for that many seconds on its seed corpus. Inputs it finds go to the work
#       folder, never into the repository. Exits non-zero when the target
#       crashes, leaks, or fails one of its checks; the input that did it is
#       kept in <work folder>/artifacts. The targets:
#         ae-reader   the Apple Event wire format reader (ae_reader_fuzz.cpp),
#                     seeds in corpus/ae
#         handlers    System Events' login item handlers on decoded events
#                     (handlers_fuzz.cpp), seeds in corpus/ae
#         transport   the transport's length-prefixed messages on a socket, at
#                     the server end and the sender (transport_fuzz.cpp),
#                     seeds in corpus/transport
#         image-reader  the image file reader, PNG and .icns
#                     (image_reader_fuzz.cpp), with libpng; one allocation
#                     past 64 MiB is a failure, since the reader decodes at
#                     most 16 MiB of pixels a file; seeds in corpus/image,
#                     small PNG and .icns files kept as they are
#         info-plist  the Info.plist reader: the bounds checked before libplist
#                     builds anything, then libplist (info_plist_fuzz.cpp),
#                     seeds in corpus/info-plist
#         strings-file  the InfoPlist.strings parser (strings_file_fuzz.cpp),
#                     seeds in corpus/strings
#   run-fuzz.sh --make-seeds                       write the seed corpora again
#       (after a change of the wire format).
#
# A target that needs files (a login item store, a runtime folder) gets a
# scratch folder of its own, VOSTREL_FUZZ_SCRATCH, on /dev/shm when it can
# be written (no disk writes for each input), removed when the run ends.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/../.." && pwd)
p=$root/platform
appleevents=("$p"/appleevents/*.cpp)
# Foundation as the core build has it, without ICU.
foundation=("$p"/foundation/{Object,FileManager,String,Collections,Values,URL,Log,StringCodeUnits}.cpp)
includes=(-DVOSTREL_CORE_ONLY=1)
for component in foundation corefoundation files appleevents processes loginitems; do
  includes+=(-I"$p/$component/include" -I"$p/$component/internal")
done

if [[ "${1:-}" == "--make-seeds" ]]; then
  tool=$(mktemp)
  trap 'rm -f "$tool"' EXIT
  "${CXX:-g++}" -std=c++20 -O1 "${includes[@]}" -I"$p/processes" "$here/make-ae-seeds.cpp" "${appleevents[@]}" \
    -o "$tool"
  rm -f "$here"/corpus/ae/*.aew "$here"/corpus/transport/*.bin
  mkdir -p "$here/corpus/ae" "$here/corpus/transport"
  "$tool" "$here/corpus"
  ls -l "$here"/corpus/*
  exit 0
fi

usage="usage: run-fuzz.sh ae-reader|handlers|transport|image-reader|info-plist|strings-file <seconds> [work folder] | --make-seeds"
target_name=${1:?$usage}
seconds=${2:?$usage}
libs=()
limits=()
case "$target_name" in
  ae-reader)
    sources=("$here/ae_reader_fuzz.cpp" "${appleevents[@]}")
    seeds=$here/corpus/ae ;;
  handlers)
    sources=("$here/handlers_fuzz.cpp" "$p/system-events/Handlers.cpp" "$p/loginitems/LoginItemStore.cpp" "$p/loginitems/DesktopEntry.cpp"
             "$p/loginitems/StartCommand.cpp" "$p/loginitems/OldListFile.cpp" "$p/loginitems/EntryCache.cpp"
             "$p"/files/{FolderWatch,FileStamp,XdgFolders}.cpp
      "${appleevents[@]}" "${foundation[@]}")
    includes+=(-I"$p/system-events")
    seeds=$here/corpus/ae ;;
  transport)
    sources=("$here/transport_fuzz.cpp" "$p"/processes/*.cpp "$p"/files/*.cpp "$p"/corefoundation/*.cpp
      "${appleevents[@]}" "${foundation[@]}")
    includes+=(-I"$p/processes")
    seeds=$here/corpus/transport ;;
  image-reader)
    sources=("$here/image_reader_fuzz.cpp" "$p/appkit/ImageReader.cpp")
    read -ra png <<< "$(pkg-config --cflags libpng)"
    includes+=(-I"$p/appkit" -I"$p/appkit/include" "${png[@]}")
    read -ra libs <<< "$(pkg-config --libs libpng)"
    limits=(-malloc_limit_mb=64)
    seeds=$here/corpus/image ;;
  info-plist)
    sources=("$here/info_plist_fuzz.cpp" "$p"/launchservices/{InfoPlist,PlistShape}.cpp "$p"/files/FileStamp.cpp)
    includes+=(-I"$p/launchservices/internal" -I"$p/launchservices/tests")
    read -ra libs <<< "$(pkg-config --cflags --libs libplist-2.0)"
    seeds=$here/corpus/info-plist ;;
  strings-file)
    # Foundation's core sources, for its UTF-8 and UTF-16 calls.
    sources=("$here/strings_file_fuzz.cpp" "$p"/launchservices/StringsFile.cpp "${foundation[@]}")
    includes+=(-I"$p/launchservices/internal")
    seeds=$here/corpus/strings ;;
  *) echo "$usage" >&2; exit 2 ;;
esac
[[ "$seconds" =~ ^[0-9]+$ ]] || { echo "seconds must be a whole number: $seconds" >&2; exit 2; }

cleanup=()
trap 'rm -rf "${cleanup[@]}"' EXIT
if [[ -n "${3:-}" ]]; then
  work=$3
  mkdir -p "$work"
else
  work=$(mktemp -d)
  cleanup+=("$work")
fi
scratch_parent=/dev/shm
[[ -d /dev/shm && -w /dev/shm ]] || scratch_parent=${TMPDIR:-/tmp}
scratch=$(mktemp -d "$scratch_parent/vostrel-fuzz-$target_name-XXXXXX")
cleanup+=("$scratch")

clang=${CXX_FUZZ:-$(command -v clang++-14 || command -v clang++ || true)}
[[ -n "$clang" ]] || { echo "run-fuzz.sh: no clang++ found (set CXX_FUZZ)" >&2; exit 2; }

target="$work/$target_name-fuzz"
"$clang" -std=c++20 -g -O1 -fno-omit-frame-pointer \
  -fsanitize=fuzzer,address,undefined -fno-sanitize-recover=undefined \
  "${includes[@]}" "${sources[@]}" "${libs[@]}" -o "$target" -lpthread

mkdir -p "$work/corpus" "$work/artifacts"
export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:allocator_may_return_null=1}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}
export VOSTREL_FUZZ_SCRATCH=$scratch
# The first folder receives new inputs; the seeds are only read.
"$target" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 "${limits[@]}" -max_len=65536 \
  -print_final_stats=1 -artifact_prefix="$work/artifacts/" "$work/corpus" "$seeds"
