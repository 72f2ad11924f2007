#!/bin/bash
# Runs the demo host (com.mivra.demo.DemoHost) on the sample environment.
#
#   demo/run-demo.sh <build dir | vostrel.jar> [--cocoa] [--no-chooser] [--admin] [--icons DIR]
#
# Given a build folder it runs that build's jar and library; given an
# installed (or unpacked) vostrel.jar it runs that jar alone, which finds
# its library in the tree it belongs to. The chooser is shown whenever
# there is a display (--no-chooser leaves it out); the icons the demo
# fetches are written to DIR, by default ${XDG_CACHE_HOME:-~/.cache}/vostrel-demo,
# and the report says where.
#
# The sample environment (demo/sample-env) is copied to a temporary home that
# is removed afterwards, so nothing the services do (login items, the process
# registry) touches the repository or the user's own files: HOME is the copy,
# VOSTREL_APPLICATION_DIRS its Applications folder, XDG_CONFIG_HOME and
# XDG_RUNTIME_DIR folders under it. The rest of the environment is emptied
# except PATH, DISPLAY/XAUTHORITY and the language settings (LANGUAGE,
# LC_ALL, LC_MESSAGES, LANG), so `LANGUAGE=de demo/run-demo.sh build` shows the
# German names. The JVM runs under -Xcheck:jni; a crash report, if any, is
# printed before the temporary home goes. What the demo started there goes
# first: System Events, launched detached by the first login item call,
# would otherwise serve the removed home until its idle time runs out.
set -euo pipefail

if [ $# -lt 1 ] || [ ! -e "$1" ]; then
    echo "usage: $0 <build dir | vostrel.jar> [--cocoa] [--no-chooser] [--admin] [--icons DIR]" >&2
    exit 2
fi
here=$(cd "$(dirname "$0")" && pwd)
library_path=()
if [ -d "$1" ]; then
    build=$(cd "$1" && pwd)
    java=$(sed -n 's/^Java_JAVA_EXECUTABLE:FILEPATH=//p' "$build/CMakeCache.txt" 2>/dev/null || true)
    jar="$build/java/vostrel-java.jar"
    library_path=(-Djava.library.path="$build/native-impl")
    required=("$jar" "$build/native-impl/libVostrel.so")
else
    jar=$(cd "$(dirname "$1")" && pwd)/$(basename "$1")
    java=
    required=("$jar")
fi
shift
[ -n "$java" ] || java=${JAVA_HOME:-/usr/lib/jvm/java-17-openjdk-amd64}/bin/java
for f in "$java" "${required[@]}"; do
    if [ ! -e "$f" ]; then
        echo "$0: $f is missing: build the tree first" >&2
        exit 2
    fi
done
# The icons go where the user finds them after the temporary home is gone.
arguments=("$@")
case " $* " in
    *" --icons "*) ;;
    *) arguments+=(--icons "${XDG_CACHE_HOME:-${HOME:-/tmp}/.cache}/vostrel-demo") ;;
esac

tmp=$(mktemp -d "${TMPDIR:-/tmp}/vostrel-demo.XXXXXX")
. "$here/../scripts/started-here.sh"
trap 'stop_started_here "$tmp/home/.run"; rm -rf "$tmp"' EXIT
trap 'exit 130' INT TERM
home="$tmp/home"
cp -R "$here/sample-env" "$home"
mkdir -p "$home/.config"
mkdir -m 0700 "$home/.run"

environment=(
    PATH="${PATH:-/usr/bin:/bin}"
    HOME="$home"
    VOSTREL_APPLICATION_DIRS="$home/Applications"
    XDG_CONFIG_HOME="$home/.config"
    XDG_RUNTIME_DIR="$home/.run"
)
for name in DISPLAY XAUTHORITY LANGUAGE LC_ALL LC_MESSAGES LANG; do
    if [ -n "${!name:-}" ]; then
        environment+=("$name=${!name}")
    fi
done

set +e
env -i "${environment[@]}" \
    "$java" -Xcheck:jni \
        -XX:ErrorFile="$tmp/hs_err_pid%p.log" -XX:-CreateCoredumpOnCrash \
        -Dsun.stdout.encoding=UTF-8 -Dsun.stderr.encoding=UTF-8 \
        "${library_path[@]}" \
        -cp "$jar" com.mivra.demo.DemoHost "${arguments[@]}"
status=$?
set -e
for report in "$tmp"/hs_err_pid*.log; do
    [ -e "$report" ] || continue
    echo "--- the JVM crashed; $report:" >&2
    cat "$report" >&2
done
exit $status
