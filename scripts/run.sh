#!/usr/bin/env bash
# Runs velmo on its embedded default, all on loopback: the operator simulator stands in for the
# operator's servers, the companion service keeps reminders in a SQLite file and writes e-mails
# to an outbox folder, and serves the page. Ctrl-C stops everything.
#
# When a display is available the desktop window opens too (VELMO_DESKTOP=auto, the default;
# VELMO_DESKTOP=no or --web for the web site only; VELMO_DESKTOP=yes or --desktop to insist). The
# window talks over HTTPS only: it gets a second simulator in HTTPS mode with a local test CA
# and the companion service behind a TLS front. Closing the window stops everything.
set -euo pipefail
cd "$(dirname "$0")/.."
desktop=${VELMO_DESKTOP:-auto}
for arg in "$@"; do
  case $arg in
    --desktop) desktop=yes ;;
    --web) desktop=no ;;
    *) echo "run.sh: unknown option $arg (use --desktop or --web)" >&2; exit 2 ;;
  esac
done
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

if [[ $desktop == auto ]]; then
  [[ -n ${DISPLAY:-}${WAYLAND_DISPLAY:-} && -x build/bin/velmo ]] && desktop=yes || desktop=no
fi
if [[ $desktop == yes ]]; then
  [[ -x build/bin/velmo ]] || { echo "run.sh: build/bin/velmo is not built (WebKitGTK missing?)" >&2; exit 1; }
  simulator/make-test-ca.sh "$state/tls" localhost 127.0.0.1 ::1 >/dev/null
  build/bin/velmo-simulator --operator-port=7411 --proxy-port=7412 --search-port=7413 \
    --portal-port=7414 --public-host=localhost --tls --tls-cert="$state/tls/server.crt" \
    --tls-key="$state/tls/server.key" --tls-ca="$state/tls/ca.crt" \
    >"$state/simulator-https.log" 2>&1 &
  pids+=($!)
  site_port=${address##*:}
  site_port=${site_port%/}
  socat "openssl-listen:7410,reuseaddr,fork,bind=127.0.0.1,cert=$state/tls/server.crt,key=$state/tls/server.key,verify=0" \
    "tcp:127.0.0.1:$site_port" >"$state/tls-front.log" 2>&1 &
  pids+=($!)
  cat >"$state/desktop-settings.json" <<'JSON'
{"operatorApiBase":"https://localhost:7411","proxyAddress":"https://localhost:7412",
 "programmeSearchAddress":"https://localhost:7413","serviceEndpoint":"https://localhost:7410/api/velmo",
 "companionSite":"https://localhost:7410","publicPageAddress":"https://localhost:7410/",
 "portalAddress":"https://localhost:7414","contactAddress":"contact@velmo.example",
 "authorCredit":"l'équipe velmo","authorSite":"https://localhost:7410/",
 "devServerPrefix":"http://192.168.","twitterCreator":"@velmo",
 "fontStylesheet":"https://fonts.googleapis.com/css2?family=Comfortaa:wght@300..700&display=swap"}
JSON
  # The web view loads avatars and channel pictures itself: it accepts the simulator's test
  # certificate for localhost only (a package build ignores the variable).
  VELMO_HOST_PAGE_SETTINGS=$state/desktop-settings.json VELMO_HOST_CA_BUNDLE=$state/tls/ca.crt \
    VELMO_HOST_TEST_SERVER_CERT=$state/tls/server.crt build/bin/velmo >"$state/host.log" 2>&1 &
  pids+=($!)
  echo "desktop window opened (host log: $state/host.log); closing it stops everything"
fi
wait -n "${pids[@]}"
