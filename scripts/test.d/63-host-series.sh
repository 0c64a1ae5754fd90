#!/usr/bin/env bash
# The series list the desktop window shares with velmo-renew, through the real host and web view
# under Xvfb:
# - file: the page's operations on series.json (read, a write over the revision seen, a stale
#   write handed back, hostile texts refused, no path taken from the page), then the file on disk;
# - adopt: a list the renewer left in the data folder is taken by the page at start, its last
#   run kept, and the list written back in the page's form;
# - deleted: a series deleted while the renewer holds the list's lock stays deleted once the
#   window is closed and opened again (the page retries, and at start its unsynced list wins);
# - watched: a run of the renewer that ends while the page is open shows its outcome and its
#   booked episodes without a reload; a write of the page at the same time is merged, not lost.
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

# What the probes share: the page's own world is not the probe's, so they act through the DOM
# ("Mes séries" opened from the menu) as a user would.
dom_helpers='
  const pause = (ms) => new Promise((resolve) => setTimeout(resolve, ms))
  const stored = () => JSON.parse(localStorage.getItem("velmo_series") || "{\"plans\":[]}")
  const openSeries = async () => {
    for (let i = 0; i < 300 && !document.querySelector("#card-series"); i++) {
      document.querySelector("#menu-series") || document.querySelector("#burger")?.click()
      document.querySelector("#menu-series")?.click()
      await pause(100)
    }
    return !!document.querySelector("#card-series")
  }
  const seriesTitled = (title) =>
    [...document.querySelectorAll(".saved-series")].find((e) => e.textContent.includes(title))
'

# --- deleted ----------------------------------------------------------------------------------
two_series() {  # the renewer's list with two series
  cat <<'JSON'
{"format": "velmo-series", "version": 1, "plans": [
  {"kind": "programme", "profile": "p", "channelId": "612", "channelName": "TF1",
   "title": "Le Phare des Anges", "after": "17:40", "before": "18:10"},
  {"kind": "programme", "profile": "p", "channelId": "613", "channelName": "France 2",
   "title": "Les Heures Claires", "after": "20:10", "before": "21:00"}]}
JSON
}
mkdir -p "$work/deleted.data/inside"
two_series >"$work/deleted.data/inside/series.json"
{ echo ';(async () => {'; echo "$dom_helpers"; cat <<'JS'; } >"$work/deleted-first.js"
  if (window.top !== window) return
  const host = window.velmoHost
  const report = (line, exit) => host.invoke('probe_report', exit === undefined ? { line } : { line, exit })
  try {
    for (let i = 0; i < 300 && stored().plans.length !== 2; i++) await pause(100)
    if (!(await openSeries())) await report('no-series-view ' + document.body.innerText.slice(0, 200))
    for (let i = 0; i < 100 && !seriesTitled('Les Heures Claires'); i++) await pause(100)
    await report('ready-lock')
    // The script holds the list's lock from here on, as a long run of the renewer would: a
    // write of the same text is refused once it does.
    for (let i = 0; i < 100; i++) {
      const now = await host.invoke('series_file_read', {})
      try {
        await host.invoke('series_file_write', { text: now.text, revision: now.revision })
      } catch (error) {
        if (error.message.includes('occupée')) break
      }
      await pause(100)
    }
    seriesTitled('Les Heures Claires').querySelector('.series-delete').click()
    // The write waits its second for the lock and fails; the page keeps the list marked unsynced.
    for (let i = 0; i < 100 && localStorage.getItem('velmo_series_unsynced') === null; i++) await pause(100)
    await pause(1500)
    const file = JSON.parse((await host.invoke('series_file_read', {})).text)
    await report('first kept ' + stored().plans.length + ' file ' + file.plans.length + ' unsynced ' + (localStorage.getItem('velmo_series_unsynced') !== null))
    await report('bye', 0)
  } catch (error) {
    await report('probe-failed ' + error.message, 1)
  }
})()
JS
hold_lock_when_ready() {  # hold_lock_when_ready <name> <lock>: holds it from "ready-lock" on
  local name=$1 lock=$2
  for _ in $(seq 1 600); do
    grep -q '^ready-lock' "$work/$name.out" 2>/dev/null && break
    sleep 0.1
  done
  # -o: only flock holds the lock, so ending its sleep releases it.
  exec flock -o "$lock" sleep 90
}
(hold_lock_when_ready deleted "$work/deleted.data/inside/series.json.write.lock") &
holder=$!
run_window deleted "$work/deleted-first.js"
check "the first deleted run ended cleanly" test "$(cat "$work/deleted.status")" = 0
check "while the lock is held the page keeps one series, the file two, marked unsynced" \
  line deleted "first kept 1 file 2 unsynced true"
