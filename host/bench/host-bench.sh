#!/usr/bin/env bash
# Desktop host benchmark (not a test): prints figures and ratios against baselines measured in
# the same run.
#   start to first paint and memory: velmo vs a bare WebKitGTK window on the same index.html
#   asset lookups: per second and allocations per lookup, vs the same steps over a string map
#   forwarded 10 MB body: through the forwarder, and through the page, vs direct libcurl
# Needs a built tree (scripts/build.sh). VELMO_BENCH_STARTS sets the number of starts (5).
set -euo pipefail
cd "$(dirname "$0")/../.."
bin=${VELMO_BIN:-build/bin}
starts=${VELMO_BENCH_STARTS:-5}
work=$(mktemp -d /tmp/velmo-host-bench.XXXXXX)
server=
cleanup() { [[ -n $server ]] && kill "$server" 2>/dev/null; wait 2>/dev/null; rm -rf "$work"; }
trap cleanup EXIT

echo "== asset table"
"$bin/velmo-host-bench" lookups

echo "== forwarded 10 MB body (loopback HTTPS)"
simulator/make-test-ca.sh "$work/tls" localhost 127.0.0.1 >/dev/null
"$bin/velmo-host-bench" serve "$work/tls/server.crt" "$work/tls/server.key" >"$work/port" &
server=$!
for _ in $(seq 1 100); do [[ -s $work/port ]] && break; sleep 0.05; done
url=https://localhost:$(head -1 "$work/port")/large
"$bin/velmo-host-bench" transfer "$url" "$work/tls/ca.crt" 7 | tee "$work/transfer"
direct_ms=$(awk '/^direct-median-ms/ {print $2}' "$work/transfer")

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
one_start() {  # one_start <name> <command...>: prints "<name> <ms to paint> <rss kB>"
  local name=$1 out=$WORK/$1.out
  shift
  : >"$out"
  local t0=$(date +%s%N)
  "$@" >"$out" 2>/dev/null &
  local pid=$!
  for _ in $(seq 1 3000); do grep -q '^painted' "$out" && break; sleep 0.005; done
  local t1=$(date +%s%N)
  sleep 1  # let the page settle before reading memory
  echo "$name $(((t1 - t0) / 1000000)) $(tree_rss_kb $pid)"
  kill "$pid" 2>/dev/null
  wait "$pid" 2>/dev/null
}
for i in $(seq 1 "$STARTS"); do
  rm -rf "$WORK/data"
  one_start bare "$BIN/velmo-bare-webview" page/dist host/bench/paint.js
  # HTTPS settings: with the development default's plain-HTTP sites the window shows its notice
  # instead of the page.
  VELMO_HOST_DATA_DIR=$WORK/data VELMO_HOST_TEST_PROBE=host/bench/paint.js \
    VELMO_HOST_PAGE_SETTINGS=host/packaging/page-settings.example.json \
    one_start velmo "$BIN/velmo-testing"
done
{ echo "const PROBE = {url: '$URL', rounds: 7}"; cat host/bench/throughput.js; } >"$WORK/throughput.js"
VELMO_HOST_DATA_DIR=$WORK/data VELMO_HOST_CA_BUNDLE=$WORK/tls/ca.crt VELMO_HOST_TEST_PROBE=$WORK/throughput.js \
  VELMO_HOST_ALLOWED_SITES="${URL%/large},https://b.example,https://c.example,https://d.example,https://e.example" \
  timeout 120 "$BIN/velmo-testing" 2>/dev/null | grep '^page-read' >"$WORK/page-reads"
INNER
echo "== start to first paint and memory ($starts starts each, under Xvfb)"
WORK=$work BIN=$bin STARTS=$starts URL=$url LANG=C.UTF-8 WEBKIT_DISABLE_COMPOSITING_MODE=1 \
  xvfb-run -a -s "-screen 0 1280x800x24" dbus-run-session -- bash "$work/window.sh" 2>/dev/null |
  tee "$work/starts"
median() { sort -n | awk '{v[NR] = $1} END {print v[int((NR + 1) / 2)]}'; }
for what in bare velmo; do
  ms=$(awk -v w=$what '$1 == w {print $2}' "$work/starts" | median)
  kb=$(awk -v w=$what '$1 == w {print $3}' "$work/starts" | median)
  eval "${what}_ms=$ms ${what}_kb=$kb"
  echo "$what: median $ms ms to first paint, median $((kb / 1024)) MB resident (process tree)"
done
awk -v a="$velmo_ms" -v b="$bare_ms" 'BEGIN {printf "ratio start to first paint velmo/bare: %.2fx (aim <= 1.2x)\n", a / b}'
awk -v a="$velmo_kb" -v b="$bare_kb" 'BEGIN {printf "ratio memory velmo/bare: %.2fx (aim <= 1.2x)\n", a / b}'
if [[ -s $work/page-reads ]]; then
  page_ms=$(awk '{print $3}' "$work/page-reads" | median)
  echo "through the page (bridge + body stream + fetch): median $page_ms ms for $(awk 'NR == 1 {print $2}' "$work/page-reads") bytes"
  echo "  phases: median head $(awk '{print $5}' "$work/page-reads" | median) ms (bridge call until status and headers), median body $(awk '{print $7}' "$work/page-reads" | median) ms (endpoint stream read whole)"
  awk -v d="$direct_ms" -v p="$page_ms" 'BEGIN {printf "ratio throughput page/direct: %.2f (aim >= 0.8)\n", d / p}'
fi
