#!/usr/bin/env bash
# The installed libvostrel-platform exports its public interface and keeps
# the rest local:
#   - nothing of the C++ runtime or the standard library, and nothing of a
#     namespace that no public header opens (vostrel::ls, vostrel::proc, ...);
#   - the calls a C caller of the login item module needs, and the Apple
#     Event calls, by their C names;
#   - every platform symbol that the installed programs and libraries which
#     link it import (libVostrel.so, the toolkit module, the C interface
#     test), since installed they run against this library and not the
#     build's, which exports everything;
#   - its SONAME.
#   check-platform-exports.sh <public library> <build library> <public include dirs...> -- <importers...>
set -euo pipefail
public=$1
build=$2
shift 2
includes=()
while [ $# -gt 0 ] && [ "$1" != -- ]; do includes+=("$1"); shift; done
shift
importers=("$@")

exported=$(nm -D --defined-only "$public" | awk '{print $3}' | sed 's/@.*//' | sort -u)
demangled=$(c++filt <<<"$exported")
status=0

# The namespaces the public headers open, as prefixes of demangled names.
headers=()
for dir in "${includes[@]}"; do headers+=("$dir"/platform/*.h); done
mapfile -t namespaces < <(sed -n 's/^namespace \([A-Za-z_:][A-Za-z0-9_:]*\) {.*/\1/p' "${headers[@]}" | sort -u)
while IFS= read -r name; do
  case $name in
    std::*|__gnu_cxx::*|"typeinfo for std::"*|"vtable for std::"*|"guard variable for std::"*)
      echo "exported from the standard library: $name" >&2; status=1; continue ;;
  esac
  bare=${name#typeinfo name for }; bare=${bare#typeinfo for }; bare=${bare#vtable for }; bare=${bare#VTT for }
  bare=${bare#guard variable for }
  case $bare in
    vostrel::*)
      scope=${bare%%(*}; scope=${scope%::*}
      known=
      for ns in "${namespaces[@]}"; do
        if [ "$scope" = "$ns" ] || [[ $scope == "$ns"::[A-Z]* ]]; then known=yes; fi
      done
      [ -n "$known" ] || { echo "exported from a namespace no public header opens: $name" >&2; status=1; }
      ;;
  esac
done <<<"$demangled"

for symbol in CFRelease CFRetain CFArrayGetCount CFArrayGetValueAtIndex CFDictionaryGetValue CFBooleanGetValue \
              CFURLCreateFromFileSystemRepresentation CFURLGetFileSystemRepresentation CFStringCreateWithCString \
              CFStringGetCString CFStringMakeConstantString FSPathMakeRef FSRefMakePath CFURLCreateFromFSRef \
              kCFBooleanTrue kCFBooleanFalse kCFTypeArrayCallBacks kCFTypeDictionaryKeyCallBacks \
              AECreateDesc AEDisposeDesc AEGetParamDesc AESendMessage CreateObjSpecifier; do
  grep -qx "$symbol" <<<"$exported" || { echo "not exported by its C name: $symbol" >&2; status=1; }
done

# Imports are checked against the build's library: a symbol it defines is a
# platform symbol (the others are the C++ runtime's, GTK's, ...).
platform_symbols=$(nm -D --defined-only "$build" | awk '{print $3}' | sed 's/@.*//' | sort -u)
for importer in "${importers[@]}"; do
  missing=$(nm -D --undefined-only "$importer" | awk '{print $2}' | sed 's/@.*//' | sort -u |
    comm -12 - <(echo "$platform_symbols") | comm -23 - <(echo "$exported"))
  if [ -n "$missing" ]; then
    echo "$(basename "$importer") needs platform symbols the installed library keeps local:" >&2
    c++filt <<<"$missing" | sed 's/^/  /' >&2
    status=1
  fi
done

readelf -d "$public" | grep -q 'SONAME.*\[libvostrel-platform.so.1\]' || { echo "SONAME is not libvostrel-platform.so.1" >&2; status=1; }
[ $status -eq 0 ] || exit $status
echo "exports of the installed $(basename "$public"): $(wc -l <<<"$exported") symbols of the public interface" \
     "(the build's library: $(wc -l <<<"$platform_symbols"))"
