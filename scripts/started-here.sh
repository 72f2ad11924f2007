# Sourced by the scripts that run the library's programs in a home of their
# own (demo/run-demo.sh, the install and package tests): stops what was
# started there. System Events, launched detached by the first login item
# call, would otherwise serve the removed home until its idle time runs out.
#
#   stop_started_here <runtime folder>
# Every process whose XDG_RUNTIME_DIR is the folder: SIGTERM, then SIGKILL
# for any still running after five seconds.
#   started_here <runtime folder>
# Their pids, one a line.

# Whether the process runs (one that has quit but is not reaped yet does not).
running() {
    local stat
    { stat=$(< "/proc/$1/stat"); } 2>/dev/null || return 1
    stat=${stat##*) }
    [[ $stat != [ZX]* ]]
}

started_here() {
    local environ pid variable
    for environ in /proc/[0-9]*/environ; do
        pid=${environ#/proc/}
        pid=${pid%/environ}
        while IFS= read -r -d '' variable; do
            if [ "$variable" = "XDG_RUNTIME_DIR=$1" ]; then
                echo "$pid"
                break
            fi
        done 2>/dev/null < "$environ" || true
    done
}

stop_started_here() {
    local pid pids=()
    mapfile -t pids < <(started_here "$1")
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
