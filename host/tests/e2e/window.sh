#!/usr/bin/env bash
# Inside the virtual display: a window manager, the host, and the window checks the probe
# cannot make itself (geometry, restore, screenshot). Reports one finding per line.
set -uo pipefail
openbox >/dev/null 2>&1 &
wm=$!
sleep 0.5
"$VELMO" >"$OUT" 2>"$OUT.err" &
host=$!
wait_for() {  # wait_for <line pattern>: the probe reports through the host's output
  for _ in $(seq 1 600); do
    grep -qE -- "$1" "$OUT" && return 0
    grep -q '^probe-failed' "$OUT" && return 1
    kill -0 "$host" 2>/dev/null || return 1
    sleep 0.1
  done
  return 1
}
if wait_for '^ready-for-screenshot$'; then
  window=$(xdotool search --sync --onlyvisible --name 'velmo' | head -1)
  echo "title $(xdotool getwindowname "$window")"
  eval "$(xdotool getwindowgeometry --shell "$window")"
  if ((WIDTH >= 1200 && HEIGHT >= 700)); then echo "maximized yes ${WIDTH}x${HEIGHT}"; else echo "maximized no ${WIDTH}x${HEIGHT}"; fi
  import -window root "$SHOT"
  wmctrl -i -r "$window" -b remove,maximized_vert,maximized_horz
  for _ in $(seq 1 50); do
    eval "$(xdotool getwindowgeometry --shell "$window")"
    ((WIDTH == 800 && HEIGHT == 600)) && break
    sleep 0.1
  done
  echo "restored ${WIDTH}x${HEIGHT}"
  sleep 1  # let the page lay itself out at the new size before the picture
  import -window root "${SHOT%.png}-restored.png"
  xdotool windowactivate --sync "$window" 2>/dev/null; xdotool key F8
  if wait_for '^probe-done$'; then xdotool key F9; fi
fi
for _ in $(seq 1 100); do kill -0 "$host" 2>/dev/null || break; sleep 0.1; done
kill "$host" 2>/dev/null
wait "$host"
status=$?
sed 's/^/stderr: /' "$OUT.err"
kill "$wm" 2>/dev/null
exit $status