pkill -P "$holder" sleep 2>/dev/null  # the holder's own sleep: flock then lets the lock go
wait "$holder" 2>/dev/null
{ echo ';(async () => {'; echo "$dom_helpers"; cat <<'JS'; } >"$work/deleted-again.js"
  if (window.top !== window) return
  const host = window.velmoHost
  const report = (line, exit) => host.invoke('probe_report', exit === undefined ? { line } : { line, exit })
  try {
    let file = null
    for (let i = 0; i < 300; i++) {
      file = JSON.parse((await host.invoke('series_file_read', {})).text)
      if (file.plans.length === 1 && localStorage.getItem('velmo_series')) break
      await pause(100)
    }
    await pause(1000)  // a write that would bring it back would have come by now
    file = JSON.parse((await host.invoke('series_file_read', {})).text)
    const kept = JSON.parse(localStorage.getItem('velmo_series')).plans
    await report('after restart file ' + file.plans.map((p) => p.title).join(',') + ' kept ' + kept.map((p) => p.title).join(',') + ' unsynced ' + (localStorage.getItem('velmo_series_unsynced') !== null))
    await report('bye', 0)
  } catch (error) {
    await report('probe-failed ' + error.message, 1)
  }
})()
JS
mv "$work/deleted.out" "$work/deleted-first.out"
run_window deleted "$work/deleted-again.js"
check "the restarted deleted run ended cleanly" test "$(cat "$work/deleted.status")" = 0
check "the deleted series stays deleted, in the file and in the page" \
  line deleted "after restart file Le Phare des Anges kept Le Phare des Anges unsynced false"

# --- watched -----------------------------------------------------------------------------------
mkdir -p "$work/watched.data/inside"
cat >"$work/watched.data/inside/series.json" <<'JSON'
{"format": "velmo-series", "version": 1, "plans": [
  {"kind": "programme", "profile": "p", "channelId": "612", "channelName": "TF1",
   "title": "Le Phare des Anges", "after": "17:40", "before": "18:10",
   "newEpisodesOnly": true, "seenEpisodes": ["Le Phare des Anges|S6E1"]}]}
JSON
{ echo ';(async () => {'; echo "$dom_helpers"; cat <<'JS'; } >"$work/watched.js"
  if (window.top !== window) return
  const host = window.velmoHost
  const report = (line, exit) => host.invoke('probe_report', exit === undefined ? { line } : { line, exit })
  try {
    for (let i = 0; i < 300 && stored().plans.length !== 1; i++) await pause(100)
    if (!(await openSeries())) await report('no-series-view ' + document.body.innerText.slice(0, 200))
    await pause(500)
    await report('ready-renew')
    let shown = null
    for (let i = 0; i < 300; i++) {
      shown = document.querySelector('#series-last-run p')?.textContent?.trim()
      if (shown && stored().plans[0].seenEpisodes.length === 2) break
      await pause(100)
    }
    await report('outcome ' + (shown || 'none'))
    await report('episodes ' + stored().plans[0].seenEpisodes.join(','))
    // The page's own change, right after the run: both end in the file.
    const settings = document.querySelector('.saved-series .series-settings')
    settings.open = true
    const keep = settings.querySelector('.series-keep')
    keep.value = '3'
    keep.dispatchEvent(new Event('change', { bubbles: true }))
    let file = null
    for (let i = 0; i < 300; i++) {
      file = JSON.parse((await host.invoke('series_file_read', {})).text)
      if (file.plans[0].keep === 3) break
      await pause(100)
    }
    await report('file keep ' + file.plans[0].keep + ' episodes ' + file.plans[0].seenEpisodes.length + ' booked ' + file.lastRun.booked)
    await report('bye', 0)
  } catch (error) {
    await report('probe-failed ' + error.message, 1)
  }
})()
JS
renew_when_ready() {  # the renewer's write-back, under its lock, once the page is open
  local list=$work/watched.data/inside/series.json
  for _ in $(seq 1 600); do
    grep -q '^ready-renew' "$work/watched.out" 2>/dev/null && break
    sleep 0.1
  done
  flock "$list.write.lock" python3 - "$list" <<'PY'
import json, os, sys
path = sys.argv[1]
doc = json.load(open(path))
doc["plans"][0]["seenEpisodes"].append("Le Phare des Anges|S6E2")
doc["lastRun"] = {"at": 1767594600, "ok": True, "booked": 2, "deleted": 0, "failed": 0, "failures": []}
with open(path + ".Ab12Cd.tmp", "w") as f:
    json.dump(doc, f)
    f.flush()
    os.fsync(f.fileno())
os.rename(path + ".Ab12Cd.tmp", path)
PY
}
renew_when_ready &
renewer=$!
run_window watched "$work/watched.js"
wait "$renewer"
check "the watched run ended cleanly" test "$(cat "$work/watched.status")" = 0
check "the open page shows the run's outcome" line watched \
  "outcome Dernier passage du renouvellement : lundi 5 janvier 2026 à 07:30 – 2 enregistrements programmés, aucun échec."
check "the open page merged the run's episodes" line watched \
  "episodes Le Phare des Anges|S6E1,Le Phare des Anges|S6E2"
check "the page's next change keeps the run's episodes and outcome" line watched \
  "file keep 3 episodes 2 booked 2"

echo "series window: $failures failed"
((failures == 0))
