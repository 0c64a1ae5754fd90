#!/usr/bin/env bash
# The daily run of velmo-renew, switched in « Mes séries » of the real window under Xvfb:
# - on-off: the switch, worked with the keyboard, enables the user's timer at the time typed
#   (the drop-in in the user's unit folder, the WantedBy link, the timer started, a next run),
#   shows « activé — prochain passage : … », then turns it off and nothing of it stays;
# - refused: a service manager that refuses leaves the switch off, says why in French, and
#   leaves no drop-in or link behind;
# - missing: without the packaged timer the switch says it is not installed;
# - opened: the window started as the renewer's failure notice starts it opens on « Mes séries ».
# No systemd --user can run in this container (it ends at once without a systemd of its own), so
# the user's service manager is a stand-in on the window's session bus that answers the calls
# velmo makes as systemd's D-Bus documentation describes them (host/tests/e2e/systemd_user_standin.py).
set -uo pipefail
cd "$(dirname "$0")/../.."
root=$PWD
velmo=${VELMO_HOST:-$root/build/bin/velmo-testing}
[[ -x $velmo ]] || { echo "schedule window test: $velmo is not built" >&2; exit 1; }

work=$(mktemp -d /tmp/velmo-schedule-window.XXXXXX)
trap 'rm -rf "$work"' EXIT
source scripts/lib/checks.sh
source scripts/lib/page_settings.sh
placeholder_page_settings "$work/settings.json"

run_window() {  # run_window <name> <probe file> [stand-in options] : output in $work/<name>.out
  local name=$1 probe=$2
  shift 2
  local home=$work/$name.home
  mkdir -p "$home/.local/share/systemd/user" "$home/.config" "$work/$name.data"
  if [[ ${NO_UNITS:-} != 1 ]]; then
    # As the package installs them (the service's ExecStart is not run here).
    cp host/packaging/velmo-renew.timer "$home/.local/share/systemd/user/"
    sed 's|@VELMO_INSTALL_BINDIR@|/usr/bin|' host/packaging/velmo-renew.service.in \
      >"$home/.local/share/systemd/user/velmo-renew.service"
  fi
  env -u XDG_CONFIG_HOME HOME="$home" VELMO_HOST_DATA_DIR="$work/$name.data" \
    VELMO_HOST_TEST_PROBE="$probe" VELMO_HOST_PAGE_SETTINGS="$work/settings.json" \
    VELMO="$velmo" VELMO_ARGS="${VELMO_ARGS:-}" OUT="$work/$name.out" LANG=C.UTF-8 TZ=Europe/Paris \
    WEBKIT_DISABLE_COMPOSITING_MODE=1 \
    SYSTEMD_STANDIN_ARGS="--config $home/.config/systemd/user --units $home/.local/share/systemd/user --log $work/$name.calls $*" \
    timeout 240 xvfb-run -a -s "-screen 0 1280x800x24" dbus-run-session -- \
    bash host/tests/e2e/schedule_window.sh >"$work/$name.window" 2>&1
  echo "$?" >"$work/$name.status"
  echo "-- $name: host output"
  sed 's/^/   | /' "$work/$name.out"
  sed 's/^/   ! /' "$work/$name.out.err"
}
line() { grep -qxF -- "$2" "$work/$1.out"; }
matches() { grep -qE -- "$2" "$work/$1.out"; }

probe_head='
;(async () => {
  if (window.top !== window) return
  const host = window.velmoHost
  const report = (line, exit) => host.invoke("probe_report", exit === undefined ? { line } : { line, exit })
  const pause = (ms) => new Promise((resolve) => setTimeout(resolve, ms))
  const openSeries = async () => {
    for (let i = 0; i < 300 && !document.querySelector("#card-series"); i++) {
      document.querySelector("#menu-series") || document.querySelector("#burger")?.click()
      document.querySelector("#menu-series")?.click()
      await pause(100)
    }
    return !!document.querySelector("#card-series")
  }
  const until = async (test, tenths = 300) => {
    for (let i = 0; i < tenths && !test(); i++) await pause(100)
    return test()
  }
  const text = (selector) => document.querySelector(selector)?.textContent?.trim() ?? "none"
  const press = async (selector, key) => {
    document.querySelector(selector).focus()
    await report("ready-key " + key)
  }
  try {
'
probe_tail='
    await report("bye", 0)
  } catch (error) {
    await report("probe-failed " + error.message, 1)
  }
})()
'

# --- on-off ------------------------------------------------------------------------------------
{ echo "$probe_head"; cat <<'JS'; echo "$probe_tail"; } >"$work/on-off.js"
    await openSeries()
    await until(() => document.querySelector("#renewal-schedule-switch") && text("#renewal-schedule-state") !== "")
    const box = document.querySelector("#renewal-schedule-switch")
    const time = document.querySelector("#renewal-schedule-time")
    await report("initial " + text("#renewal-schedule-state") + " checked=" + box.checked + " time=" + time.value)
    const label = document.querySelector("#renewal-schedule-label")
    await report("label " + label.textContent.trim() + " role=" + box.getAttribute("role"))
    time.value = "06:45"
    time.dispatchEvent(new Event("change", { bubbles: true }))
    await press("#renewal-schedule-switch", "space")
    await until(() => text("#renewal-schedule-state").startsWith("activé"))
    await report("on " + text("#renewal-schedule-state") + " checked=" + box.checked)
    const read = await host.invoke("renewal_schedule_state", {})
    await report("read-back enabled=" + read.enabled + " time=" + read.time + " next=" + (read.nextRun || "none").slice(10))
    // Narrow window: the switch stays inside the card.
    const card = document.querySelector("#card-series").getBoundingClientRect()
    const section = document.querySelector("#renewal-schedule").getBoundingClientRect()
    await report("fits " + (section.right <= card.right + 1 && section.width > 0))
    await press("#renewal-schedule-switch", "space")
    await until(() => text("#renewal-schedule-state") === "désactivé")
    await report("off " + text("#renewal-schedule-state") + " checked=" + box.checked + " error=" + text("#renewal-schedule-error"))
