#!/usr/bin/env bash
# Desktop host benchmark (not a test): prints figures and ratios against baselines measured in
# the same run.
#   start to first paint and memory: velmo vs a bare WebKitGTK window on the same index.html
#   start to channel list (operator simulator over HTTPS): velmo on a first visit and on a later
#     start (with the page's kept first screen), vs a bare WebKitGTK window whose minimal page,
#     from a custom scheme too, makes the same two requests and lists the channels
#   asset lookups: per second and allocations per lookup, vs the same steps over a string map
#   forwarded 10 MB body: through the forwarder, and through the page, vs direct libcurl; with
#     VELMO_BENCH_BEFORE=<another build's velmo-testing>, through that build's page as well; and
#     the page's phases (host/bench/pull_phases.js): raw pulls, decoding, the Response
#   (host/bench/typed_array_probe.cpp, built as velmo-typed-array-probe, measures what the
#     engine's script-message replies can carry and how fast, without any transfer)
# Needs a built tree (scripts/build.sh). VELMO_BENCH_STARTS sets the number of starts (5).
set -euo pipefail
cd "$(dirname "$0")/../.."
bin=${VELMO_BIN:-build/bin}
simulator=${VELMO_SIMULATOR:-$bin/velmo-simulator}
starts=${VELMO_BENCH_STARTS:-5}
before=${VELMO_BENCH_BEFORE:-}
work=$(mktemp -d /tmp/velmo-host-bench.XXXXXX)
pids=()
cleanup() {
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null; done
  wait 2>/dev/null
  rm -rf "$work"
}
trap cleanup EXIT
echo "load at start: $(cut -d' ' -f1-3 /proc/loadavg) on $(nproc) cores"

echo "== asset table"
"$bin/velmo-host-bench" lookups

echo "== forwarded 10 MB body (loopback HTTPS)"
simulator/make-test-ca.sh "$work/body-tls" localhost 127.0.0.1 >/dev/null
"$bin/velmo-host-bench" serve "$work/body-tls/server.crt" "$work/body-tls/server.key" >"$work/port" &
pids+=($!)
for _ in $(seq 1 100); do [[ -s $work/port ]] && break; sleep 0.05; done
url=https://localhost:$(head -1 "$work/port")/large
"$bin/velmo-host-bench" transfer "$url" "$work/body-tls/ca.crt" 7 | tee "$work/transfer"
direct_ms=$(awk '/^direct-median-ms/ {print $2}' "$work/transfer")

# The operator simulator for the channel list, and the baseline's minimal page beside it.
source scripts/lib/tls_simulator.sh
start_tls_simulator
operator=$(address "operator API")
[[ -n $operator ]] || { echo "host bench: the simulator did not start" >&2; exit 1; }
simulator_page_settings "$work/settings.json"
mkdir -p "$work/bare-page"
cp host/bench/channel_list.html "$work/bare-page/index.html"
cp "$work/settings.json" "$work/bare-page/settings.json"

