#!/usr/bin/env bash
# Inside the virtual display: a window manager and the installed host, which has no test hooks.
# The page's own requests reaching the simulator (its request log, $LOG) tell that the window
# ran the page and forwarded through the allow-list; then the window is closed as a user would.
# Prints "channels-requested" and "closed" on success.
set -uo pipefail
openbox >/dev/null 2>&1 &
wm=$!
sleep 0.5
"$VELMO" >"$OUT" 2>"$OUT.err" &
host=$!
for _ in $(seq 1 600); do
  grep -q 'GET /api/v6/service_plan 200' "$LOG" && break
  kill -0 "$host" 2>/dev/null || break
  sleep 0.1
done
grep -q 'GET /api/v6/service_plan 200' "$LOG" && echo channels-requested
sleep 1
[[ -n ${SHOT:-} ]] && import -window root "$SHOT" 2>/dev/null
window=$(xdotool search --onlyvisible --name 'velmo' | head -1)
[[ -n $window ]] && wmctrl -i -c "$window"
for _ in $(seq 1 100); do kill -0 "$host" 2>/dev/null || break; sleep 0.1; done
if kill -0 "$host" 2>/dev/null; then
  kill "$host"
else
  echo closed
fi
wait "$host"
status=$?
kill "$wm" 2>/dev/null
exit $status
