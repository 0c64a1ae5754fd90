#!/usr/bin/env bash
# The series list the desktop window shares with velmo-renew, through the real host and web view
# under Xvfb:
# - file: the page's operations on series.json (read, a write over the revision seen, a stale
#   write handed back, hostile texts refused, no path taken from the page), then the file on disk;
# - adopt: a list the renewer left in the data folder is taken by the page at start, its last
#   run kept, and the list written back in the page's form.
set -uo pipefail
cd "$(dirname "$0")/../.."
root=$PWD
velmo=${VELMO_HOST:-$root/build/bin/velmo-testing}
[[ -x $velmo ]] || { echo "series window test: $velmo is not built" >&2; exit 1; }

work=$(mktemp -d /tmp/velmo-series-window.XXXXXX)
trap 'rm -rf "$work"' EXIT
source scripts/lib/checks.sh
source scripts/lib/page_settings.sh

# The page's sites are never reached: the probes do not wait for the operator.
placeholder_page_settings "$work/settings.json"

run_window() {  # run_window <name> <probe file>: the host's output in $work/<name>.out
  local name=$1 probe=$2
  mkdir -p "$work/$name.home" "$work/$name.data/inside"
  env HOME="$work/$name.home" VELMO_HOST_DATA_DIR="$work/$name.data/inside" \
    VELMO_HOST_URL_OPENER="record:$work/$name.opened" VELMO_HOST_TEST_PROBE="$probe" \
    VELMO_HOST_PAGE_SETTINGS="$work/settings.json" VELMO="$velmo" OUT="$work/$name.out" \
    LANG=C.UTF-8 WEBKIT_DISABLE_COMPOSITING_MODE=1 \
    timeout 240 xvfb-run -a -s "-screen 0 1280x800x24" dbus-run-session -- \
    bash host/tests/e2e/clicking_window.sh >"$work/$name.window" 2>&1
  echo "$?" >"$work/$name.status"
  echo "-- $name: host output"
  sed 's/^/   | /' "$work/$name.out"
  sed 's/^/   ! /' "$work/$name.out.err"
}
line() { grep -qxF -- "$2" "$work/$1.out"; }

# --- file --------------------------------------------------------------------------------------
# Every list the probe writes is the one the page itself writes for an empty list, so the page's
# own read at start, whenever it falls among the probe's calls, never makes it write.
cat >"$work/file.js" <<'JS'
;(async () => {
  if (window.top !== window) return
  const host = window.velmoHost
  const report = (line, exit) => host.invoke('probe_report', exit === undefined ? { line } : { line, exit })
  const outcome = async (params) => {
    try {
      const answer = await host.invoke('series_file_write', params)
      return answer.written ? 'written' : 'handed-back ' + (answer.text === list ? 'the list' : answer.text)
    } catch (error) {
      return 'refused ' + error.message
    }
  }
  const list = JSON.stringify({ format: 'velmo-series', version: 1, plans: [] }, null, 2)
  try {
    const first = await host.invoke('series_file_read', {})
    await report('read ' + first.text + ' ' + first.revision)
    await report('write ' + (await outcome({ text: list, revision: first.revision })))
    await report('stale ' + (await outcome({ text: list.replace('[]', '[1]'), revision: first.revision })))
    const now = await host.invoke('series_file_read', {})
    await report('not-a-list ' + (await outcome({ text: '[]', revision: now.revision })))
    await report('not-json ' + (await outcome({ text: '{', revision: now.revision })))
    const big = list.replace('[]', '[' + '"x",'.repeat(1100000) + '"x"]')
    await report('big ' + (await outcome({ text: big, revision: now.revision })))
    await report('no-revision ' + (await outcome({ text: list })))
    const elsewhere = { text: list, revision: now.revision, path: '../outside.json', name: '/tmp/x' }
    await report('with-path ' + (await outcome(elsewhere)))
    await report('bye', 0)
  } catch (error) {
    await report('probe-failed ' + error.message, 1)
  }
})()
JS
run_window file "$work/file.js"
data=$work/file.data/inside
check "the file run ended cleanly" test "$(cat "$work/file.status")" = 0
check "no list at first" line file "read null absent"
check "a list written over the revision read" line file "write written"
check "a stale write gets the current list back" line file "stale handed-back the list"
check "an array is refused" line file "not-a-list refused ce texte n'est pas une liste de séries velmo"
check "a text that is not JSON is refused" line file "not-json refused liste de séries illisible (JSON attendu)"
check "a list over 4 MiB is refused" line file "big refused liste de séries trop volumineuse"
check "a write without revision is refused" line file "no-revision refused paramètres attendus : text et revision (textes)"
check "a path from the page is ignored" line file "with-path written"
check "the list on disk is the last one written" \
  test "$(cat "$data/series.json")" = "$(printf '{\n  "format": "velmo-series",\n  "version": 1,\n  "plans": []\n}')"
check "the list is the owner's only" test "$(stat -c %a "$data/series.json")" = 600
check "nothing was written outside the data folder" test ! -e "$work/file.data/outside.json"
check "no temporary file is left" test -z "$(find "$data" -name 'series.json.*.tmp')"

# --- adopt -------------------------------------------------------------------------------------
mkdir -p "$work/adopt.data/inside"
cat >"$work/adopt.data/inside/series.json" <<'JSON'
{"format": "velmo-series", "version": 1, "plans": [
  {"kind": "programme", "profile": "p", "channelId": "612", "channelName": "TF1",
   "title": "Le Phare des Anges", "after": "17:40", "before": "18:10",
   "newEpisodesOnly": true, "seenEpisodes": ["Le Phare des Anges|S6E1"]}],
 "lastRun": {"at": 1767594600, "ok": true, "booked": 3, "deleted": 1, "failed": 0, "failures": []}}
JSON
cat >"$work/adopt.js" <<'JS'
;(async () => {
  if (window.top !== window) return
  const host = window.velmoHost
  const report = (line, exit) => host.invoke('probe_report', exit === undefined ? { line } : { line, exit })
  const pause = (ms) => new Promise((resolve) => setTimeout(resolve, ms))
  try {
    let stored = null
    for (let i = 0; i < 300 && !(stored && stored.includes('lastRun')); i++) {
      stored = localStorage.getItem('velmo_series')
      await pause(100)
    }
    const kept = JSON.parse(stored)
    await report('adopted ' + kept.plans.map((p) => p.title + ' ' + p.seenEpisodes.join(',')).join(';') + ' booked ' + kept.lastRun.booked)
    let file = null
    for (let i = 0; i < 300; i++) {
      file = (await host.invoke('series_file_read', {})).text
      if (file === stored) break
      await pause(100)
    }
    await report('file-is-the-list ' + (file === stored))
    await report('bye', 0)
  } catch (error) {
    await report('probe-failed ' + error.message, 1)
  }
})()
JS
run_window adopt "$work/adopt.js"
check "the adopt run ended cleanly" test "$(cat "$work/adopt.status")" = 0
check "the page took the renewer's list, its episodes and its last run" \
  line adopt "adopted Le Phare des Anges Le Phare des Anges|S6E1 booked 3"
check "the page wrote the list back in its own form" line adopt "file-is-the-list true"

echo "series window: $failures failed"
((failures == 0))
