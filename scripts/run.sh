#!/usr/bin/env bash
# Runs velmo on its embedded default, all on loopback: the operator simulator stands in for the
# operator's servers, the companion service keeps reminders in a SQLite file and writes e-mails
# to an outbox folder, and serves the page. Ctrl-C stops everything.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/build.sh

state=run            # SQLite file, outbox, logs
mkdir -p "$state/outbox" "$state/windows"
# Every e-mail is DKIM-signed, even in the outbox: the embedded default makes a throwaway key once.
[[ -f $state/dkim_private.pem ]] || service/mail/tools/dkim_keygen.sh "$state/dkim_private.pem" >/dev/null
pids=()
cleanup() { kill "${pids[@]}" 2>/dev/null || true; wait 2>/dev/null || true; }
trap cleanup EXIT INT TERM

build/bin/velmo-simulator >"$state/simulator.log" 2>&1 &
pids+=($!)

if [[ -x build/bin/velmo-service ]]; then
  VELMO_SERVICE_SETTINGS=service/velmo-service.embedded.conf build/bin/velmo-service serve \
    >"$state/service.log" 2>&1 &
  pids+=($!)
  address=http://127.0.0.1:7400/
else
  (cd page && npx vite preview --host 127.0.0.1 --port 5173 --strictPort >"../$state/page.log" 2>&1) &
  pids+=($!)
  address=http://127.0.0.1:5173/
fi

for _ in $(seq 1 100); do
  curl -fsS -o /dev/null "$address" 2>/dev/null && break
  sleep 0.1
done
echo
echo "velmo is running: open $address"
echo "(operator simulator logs: $state/simulator.log; e-mails land in $state/outbox/)"
wait -n "${pids[@]}"
