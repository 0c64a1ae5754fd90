#!/usr/bin/env bash
# Inside the virtual display: a window manager, the host, and real mouse clicks whenever the
# probe asks for one ("ready-click N" on the host's output). Ends when the host ends.
set -uo pipefail
openbox >/dev/null 2>&1 &
wm=$!
sleep 0.5
"$VELMO" >"$OUT" 2>"$OUT.err" &
host=$!
clicked=0
for _ in $(seq 1 1200); do
  kill -0 "$host" 2>/dev/null || break
  asked=$(grep -c '^ready-click ' "$OUT")
  if ((asked > clicked)); then
    window=$(xdotool search --onlyvisible --name 'velmo' | head -1)
    if [[ -n $window ]]; then
      eval "$(xdotool getwindowgeometry --shell "$window")"
      sleep 0.3
      xdotool mousemove $((X + WIDTH / 2)) $((Y + HEIGHT / 2)) click 1
      clicked=$asked
    fi
  fi
  sleep 0.1
done
kill "$host" 2>/dev/null
wait "$host"
status=$?
kill "$wm" 2>/dev/null
exit $status
