#!/usr/bin/env bash
# The Debian package as a user meets it: made by scripts/package.sh (lintian
# where it is installed), unpacked with dpkg-deb -x into a folder of the
# test's own, and the demo host run from the unpacked jar alone: no build
# tree on PATH or java.library.path, nothing in the package naming the
# build folder, the library found from the jar, System Events from the
# unpacked libexec/vostrel.
#   check-package.sh <build dir> <folder tag>
set -euo pipefail
build=$(cd "$1" && pwd)
here=$(cd "$(dirname "$0")/../.." && pwd)
tmp=$(mktemp -d "/tmp/vostrel-t-$2-package.XXXXXX")
trap 'rm -rf "$tmp"' EXIT

deb=$("$here/scripts/package.sh" "$build" "$tmp" --lintian-if-present | tail -n 1)
depends=$(dpkg-deb --field "$deb" Depends)
for library in libc6 libstdc++6 libplist3 libicu72 libpng16-16 libjpeg62-turbo libgtk-3-0; do
  grep -q "\b$library\b" <<<"$depends" || { echo "Depends lacks $library: $depends" >&2; exit 1; }
done
root=$tmp/root
dpkg-deb -x "$deb" "$root"
if grep -rlF "$build" "$root"; then
  echo "the files above name the build folder $build" >&2
  exit 1
fi
[ "$(readlink "$root/usr/lib/jni/libVostrel.so")" = ../libVostrel.so.1 ] || { echo "no /usr/lib/jni link" >&2; exit 1; }

report=$(env -i PATH=/usr/bin:/bin "$here/demo/run-demo.sh" "$root/usr/share/java/vostrel.jar" \
           --no-chooser --icons "$tmp/icons" 2>"$tmp/stderr") || { cat "$tmp/stderr" >&2; echo "$report"; exit 1; }
echo "$report"
grep -qF "library:       $root/usr/lib/libVostrel.jnilib" <<<"$report" || { echo "the library was not the unpacked one" >&2; exit 1; }
grep -q " 0 not built yet, 0 threw" <<<"$report" || { echo "a call failed" >&2; exit 1; }
grep -q "^login items  *checkMivraLoginItem() *true" <<<"$report" || { echo "the login item was not added" >&2; exit 1; }
[ -s "$tmp/icons/icon-txt-48.jpg" ] || { echo "no icon written to $tmp/icons" >&2; exit 1; }
if grep -q "WARNING in native method\|FATAL ERROR in native method" "$tmp/stderr"; then
  cat "$tmp/stderr" >&2
  exit 1
fi
