#!/usr/bin/env bash
# Inside the virtual display and its session bus: a window manager, the user's service manager
# as SYSTEMD_STANDIN_ARGS describe it (host/tests/e2e/systemd_user_standin.py), the host, and real
# key presses whenever the probe asks for one ("ready-key NAME" on the host's output: the key goes
# to the focused element of the window). Ends when the host ends.
set -uo pipefail
here=$(dirname "$0")
openbox >/dev/null 2>&1 &
wm=$!
# shellcheck disable=SC2086  # the stand-in's arguments are words
/usr/bin/python3 "$here/systemd_user_standin.py" $SYSTEMD_STANDIN_ARGS >"$OUT.standin" 2>&1 &
standin=$!
for _ in $(seq 1 100); do grep -q '^ready' "$OUT.standin" 2>/dev/null && break; sleep 0.1; done
# shellcheck disable=SC2086  # at most one fixed argument
"$VELMO" ${VELMO_ARGS:-} >"$OUT" 2>"$OUT.err" &
host=$!
pressed=0
for _ in $(seq 1 2400); do
  kill -0 "$host" 2>/dev/null || break
  asked=$(grep -c '^ready-key ' "$OUT")
  if ((asked > pressed)); then
    window=$(xdotool search --onlyvisible --name 'velmo' | head -1)
    if [[ -n $window ]]; then
      key=$(grep '^ready-key ' "$OUT" | sed -n "$((pressed + 1))p" | cut -d' ' -f2)
      xdotool windowactivate --sync "$window" 2>/dev/null || xdotool windowfocus --sync "$window"
      xdotool key --clearmodifiers "$key"
      pressed=$((pressed + 1))
    fi
  fi
  sleep 0.1
done
kill "$host" 2>/dev/null
wait "$host"
status=$?
kill "$standin" "$wm" 2>/dev/null
exit $status