JS
run_window on-off "$work/on-off.js"
home=$work/on-off.home
check "the on-off run ended cleanly" test "$(cat "$work/on-off.status")" = 0
check "at first the switch is off at 07:30" line on-off "initial désactivé checked=false time=07:30"
check "the switch is labelled and is a switch" \
  line on-off "label Renouveler mes séries automatiquement chaque jour role=switch"
check "on: the page shows the next run at the time typed" \
  matches on-off "^on activé — prochain passage : [a-z]+ [0-9]+ [a-zéû]+ [0-9]{4} à 06:45 checked=true$"
check "on: the system reads back enabled at 06:45 with a next run" \
  line on-off "read-back enabled=true time=06:45 next=T06:45"
check "the switch fits its card" line on-off "fits true"
check "off: the switch shows off and no error" line on-off "off désactivé checked=false error=none"
# What the service manager held right after the timer was started (its log of calls).
check "on: drop-in, link and started timer at 06:45 with a next run" /usr/bin/python3 - "$work/on-off.calls" <<'PY'
import json, sys
calls = [json.loads(l) for l in open(sys.argv[1])]
start = [c for c in calls if c["method"] == "StartUnit" and c["outcome"] == "ok"]
after = start[0]["after"] if start else {}
conf = after.get("dropins", {}).get("velmo-time.conf", "")
ok = (after.get("enabled") and after.get("active") and after.get("calendar") == ["*-*-* 06:45:00"]
      and after.get("next", 0) > 0 and "OnCalendar=\nOnCalendar=*-*-* 06:45:00" in conf
      and "Persistent=true" in conf)
order = [c["method"] for c in calls if c["method"] in ("Reload", "EnableUnitFiles", "StartUnit")][:3]
sys.exit(0 if ok and order == ["Reload", "EnableUnitFiles", "StartUnit"] else 1)
PY
check "off: no link left" test ! -e "$home/.config/systemd/user/timers.target.wants/velmo-renew.timer"
check "off: no drop-in left" test ! -e "$home/.config/systemd/user/velmo-renew.timer.d"
check "off: the manager holds the timer stopped" /usr/bin/python3 - "$work/on-off.calls" <<'PY'
import json, sys
last = [json.loads(l) for l in open(sys.argv[1])][-1]["after"]
sys.exit(0 if not last["active"] and not last["enabled"] and last["calendar"] == ["*-*-* 07:30:00"] else 1)
PY

# --- refused -----------------------------------------------------------------------------------
{ echo "$probe_head"; cat <<'JS'; echo "$probe_tail"; } >"$work/refused.js"
    await openSeries()
    await until(() => text("#renewal-schedule-state") === "désactivé")
    await press("#renewal-schedule-switch", "space")
    await until(() => text("#renewal-schedule-error") !== "none")
    await until(() => !document.querySelector("#renewal-schedule-switch").disabled)
    const box = document.querySelector("#renewal-schedule-switch")
    await report("refused " + text("#renewal-schedule-error"))
    await report("after " + text("#renewal-schedule-state") + " checked=" + box.checked)
JS
run_window refused "$work/refused.js" --refuse
home=$work/refused.home
check "the refused run ended cleanly" test "$(cat "$work/refused.status")" = 0
check "a refusal is said in French with the manager's word" \
  line refused "refused Le renouvellement automatique n'a pas pu être activé : le gestionnaire de services de votre session a refusé (Access denied)."
check "a refusal leaves the switch off" line refused "after désactivé checked=false"
check "a refusal leaves no link" test ! -e "$home/.config/systemd/user/timers.target.wants/velmo-renew.timer"
check "a refusal leaves no drop-in" test ! -e "$home/.config/systemd/user/velmo-renew.timer.d"

# --- missing -----------------------------------------------------------------------------------
{ echo "$probe_head"; cat <<'JS'; echo "$probe_tail"; } >"$work/missing.js"
    await openSeries()
    await until(() => text("#renewal-schedule-error") !== "none")
    await report("missing " + text("#renewal-schedule-error"))
JS
NO_UNITS=1 run_window missing "$work/missing.js"
check "the missing run ended cleanly" test "$(cat "$work/missing.status")" = 0
check "without the packaged timer the switch says so" \
  line missing "missing Le minuteur du renouvellement (velmo-renew.timer) n'est pas installé sur ce système : réinstallez velmo."

# --- opened ------------------------------------------------------------------------------------
{ echo "$probe_head"; cat <<'JS'; echo "$probe_tail"; } >"$work/opened.js"
    // No click: the window opens there by itself.
    await until(() => document.querySelector("#card-series"))
    await report("opened " + (document.querySelector("#card-series") ? "series" : "elsewhere"))
JS
VELMO_ARGS=--mes-series run_window opened "$work/opened.js"
check "the opened run ended cleanly" test "$(cat "$work/opened.status")" = 0
check "started as the failure notice starts it, the window opens on « Mes séries »" line opened "opened series"

echo "schedule window: $failures failed"
((failures == 0))
