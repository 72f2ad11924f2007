#!/usr/bin/env bash
# Runs every benchmark against the build in $1. Each prints its table and a
# line "RATIO<tab>what<tab>ratio<tab>peer<tab>limit<tab>met" per ratio; the
# last table gathers them. Each side of a comparison is warmed alike and
# timed the same way in the same run (Samples.java, Samples.h). The fixtures
# are application folders of 10, 100, 1,000 and 10,000 bundles
# (Fixtures.java), made in a scratch folder that the run removes with
# everything it wrote; every log line (the library's NSLog on each JVM's
# standard error, the peers' own lines) goes to a file there, never to the
# terminal, and a benchmark that fails shows the end of its file.
set -euo pipefail
# After the build folder, names of benchmarks (lookups apps entries icons
# ae-wire loginitems load memory) run only those.
build=$(cd "${1:?usage: bench/run.sh <build dir> [benchmark...]}" && pwd)
shift
only=" $* "
wanted() { [ "$only" = "  " ] || [[ $only == *" $1 "* ]]; }
here=$(cd "$(dirname "$0")" && pwd)
java=${JAVA_HOME:-/usr/lib/jvm/java-17-openjdk-amd64}/bin/java
jar=$build/bench/vostrel-bench.jar
sizes=(10 100 1000 10000)

scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
logs=$scratch/logs
summary=$scratch/ratios
mkdir -p "$logs" "$scratch/home" "$scratch/config" "$scratch/run" "$scratch/CoreServices"
chmod 700 "$scratch/run"
cp -r "$here/../demo/sample-env/." "$scratch/sample-env/"
echo text > "$scratch/notes.txt"
export HOME=$scratch/home XDG_CONFIG_HOME=$scratch/config XDG_RUNTIME_DIR=$scratch/run LANGUAGE=de \
       VOSTREL_CORESERVICES_DIR=$scratch/CoreServices
unset DISPLAY

measure() {  # measure <log> <command...>: its table on the screen, its ratios kept, its standard error in <log>
  local log=$1
  shift
  if ! "$@" 2>>"$log" | tee -a "$summary" | { grep -v $'^RATIO\t' || true; }; then
    echo "failed: $*; the end of its standard error ($log):" >&2
    tail -n 20 "$log" >&2
    exit 1
  fi
}
jvm() {  # jvm <log name> <class> <args...>: one benchmark class in a JVM of its own
  local log=$logs/$1 class=$2
  shift 2
  measure "$log" "$java" -Xss4m -Djava.library.path="$build/native-impl" \
    -Dvostrel.census="$build/tests/support/libvostrel-census.so" -Dbench.stderr="$log" \
    -cp "$jar" "com.mivra.bench.$class" "$@"
}
apps() { echo "$scratch/fixtures/$1/Applications"; }

read -r load _ < /proc/loadavg
echo "load average at the start: $load (other work on the machine shows in the figures; the ratios compare sides measured in turn)"
"$java" -cp "$jar" com.mivra.bench.Fixtures "$scratch/fixtures" "${sizes[@]}" >"$logs/fixtures" 2>&1 ||
  { echo "making the fixtures failed:" >&2; cat "$logs/fixtures" >&2; exit 1; }

# getAppsForFile's sides type the file with this machine's MIME database and
# see no desktop entry of this machine's.
mkdir -p "$scratch/mime-share" "$scratch/no-entries/applications" "$scratch/no-bundles"
ln -s /usr/share/mime "$scratch/mime-share/mime"

if wanted lookups; then
  echo
  echo "== lookups: libVostrel through JNI against pure Java in the same JVM (ratio = vostrel / java)"
  for n in "${sizes[@]}"; do
    census=()
    [ "$n" = 1000 ] && census=(--census)
    VOSTREL_APPLICATION_DIRS=$(apps "$n") jvm "lookups-$n" LookupBench "$logs/lookups-$n.java" "${census[@]}"
  done
fi

if wanted apps; then
  echo
  echo "== getAppsForFile: libVostrel through JNI against GIO over the same applications as .desktop files"
  for n in "${sizes[@]}"; do
    VOSTREL_APPLICATION_DIRS=$(apps "$n") XDG_DATA_HOME=$scratch/no-entries XDG_DATA_DIRS=$scratch/mime-share \
      jvm "apps-$n" AppsForFileBench "$scratch/notes.txt" "$build/bench/gio-apps-for-type" "$logs/apps-$n.gio"
  done
fi

if wanted entries; then
  echo
  echo "== getAppsForFile over desktop entries: libVostrel through JNI against GIO over the same .desktop files"
  for n in "${sizes[@]}"; do
    VOSTREL_APPLICATION_DIRS=$scratch/no-bundles XDG_DATA_HOME=$scratch/fixtures/$n/xdg \
      XDG_DATA_DIRS=$scratch/mime-share \
      jvm "entries-$n" AppsForFileBench "$scratch/notes.txt" "$build/bench/gio-apps-for-type" "$logs/entries-$n.gio" --entries
  done
fi

if wanted icons; then
  echo
  echo "== getIcon: libVostrel through JNI against Java alone (ImageIO + Graphics2D) and the bare libjpeg-turbo encode"
  mkdir -p "$(apps 0)"
  for n in 0 1000 10000; do
    VOSTREL_APPLICATION_DIRS=$(apps "$n") jvm "icons-$n" IconBench "$build/bench/jpeg-encode-peer"
  done
fi

if wanted ae-wire; then
  echo
  echo "== Apple Event wire format: replies of login item records against memcpy (ratio = wire / memcpy)"
  measure "$logs/ae-wire" "$build/bench/appleevents/ae-wire-bench"
fi

if wanted loginitems; then
  echo
  echo "== login items: LIAECopyLoginItems through System Events against a raw Unix socket round trip of the same bytes plus one stat per item (goal: warm ratio <= 3, cold < 100 ms at 1,000 items)"
  measure "$logs/loginitems" "$build/bench/loginitems/loginitems-bench" "$build/native-impl/libVostrel.so"
fi

if wanted load; then
  echo
  echo "== System.load: libVostrel against a JNI library that does nothing, each in a fresh JVM"
  jvm load LoadBench "$build/native-impl/libVostrel.so" "$build/bench/libtrivial-jni.so"
fi

if wanted memory; then
  echo
  echo "== resident memory: a JVM that loaded libVostrel and called every non-window method against one that did not"
  VOSTREL_APPLICATION_DIRS=$(apps 100):$scratch/sample-env/Applications \
    VOSTREL_CORESERVICES_DIR=$build/platform/libexec/vostrel/CoreServices VOSTREL_SYSTEM_EVENTS_IDLE_EXIT=2 \
    jvm memory MemoryBench "$scratch/notes.txt"
fi

# One table of every ratio (measured / peer, in the same run).
echo
echo "== every ratio: measured / its peer in this run (lower is faster)"
awk -F'\t' '
  BEGIN { printf "%-44s %8s  %-42s %-24s %s\n", "benchmark", "ratio", "peer", "limit", "goal" }
  { printf "%-44s %8s  %-42s %-24s %s\n", $2, $3, $4, $5, $6 }' <(grep $'^RATIO\t' "$summary")
