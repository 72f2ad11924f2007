#!/usr/bin/env bash
# libVostrel exports exactly the library's own symbols: the list beside this
# script, nothing more (no JNI_OnLoad, no platform or C++ runtime symbols)
# and nothing less. Also checks the SONAME and that the platform library is
# found through RUNPATH.
set -euo pipefail
lib=$1
expected=$2
actual=$(nm -D --defined-only "$lib" | awk '{print $3}' | sed 's/@.*//' | sort -u)
if ! diff <(sort -u "$expected") <(echo "$actual"); then
  echo "export list of $lib differs from $expected (< expected, > actual)" >&2
  exit 1
fi
readelf -d "$lib" | grep -q 'SONAME.*\[libVostrel.so.1\]' || { echo "SONAME is not libVostrel.so.1" >&2; exit 1; }
readelf -d "$lib" | grep -q 'RUNPATH.*\$ORIGIN' || { echo "no RUNPATH \$ORIGIN" >&2; exit 1; }
# Read whole before it is searched: grep -q stopping early would cut ldd
# off with SIGPIPE, which pipefail reports as a failure.
loaded=$(ldd "$lib")
grep -q 'libvostrel-platform.so.1 => /' <<<"$loaded" || { echo "libvostrel-platform not found by the loader" >&2; echo "$loaded" >&2; exit 1; }
echo "exports of $(basename "$lib"): $(echo "$actual" | wc -l) symbols, as expected"
