#!/usr/bin/env bash
# The installed tree as a C caller of the login item module meets it:
# `cmake --install` under a prefix other than the configured one, the
# layout a packager expects, then a C11 program built against it alone with
# `pkg-config --cflags --libs vostrel` (and again through the CMake
# package) that lists, adds and removes login items, and a C++ program on
# the platform's Foundation classes. System Events must be
# the installed one, started from <prefix>/libexec/vostrel.
#   check-install.sh <build dir> <folder tag> <C compiler> [<toolchain file>]
# (the build's compiler and toolchain, so a cross build's tree is checked
# with programs of its own processor)
set -euo pipefail
build=$1
cc=$3
toolchain=()
[ -z "${4:-}" ] || toolchain=(-DCMAKE_TOOLCHAIN_FILE="$4")
here=$(cd "$(dirname "$0")" && pwd)
. "$here/../../scripts/started-here.sh"
tmp=$(mktemp -d "/tmp/vostrel-t-$2-install.XXXXXX")
trap 'stop_started_here "$tmp/run"; rm -rf "$tmp"' EXIT
prefix=$tmp/prefix

cmake --install "$build" --prefix "$prefix" >/dev/null
libdir=$(sed -n 's/^CMAKE_INSTALL_LIBDIR:PATH=//p' "$build/CMakeCache.txt")
# A build without the Java side (a cross build) installs no jar.
java_files=
if grep -q '^VOSTREL_JAVA:BOOL=ON$' "$build/CMakeCache.txt"; then
  java_files="share/java/vostrel.jar share/doc/vostrel/vostrel-javadoc.jar"
fi
for f in "$libdir/libVostrel.so.1" "$libdir/libVostrel.jnilib" "$libdir/libvostrel-platform.so.1" \
         "$libdir/libvostrel-appkit-gtk.so" "$libdir/libvostrel-appkit-svg.so" \
         "$libdir/libvostrel-launchservices-mime.so" "$libdir/pkgconfig/vostrel.pc" "$libdir/cmake/Vostrel/VostrelConfig.cmake" \
         include/vostrel/LoginItemsAE.h include/vostrel/platform/CoreFoundation.h \
         "libexec/vostrel/CoreServices/System Events.app/Contents/MacOS/System Events" \
         "libexec/vostrel/CoreServices/System Events.app/Contents/Info.plist" libexec/vostrel/vostrel-askpass \
         share/doc/vostrel/LICENSE $java_files; do
  [ -e "$prefix/$f" ] || { echo "missing after install: $f" >&2; exit 1; }
done
[ "$(readlink "$prefix/$libdir/libVostrel.jnilib")" = libVostrel.so ] || { echo "libVostrel.jnilib points elsewhere" >&2; exit 1; }
# No /usr/lib/jni outside /usr.
[ ! -e "$prefix/lib/jni" ] || { echo "lib/jni installed under $prefix" >&2; exit 1; }

# The program, built from the installed tree only.
export PKG_CONFIG_PATH=$prefix/$libdir/pkgconfig
read -ra flags <<<"$(pkg-config --cflags --libs vostrel)"
installed_libdir=$(pkg-config --variable=libdir vostrel)
[ "$(cd "$installed_libdir" && pwd)" = "$(cd "$prefix/$libdir" && pwd)" ] || { echo "vostrel.pc names $installed_libdir" >&2; exit 1; }
"$cc" -std=c11 -Wall -Wextra -pedantic-errors -Werror "$here/login-items.c" "${flags[@]}" \
   -Wl,-rpath,"$installed_libdir" -o "$tmp/login-items-pc"

# The same through find_package(Vostrel).
mkdir "$tmp/consumer"
cp "$here/login-items.c" "$here/objects.cpp" "$tmp/consumer/"
cp "$here/CMakeLists.txt.in" "$tmp/consumer/CMakeLists.txt"
cmake -S "$tmp/consumer" -B "$tmp/consumer/build" -DCMAKE_PREFIX_PATH="$prefix" "${toolchain[@]}" >/dev/null
cmake --build "$tmp/consumer/build" >/dev/null
"$tmp/consumer/build/objects"

mkdir -p "$tmp/home/Documents" "$tmp/home/Applications" "$tmp/xdg"
mkdir -m 0700 "$tmp/run"
touch "$tmp/home/Documents/first item.txt" "$tmp/home/Documents/second.txt"
for program in "$tmp/login-items-pc" "$tmp/consumer/build/login-items"; do
  env -i PATH=/usr/bin:/bin HOME="$tmp/home" XDG_CONFIG_HOME="$tmp/home/.config" XDG_CONFIG_DIRS="$tmp/xdg" \
      XDG_RUNTIME_DIR="$tmp/run" VOSTREL_APPLICATION_DIRS="$tmp/home/Applications" \
      "$program" "$tmp/home/Documents/first item.txt" "$tmp/home/Documents/second.txt"
done

# System Events was started from the installed tree, not the build.
found=
while IFS= read -r pid; do
  exe=$(readlink "/proc/$pid/exe" 2>/dev/null || true)
  case $exe in
    "$prefix/libexec/vostrel/CoreServices/System Events.app/Contents/MacOS/System Events") found=yes ;;
    */"System Events") echo "System Events ran from $exe" >&2; exit 1 ;;
  esac
done < <(started_here "$tmp/run")
[ -n "$found" ] || { echo "no System Events from $prefix/libexec/vostrel ran" >&2; exit 1; }
echo "installed tree under $prefix: C callers built by pkg-config and by the CMake package listed, added and removed login items"