# Everything with a window runs in one virtual display with a window manager.
cat >"$work/window.sh" <<'INNER'
set -uo pipefail
openbox >/dev/null 2>&1 &
sleep 0.5
tree_rss_kb() {  # resident memory of a process and all its descendants, each counted once
  local total=0 pending=("$1") pid
  while ((${#pending[@]})); do
    pid=${pending[0]}
    pending=("${pending[@]:1}")
    total=$((total + $(awk '/^VmRSS/ {print $2}' /proc/$pid/status 2>/dev/null || echo 0)))
    pending+=($(pgrep -P "$pid"))
  done
  echo "$total"
}
# one_start <name> <line awaited> <command...>:
#   prints "<name> <ms until the line> <rss kB> <kept copy stored> <kept copy shown>"
one_start() {
  local name=$1 awaited=$2 out=$WORK/$1.out
  shift 2
  : >"$out"
  local t0=$(date +%s%N)
  "$@" >"$out" 2>/dev/null &
  local pid=$!
  for _ in $(seq 1 6000); do grep -q "^$awaited" "$out" && break; sleep 0.005; done
  local t1=$(date +%s%N)
  grep -q "^$awaited" "$out" || t1=0
  sleep 1  # let the page settle (and keep what it keeps) before reading memory
  echo "$name $(((t1 - t0) / 1000000)) $(tree_rss_kb $pid) $(awk '/^kept / {print $2; exit}' "$out")" \
    "$(awk '/^copy / {print $2; exit}' "$out")"
  kill "$pid" 2>/dev/null
  wait "$pid" 2>/dev/null
}
velmo() {  # velmo <data folder> <probe> [VAR=value...]; only in the background (one_start)
  local data=$1 probe=$2
  shift 2
  # exec: the background job is the window itself, so one_start's kill ends it (a subshell
  # killed in its place left the window running, and loading the machine, for good).
  exec env VELMO_HOST_DATA_DIR="$data" VELMO_HOST_TEST_PROBE="$probe" "$@" "$BIN/velmo-testing"
}
for i in $(seq 1 "$STARTS"); do
  rm -rf "$WORK/data" "$WORK/lineup" "$XDG_DATA_HOME" "$XDG_CACHE_HOME"
  one_start bare painted "$BIN/velmo-bare-webview" page/dist host/bench/paint.js
  # HTTPS settings: with the development default's plain-HTTP sites the window shows its notice
  # instead of the page.
  one_start velmo painted velmo "$WORK/data" host/bench/paint.js \
    VELMO_HOST_PAGE_SETTINGS=host/packaging/page-settings.example.json
  one_start bare-list listed "$BIN/velmo-bare-webview" "$WORK/bare-page" host/bench/channels.js \
    "$WORK/tls/server.crt" localhost
  for visit in first later; do
    one_start "velmo-list-$visit" listed velmo "$WORK/lineup" host/bench/channels.js \
      VELMO_HOST_PAGE_SETTINGS="$WORK/settings.json" VELMO_HOST_CA_BUNDLE="$WORK/tls/ca.crt"
  done
done
throughput() {  # throughput <name> <velmo-testing>
  { echo "const PROBE = {url: '$URL', rounds: 7}"; cat host/bench/throughput.js; } >"$WORK/throughput.js"
  VELMO_HOST_DATA_DIR=$WORK/data VELMO_HOST_CA_BUNDLE=$WORK/body-tls/ca.crt VELMO_HOST_TEST_PROBE=$WORK/throughput.js \
    VELMO_HOST_ALLOWED_SITES="${URL%/large},https://b.example,https://c.example,https://d.example,https://e.example" \
    timeout 180 "$2" 2>/dev/null | grep '^page-read' | sed "s/^/$1 /" >>"$WORK/page-reads"
}
throughput after "$BIN/velmo-testing"
[[ -n $BEFORE ]] && throughput before "$BEFORE"
# Where the page's time goes: raw pulls (text), pulls decoded, the bridge's Response.
{ echo "const PROBE = {url: '$URL', rounds: 5}"; cat host/bench/pull_phases.js; } >"$WORK/pull_phases.js"
VELMO_HOST_DATA_DIR=$WORK/data VELMO_HOST_CA_BUNDLE=$WORK/body-tls/ca.crt VELMO_HOST_TEST_PROBE=$WORK/pull_phases.js \
  VELMO_HOST_ALLOWED_SITES="${URL%/large},https://b.example,https://c.example,https://d.example,https://e.example" \
  timeout 300 "$BIN/velmo-testing" 2>/dev/null | grep '^pull-phase' >>"$WORK/pull-phases"
true
INNER
echo "== start to first paint, to channel list, and memory ($starts starts each, under Xvfb)"
WORK=$work BIN=$bin STARTS=$starts URL=$url BEFORE=$before LANG=C.UTF-8 WEBKIT_DISABLE_COMPOSITING_MODE=1 \
  XDG_DATA_HOME=$work/xdg-data XDG_CACHE_HOME=$work/xdg-cache \
  xvfb-run -a -s "-screen 0 1280x800x24" dbus-run-session -- bash "$work/window.sh" 2>/dev/null |
  tee "$work/starts"
median() { sort -n | awk '{v[NR] = $1} END {print v[int((NR + 1) / 2)]}'; }
column_median() { awk -v w="$1" -v c="$2" '$1 == w {print $c}' "$work/starts" | median; }
ratio() { awk -v a="$2" -v b="$3" -v t="$1" 'BEGIN {if (a > 0 && b > 0) printf "%s: %.2fx\n", t, a / b; else print t ": not measured"}'; }
for what in bare velmo bare-list velmo-list-first velmo-list-later; do
  echo "$what: median $(column_median "$what" 2) ms, median $(($(column_median "$what" 3) / 1024)) MB resident (process tree)"
done
ratio "ratio start to first paint velmo/bare (aim <= 1.2x)" "$(column_median velmo 2)" "$(column_median bare 2)"
ratio "ratio memory velmo/bare (aim <= 1.2x)" "$(column_median velmo 3)" "$(column_median bare 3)"
ratio "ratio start to channel list, first visit, velmo/bare" "$(column_median velmo-list-first 2)" "$(column_median bare-list 2)"
ratio "ratio start to channel list, later start, velmo/bare" "$(column_median velmo-list-later 2)" "$(column_median bare-list 2)"
echo "kept first screen (velmo_start_view) in local storage at the start: first visits" \
  "$(awk '$1 == "velmo-list-first" && $4 == "yes"' "$work/starts" | wc -l)/$starts," \
  "later starts $(awk '$1 == "velmo-list-later" && $4 == "yes"' "$work/starts" | wc -l)/$starts;" \
  "the list painted was the kept copy: later starts $(awk '$1 == "velmo-list-later" && $5 == "shown"' "$work/starts" | wc -l)/$starts"
for build in after before; do
  [[ -s $work/page-reads ]] && grep -q "^$build " "$work/page-reads" || continue
  reads() { awk -v b="$build" -v c="$1" '$1 == b {print $c}' "$work/page-reads" | median; }
  page_ms=$(reads 4)
  echo "through the page, $build (bridge + body + fetch): median $page_ms ms for $(awk -v b="$build" '$1 == b {print $3; exit}' "$work/page-reads") bytes"
  echo "  phases: median head $(reads 6) ms (bridge call until status and headers), median body $(reads 8) ms (body read whole)"
  awk -v d="$direct_ms" -v p="$page_ms" -v b="$build" 'BEGIN {printf "ratio throughput page/direct, %s: %.2f (aim >= 0.8)\n", b, d / p}'
done
if [[ -s $work/pull-phases ]]; then
  phase() { awk -v w="$1" -v c="$2" '$2 == w {print $c}' "$work/pull-phases" | median; }
  echo "body phases in the page (medians): pulls as text $(phase text 7) ms; pulls decoded" \
    "$(phase decoded 7) ms of which decoding $(phase decoded 9) ms; the bridge's Response read" \
    "whole $(phase response 7) ms"
fi
