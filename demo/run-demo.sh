#!/bin/bash
# Runs the demo host (com.mivra.demo.DemoHost) on the sample environment.
#
#   demo/run-demo.sh <build dir> [--cocoa] [--interactive] [--admin]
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

if [ $# -lt 1 ] || [ ! -d "$1" ]; then
    echo "usage: $0 <build dir> [--cocoa] [--interactive] [--admin]" >&2
    exit 2
fi
build=$(cd "$1" && pwd)
shift
here=$(cd "$(dirname "$0")" && pwd)

java=$(sed -n 's/^Java_JAVA_EXECUTABLE:FILEPATH=//p' "$build/CMakeCache.txt" 2>/dev/null || true)
[ -n "$java" ] || java=/usr/lib/jvm/java-17-openjdk-amd64/bin/java
jar="$build/java/vostrel-java.jar"
libdir="$build/native-impl"
for f in "$java" "$jar" "$libdir/libVostrel.so"; do
    if [ ! -e "$f" ]; then
        echo "$0: $f is missing: build the tree in $build first" >&2
        exit 2
    fi
done

tmp=$(mktemp -d "${TMPDIR:-/tmp}/vostrel-demo.XXXXXX")
# Whether the process runs (one that has quit but is not reaped yet does not).
running() {
    local stat
    { stat=$(< "/proc/$1/stat"); } 2>/dev/null || return 1
    stat=${stat##*) }
    [[ $stat != [ZX]* ]]
}
# Every process whose runtime folder is the temporary home's: SIGTERM, then
# SIGKILL for any still running after five seconds.
stop_started_here() {
    local environ pid variable pids=()
    for environ in /proc/[0-9]*/environ; do
        pid=${environ#/proc/}
        pid=${pid%/environ}
        while IFS= read -r -d '' variable; do
            if [ "$variable" = "XDG_RUNTIME_DIR=$tmp/home/.run" ]; then
                pids+=("$pid")
                break
            fi
        done 2>/dev/null < "$environ" || true
    done
    [ ${#pids[@]} -gt 0 ] || return 0
    kill -TERM "${pids[@]}" 2>/dev/null || true
    local alive
    for _ in $(seq 50); do
        alive=
        for pid in "${pids[@]}"; do
            running "$pid" && alive=yes
        done
        [ -n "$alive" ] || return 0
        sleep 0.1
    done
    kill -KILL "${pids[@]}" 2>/dev/null || true
}
trap 'stop_started_here; rm -rf "$tmp"' EXIT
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
        -Djava.library.path="$libdir" \
        -cp "$jar" com.mivra.demo.DemoHost "$@"
status=$?
set -e
for report in "$tmp"/hs_err_pid*.log; do
    [ -e "$report" ] || continue
    echo "--- the JVM crashed; $report:" >&2
    cat "$report" >&2
done
exit $status
