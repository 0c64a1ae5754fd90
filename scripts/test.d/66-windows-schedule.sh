#!/usr/bin/env bash
# The renewer's daily run on Windows and the installer around it, under Wine (64-bit):
# - the scheduled task registered, read back and removed through the scheduler the switch uses
#   (host/windows/tests/renewal_scheduler_test.cpp). Wine keeps a registered task but drops its
#   trigger and its action when it stores it, so those are checked in the task's XML by the
#   native test velmo_host_renewal_task_xml_test, field by field;
# - the failure balloon of velmo-renew.exe in Wine's notification area (a desktop with a taskbar,
#   under Xvfb): shown with its texts; Wine's notification area does not report a click or a
#   timeout to the balloon's owner, so a stand-in posts what Windows posts
#   (page/renewer/tests/windows_balloon_click.cpp): a click starts velmo.exe on « Mes séries »,
#   a timeout starts nothing;
# - the installer: an upgrade over the previous velmo-setup.exe keeps a series file and the
#   daily run; a silent uninstall removes programs and task and keeps the data; the uninstaller's
#   box, ticked from the keyboard under Xvfb, removes the data too.
# The previous installer is the one built from the last installer script without velmo-renew.exe,
# around today's velmo.exe: what it installs is what an older version left behind.
set -uo pipefail
cd "$(dirname "$0")/../.."
root=$PWD
out=$root/build-windows
artifacts=$root/artifacts/windows
mkdir -p "$artifacts"
wine=/usr/lib/wine/wine64
wineserver=/usr/lib/wine/wineserver

started=$(date +%s)
scripts/build-windows.sh >"$artifacts/build-schedule.log" 2>&1 || {
  echo "windows schedule test: the Windows build failed" >&2
  tail -30 "$artifacts/build-schedule.log" >&2
  exit 1
}
cmake --build "$out/build" -j "${VELMO_JOBS:-2}" --target velmo_renewal_scheduler_windows_test \
  velmo-schedule-check velmo-notice-check velmo-balloon-click velmo-open-recorder \
  >>"$artifacts/build-schedule.log" 2>&1 || {
  echo "windows schedule test: the scheduler's tests do not build" >&2
  tail -30 "$artifacts/build-schedule.log" >&2
  exit 1
}
echo "windows schedule: build $(($(date +%s) - started)) s"

work=$(mktemp -d /tmp/velmo-windows-schedule.XXXXXX)
cleanup() {
  WINEPREFIX=$work/prefix "$wineserver" -k 2>/dev/null
  WINEPREFIX=$out/wine-prefix "$wineserver" -k 2>/dev/null
  rm -rf "$work"
}
trap cleanup EXIT
source scripts/lib/checks.sh
# Each step says when it starts, so a slow one shows where the suite's time goes.
step() { echo "-- $1 (at $(($(date +%s) - started)) s)"; }

export WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml=" WINEPREFIX=$out/wine-prefix
if [[ ! -f $WINEPREFIX/.velmo-ready ]]; then
  rm -rf "$WINEPREFIX"
  "$wine" wineboot --init >/dev/null 2>&1 && "$wineserver" -w && touch "$WINEPREFIX/.velmo-ready"
fi
# Every step in a copy of the prefix: its tasks and programs go with it.
cp -a "$WINEPREFIX" "$work/prefix"
export WINEPREFIX=$work/prefix
# Wine keeps the tasks in a folder of that lower-case name.
tasks=$WINEPREFIX/drive_c/windows/system32/tasks
user_dir=$(find "$WINEPREFIX/drive_c/users" -mindepth 1 -maxdepth 1 -type d ! -name Public | head -1)
installed=$user_dir/AppData/Local/Programs/velmo
data=$user_dir/AppData/Local/fr.ruvalo.velmo
run() { timeout 120 "$wine" "$@" 2>&1 | tr -d '\r'; }

step "the scheduler the switch uses, against Wine's Task Scheduler"
run "$out/build/bin/velmo_renewal_scheduler_windows_test.exe" >"$work/scheduler.out"
scheduler=${PIPESTATUS[0]}
grep -E '^\[  (PASSED|FAILED) |^\[       OK|^\[  FAILED|Failure|error' "$work/scheduler.out" | sed 's/^/   | /'
check "register, read back, replace, a refusal and remove pass" grep -q '^\[  PASSED  \] 4 tests' "$work/scheduler.out"
task_count() { find "$tasks" -maxdepth 1 -name 'velmo *' 2>/dev/null | wc -l; }
check "no task left behind by the tests" test "$(task_count)" = 0

