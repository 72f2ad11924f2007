#!/usr/bin/env bash
# The last test of a run: fails while anything this build's tests started
# still runs, or a sandbox folder they made is still there, and prints what
# it found.
#
#   tests/check-leftovers.sh <build folder> <folder tag>
#
# What counts as this build's, and so nothing of another build that runs
# its tests on the machine at the same time, nor anything else running:
#   - a folder /tmp/vostrel-t-<tag>-* or /dev/shm/vostrel-t-<tag>-* (the
#     sandboxes of the C++ tests, on disk or in memory) or
#     /tmp/vostrel-e2e-<tag>-* (those of the end-to-end tests), the tag being
#     this build folder's own (cmake/VostrelTesting.cmake);
#   - a process that runs a program of this build folder (System Events, the
#     scripted peer, a test program), or that works in one of those folders,
#     or whose environment puts XDG_RUNTIME_DIR or HOME in one of them (a
#     process started inside a sandbox, whatever its program).
# This check and the processes it runs under (ctest) are not counted. A
# process that is on its way out is given three seconds.
set -uo pipefail

if [ $# -ne 2 ] || [ ! -d "$1" ]; then
    echo "usage: $0 <build folder> <folder tag>" >&2
    exit 2
fi
build=$(cd "$1" && pwd -P)
tag=$2
prefixes=("/tmp/vostrel-t-$tag-" "/tmp/vostrel-e2e-$tag-" "/dev/shm/vostrel-t-$tag-")

ours=" "
pid=$$
while [ "$pid" -gt 1 ]; do
    ours+="$pid "
    pid=$(awk '/^PPid:/ { print $2 }' "/proc/$pid/status" 2>/dev/null) || break
done

in_test_folder() {  # <path>
    local prefix
    for prefix in "${prefixes[@]}"; do
        [[ $1 == "$prefix"* ]] && return 0
    done
    return 1
}

# Fills `found` with one line per process of this build's tests.
scan() {
    found=()
    local dir pid exe cwd variable why
    for dir in /proc/[0-9]*; do
        pid=${dir#/proc/}
        [[ $ours == *" $pid "* ]] && continue
        # No program: a kernel thread, a zombie, or gone by now.
        exe=$(readlink "$dir/exe" 2>/dev/null) || continue
        why=
        if [[ $exe == "$build/"* ]]; then
            why="runs $exe"
        elif cwd=$(readlink "$dir/cwd" 2>/dev/null) && in_test_folder "$cwd"; then
            why="works in $cwd"
        else
            while IFS= read -r -d '' variable; do
                case $variable in
                    XDG_RUNTIME_DIR=* | HOME=*)
                        if in_test_folder "${variable#*=}"; then
                            why="was started with $variable"
                            break
                        fi
                        ;;
                esac
            done 2>/dev/null < "$dir/environ"
        fi
        [ -n "$why" ] && found+=("$pid $why: $(tr '\0' ' ' < "$dir/cmdline" 2>/dev/null)")
    done
}

for _ in 1 2 3 4 5 6; do
    scan
    [ ${#found[@]} -eq 0 ] && break
    sleep 0.5
done

shopt -s nullglob
folders=("${prefixes[0]}"* "${prefixes[1]}"* "${prefixes[2]}"*)

for line in "${found[@]}"; do
    echo "still running: $line"
done
for folder in "${folders[@]}"; do
    echo "left behind: $folder"
done
if [ ${#found[@]} -gt 0 ] || [ ${#folders[@]} -gt 0 ]; then
    echo "${#found[@]} process(es) and ${#folders[@]} folder(s) left by the tests of $build"
    exit 1
fi
echo "no leftovers: no process of $build or of its test folders ${prefixes[*]/%/*} runs, and none of those folders is there"
