#!/usr/bin/env bash
# Runs every benchmark against the build in $1 and prints their tables.
set -euo pipefail
build=$(cd "${1:?usage: bench/run.sh <build dir>}" && pwd)
here=$(cd "$(dirname "$0")" && pwd)
java=${JAVA_HOME:-/usr/lib/jvm/java-17-openjdk-amd64}/bin/java

# The sample environment, copied so that nothing the run does touches the repo.
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
# Every benchmark prints its own table, and a line "RATIO<tab>what<tab>
# ratio<tab>peer<tab>goal" per ratio; the summary at the end gathers them.
summary=$scratch/ratios
measure() {  # measure <command...>: its table on the screen, its ratios kept
  "$@" | tee -a "$summary" | { grep -v $'^RATIO\t' || true; }
}
cp -r "$here/../demo/sample-env/." "$scratch/"
export HOME=$scratch/home VOSTREL_APPLICATION_DIRS=$scratch/Applications \
       VOSTREL_CORESERVICES_DIR=$scratch/CoreServices LANGUAGE=de
mkdir -p "$HOME" "$VOSTREL_CORESERVICES_DIR"
unset DISPLAY

echo "== lookups: libVostrel through JNI against pure Java (ratio = vostrel / java; goal <= 1.5)"
measure "$java" -Xss4m -Djava.library.path="$build/native-impl" \
  -Dvostrel.census="$build/tests/support/libvostrel-census.so" \
  -cp "$build/bench/vostrel-bench.jar" com.mivra.bench.LookupBench "$VOSTREL_APPLICATION_DIRS"

echo
echo "== getAppsForFile: libVostrel through JNI against GIO over equivalent .desktop files"
mkdir -p "$scratch/apps-bench"
VOSTREL_APPLICATION_DIRS=$scratch/apps-bench/Applications LANGUAGE=en \
  measure "$java" -Djava.library.path="$build/native-impl" -cp "$build/bench/vostrel-bench.jar" \
  com.mivra.bench.AppsForFileBench "$scratch/apps-bench" "$build/bench/gio-apps-for-type" 2>/dev/null

echo
echo "== Apple Event wire format: a reply of 1,000 login item records against memcpy (ratio = wire / memcpy)"
measure "$build/bench/appleevents/ae-wire-bench"

echo
echo "== getIcon: libVostrel through JNI against Java alone (ImageIO + Graphics2D) and the bare libjpeg-turbo encode"
measure "$java" -Djava.library.path="$build/native-impl" -cp "$build/bench/vostrel-bench.jar" \
  com.mivra.bench.IconBench "$build/bench/jpeg-encode-peer"

echo
echo "== login items: LIAECopyLoginItems through System Events against a raw Unix socket round trip of the same bytes plus one stat per item (goal: warm ratio <= 3, cold < 100 ms)"
measure "$build/bench/loginitems/loginitems-bench" "$build/native-impl/libVostrel.so"

# One table of every ratio (measured / peer, in the same run).
echo
echo "== every ratio: measured / its peer in this run (lower is faster)"
awk -F'\t' '
  BEGIN { printf "%-44s %9s  %-42s %-6s %s\n", "benchmark", "ratio", "peer", "goal", "" }
  { mark = ""
    if ($5 ~ /^<= /) { limit = substr($5, 4) + 0; mark = ($3 + 0 <= limit) ? "met" : "NOT MET" }
    printf "%-44s %9s  %-42s %-6s %s\n", $2, $3, $4, $5, mark }' <(grep $'^RATIO\t' "$summary")