step "the failure balloon, in a Wine desktop with a taskbar under Xvfb"
# Wine gives a desktop named "shell" a taskbar with its notification area.
notice=$work/notice
mkdir -p "$notice"
cp "$out/build/bin/velmo-notice-check.exe" "$out/build/bin/velmo-balloon-click.exe" "$notice/"
cp "$out/build/bin/velmo-open-recorder.exe" "$notice/velmo.exe"
cat >"$work/notice.sh" <<'INNER'
desktop() { "$WINE" explorer /desktop=shell,1024x768 "$@"; }
desktop &
sleep 3
line="Connexion refusée par l'opérateur : « mot de passe incorrect » & <fin>"
desktop "$NOTICE/velmo-notice-check.exe" "$line" 60 >"$NOTICE/shown.out" &
check=$!
# The balloon sits above the taskbar's right end: white where the desktop is blue.
seen=""
for _ in $(seq 1 150); do
  pixel=$(import -window root -crop 1x1+990+700 txt:- 2>/dev/null | tail -1)
  [[ $pixel == *"#FFFFFF"* ]] && { seen=yes; break; }
  sleep 0.2
done
if [[ -n $seen ]]; then echo "balloon seen: $pixel"; else echo "balloon not seen: ${pixel:-no screen}"; fi
import -window root "$SHOT"
desktop "$NOTICE/velmo-balloon-click.exe" timeout
wait "$check"
echo "after timeout: $(ls "$NOTICE/opened.txt" 2>/dev/null || echo nothing opened)"
desktop "$NOTICE/velmo-notice-check.exe" "$line" 60 >"$NOTICE/clicked.out" &
check=$!
desktop "$NOTICE/velmo-balloon-click.exe" click
wait "$check"
for _ in $(seq 1 50); do [[ -s $NOTICE/opened.txt ]] && break; sleep 0.2; done
"$WINESERVER" -k
INNER
"$wineserver" -k 2>/dev/null; "$wineserver" -w
WINE=$wine WINESERVER=$wineserver NOTICE=$notice SHOT=$artifacts/failure-balloon.png \
  VELMO_OPEN_RECORD="$(printf 'Z:%s' "${notice//\//\\}")\\opened.txt" LANG=C.UTF-8 \
  timeout 180 xvfb-run -a -s "-screen 0 1024x768x24" bash "$work/notice.sh" 2>/dev/null |
  tr -d '\r' >"$work/notice.out"
sed 's/^/   | /' "$work/notice.out"
check "the balloon is shown" bash -c "tr -d '\\r' <'$notice/shown.out' | grep -qx shown"
check "and seen on the screen" grep -q '^balloon seen' "$work/notice.out"
check "a balloon that times out opens nothing" grep -qx "after timeout: nothing opened" "$work/notice.out"
check "a click on it opens velmo on « Mes séries »" \
  grep -q '\\velmo.exe" --mes-series$' "$notice/opened.txt"
"$wineserver" -k 2>/dev/null; "$wineserver" -w

step "an upgrade over the previous installer"
# The previous installer script: the last one before velmo-renew.exe was installed.
introduced=$(git log --format=%H -S'velmo-renew.exe' -- host/windows/installer.nsi | tail -1)
if [[ -n $introduced ]]; then
  git show "$introduced^:host/windows/installer.nsi" >"$work/previous.nsi"
else
  git show HEAD:host/windows/installer.nsi >"$work/previous.nsi"
fi
(cd host/windows && makensis -V1 -DOUT="$work/previous-setup.exe" -DAPP="$out/velmo.exe" \
  -DLOADER="$out/WebView2Loader.dll" -DICON="$out/build/host/velmo.ico" \
  -DWEBVIEW2_PAGE=https://example.invalid/webview2 "$work/previous.nsi") >"$work/previous.log" 2>&1
check "the previous installer builds" test -s "$work/previous-setup.exe"
run "$work/previous-setup.exe" /S >/dev/null
"$wineserver" -w
check "the previous version is installed" test -s "$installed/velmo.exe"
check "without a renewer" test ! -e "$installed/velmo-renew.exe"
mkdir -p "$data"
printf '{"format":"velmo-series","version":1,"plans":[{"title":"Zoé – « Série »"}]}' >"$data/series.json"
series_before=$(sha256sum <"$data/series.json")
# The switch turned on for the folder velmo is installed in (the renewer arrives with the upgrade).
cp "$out/build/bin/velmo-schedule-check.exe" "$installed/"
touch "$installed/velmo-renew.exe"
run "$installed/velmo-schedule-check.exe" on 21:05 >"$work/on.out"
sed 's/^/   | /' "$work/on.out"
check "the daily run is on at 21:05" grep -q '^enabled 1 time 21:05 next ....-..-..T21:05$' "$work/on.out"
rm -f "$installed/velmo-renew.exe"
# What Wine keeps of the definition it was given (it drops trigger, principal and action).
stored=$(find "$tasks" -maxdepth 1 -name 'velmo *' | head -1)
check "the stored task runs as soon as possible after a missed start" \
  grep -q '<StartWhenAvailable>true</StartWhenAvailable>' "$stored"
check "and on battery" grep -q '<DisallowStartIfOnBatteries>false</DisallowStartIfOnBatteries>' "$stored"
check "its French description names 21:05" grep -q '<Description>Renouvelle chaque jour à 21:05 ' "$stored"

run "$out/velmo-setup.exe" /S >/dev/null
"$wineserver" -w
check "the upgrade installs velmo-renew.exe beside velmo.exe" test -s "$installed/velmo-renew.exe"
check "the series file is untouched" test "$(sha256sum <"$data/series.json")" = "$series_before"
run "$installed/velmo-schedule-check.exe" state >"$work/after-upgrade.out"
sed 's/^/   | /' "$work/after-upgrade.out"
check "the daily run is still on at 21:05" grep -q '^enabled 1 time 21:05 ' "$work/after-upgrade.out"
check "one task for the user" test "$(task_count)" = 1

step "a silent uninstall"
cp "$installed/velmo-schedule-check.exe" "$work/"
run "$installed/uninstall.exe" /S >/dev/null
"$wineserver" -w
for _ in $(seq 1 100); do [[ -e $installed/velmo.exe ]] || break; sleep 0.1; done
check "removes velmo.exe" test ! -e "$installed/velmo.exe"
check "and velmo-renew.exe" test ! -e "$installed/velmo-renew.exe"
check "and the daily run" test "$(task_count)" = 0
cp "$work/velmo-schedule-check.exe" "$work/check.exe"
run "$work/check.exe" state >"$work/after-uninstall.out"
check "which the scheduler reads as off" grep -q '^enabled 0 ' "$work/after-uninstall.out"
check "and keeps the series file" test "$(sha256sum <"$data/series.json" 2>/dev/null)" = "$series_before"

# The uninstaller's own window under Xvfb, driven from the keyboard as a user would: Return on
# the confirmation, the box (which has the focus) ticked with the space bar or left alone, Return.
uninstall_window() {  # uninstall_window tick|keep
  cat >"$work/window.sh" <<'INNER'
"$WINE" "$UNINSTALLER" &
shown=""
for _ in $(seq 1 600); do
  shown=$(xdotool search --name 'velmo' 2>/dev/null | head -1)
  [[ -n $shown ]] && break
  sleep 0.1
done
echo "window ${shown:+shown}"
sleep 1

xdotool key --window "$shown" Return; sleep 1
[[ $MODE == tick ]] && { xdotool key --window "$shown" space; sleep 0.5; }
import -window root "$SHOT"
xdotool key --window "$shown" Return; sleep 2
# The last page: "Fermer".
xdotool key --window "$shown" Return 2>/dev/null
"$WINESERVER" -w
INNER
  WINE=$wine WINESERVER=$wineserver UNINSTALLER="$installed/uninstall.exe" MODE=$1 \
    SHOT=$artifacts/uninstall-$1.png LANG=C.UTF-8 \
    timeout 180 xvfb-run -a -s "-screen 0 1024x768x24" bash "$work/window.sh" >"$work/window-$1.out" 2>&1
  sed 's/^/   | /' "$work/window-$1.out"
}
install_and_schedule() {
  run "$out/velmo-setup.exe" /S >/dev/null
  "$wineserver" -w
  run "$work/velmo-schedule-check.exe" on 07:30 "$(printf 'C:\\users\\%s\\AppData\\Local\\Programs\\velmo\\velmo-renew.exe' "$(basename "$user_dir")")" >/dev/null
}

step "the uninstaller's window, box left alone"
install_and_schedule
check "installed again, with its daily run" test "$(task_count)" = 1
"$wineserver" -k 2>/dev/null; "$wineserver" -w
uninstall_window keep
check "the window appeared" grep -qx "window shown" "$work/window-keep.out"
check "it removes velmo.exe" test ! -e "$installed/velmo.exe"
check "and the daily run" test "$(task_count)" = 0
check "and keeps the series file" test "$(sha256sum <"$data/series.json" 2>/dev/null)" = "$series_before"

step "the uninstaller's window, box ticked"
install_and_schedule
"$wineserver" -k 2>/dev/null; "$wineserver" -w
uninstall_window tick
check "the window appeared" grep -qx "window shown" "$work/window-tick.out"
check "it removes velmo.exe" test ! -e "$installed/velmo.exe"
check "and the daily run" test "$(task_count)" = 0
check "and the data folder" test ! -e "$data"

echo "windows schedule: $failures failed, $(($(date +%s) - started)) s in all"
((failures == 0))
