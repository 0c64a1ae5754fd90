#!/usr/bin/env bash
# The desktop window under Xvfb with the real web view: the engine's hand-off to the main
# thread, then three runs of the window:
# - hostile: the window keeps to the application whatever a script, a frame or a redirect does;
#   a web site is never shown in a frame (so it never meets the bridge or the endpoint) and
#   cannot frame the application; the application's host in other letters is another origin; downloads save nothing; every permission request is refused;
# - pictures: with the simulator over HTTPS and its test certificate named, the pictures the web
#   view loads itself are shown, while another server on the same host with another certificate
#   stays refused;
# - bodies: forwarded bodies read by the page arrive unchanged (hashed) whatever their size,
#   stream, end their transfer when the page gives up, report a peer that stops half-way, are
#   read only with their own unguessable, single-use tokens, and go with their document;
# - kept: a returning user's start (two starts on one data folder, the simulator over HTTPS)
#   paints the first screen kept by the first start before the core's own list is in;
# - bare: the program started with nothing set says in the window, in French, why it cannot
#   reach the operator.
set -uo pipefail
cd "$(dirname "$0")/../.."
root=$PWD
velmo=${VELMO_HOST:-$root/build/bin/velmo-testing}
simulator=${VELMO_SIMULATOR:-$root/build/bin/velmo-simulator}
for program in "$velmo" "$simulator" "$(dirname "$velmo")/velmo_host_engine_test"; do
  [[ -x $program ]] || { echo "window test: $program is not built" >&2; exit 1; }
done

work=$(mktemp -d /tmp/velmo-window-test.XXXXXX)
pids=()
cleanup() {
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null; done
  wait 2>/dev/null
  rm -rf "$work"
}
trap cleanup EXIT

source scripts/lib/checks.sh
source scripts/lib/page_settings.sh
# Not called through $(…): the site's pid must reach the cleanup's list in this shell.
start_site() {  # start_site <name> [cert key]: sets site_port
  /usr/bin/python3 host/tests/e2e/hostile_site.py "${@:2}" >"$work/$1.port" 2>"$work/$1.err" &
  pids+=($!)
  for _ in $(seq 1 100); do [[ -s $work/$1.port ]] && break; sleep 0.1; done
  site_port=$(head -1 "$work/$1.port")
}
run_window() {  # run_window <name> <probe file> [VAR=value...]: the host's output in $work/<name>.out
  local name=$1 probe=$2
  shift 2
  mkdir -p "$work/$name.home/Downloads" "$work/$name.data"
  : >"$work/$name.opened"
  env HOME="$work/$name.home" XDG_DOWNLOAD_DIR="$work/$name.home/Downloads" \
    VELMO_HOST_DATA_DIR="$work/$name.data" VELMO_HOST_URL_OPENER="record:$work/$name.opened" \
    VELMO_HOST_TEST_PROBE="$probe" VELMO="$velmo" OUT="$work/$name.out" LANG=C.UTF-8 \
    WEBKIT_DISABLE_COMPOSITING_MODE=1 "$@" \
    timeout 240 xvfb-run -a -s "-screen 0 1280x800x24" dbus-run-session -- \
    bash host/tests/e2e/clicking_window.sh >"$work/$name.window" 2>&1
  echo "$?" >"$work/$name.status"
  echo "-- $name: host output"
  sed 's/^/   | /' "$work/$name.out"
  sed 's/^/   ! /' "$work/$name.out.err"
  sed 's/^/   : /' "$work/$name.window"
}
line() { grep -qxF -- "$2" "$work/$1.out"; }
runs=" ${VELMO_WINDOW_RUNS:-dispatch hostile pictures bodies kept bare} "  # a subset while working on one of them
absent() { ! grep -qE -- "$2" "$work/$1.out"; }

# --- the engine's hand-off to the main thread (a GoogleTest program that needs a display) ----
if [[ $runs == *" dispatch "* ]]; then
  engine_test=$(dirname "$velmo")/velmo_host_engine_test
  LANG=C.UTF-8 WEBKIT_DISABLE_COMPOSITING_MODE=1 timeout 120 \
    xvfb-run -a -s "-screen 0 1280x800x24" dbus-run-session -- "$engine_test" >"$work/dispatch.log" 2>&1
  status=$?
  grep -E '^\[ +(OK|FAILED|RUN) ' "$work/dispatch.log" | sed 's/^/   | /'
  check "tasks run on the main thread only while the loop runs" test "$status" = 0
fi

# --- hostile ---------------------------------------------------------------------------------
if [[ $runs == *" hostile "* ]]; then
start_site remote
remote=http://127.0.0.1:$site_port
portal=https://portal.velmo.example
# The page's sites are never reached in this run: the probe does not wait for the operator.
placeholder_page_settings "$work/hostile.settings.json" "$portal"
{ echo "const PROBE = {remote: '$remote', portal: '$portal'}"; cat host/tests/e2e/hostile_probe.js; } >"$work/hostile.js"
run_window hostile "$work/hostile.js" VELMO_HOST_PAGE_SETTINGS="$work/hostile.settings.json"
app="velmo://app same-document"
err=$work/hostile.out.err
check "the host ran to the end" test "$(cat "$work/hostile.status")" = 0
check "the page never restarted" absent hostile '^restarted'
check "a script assigning location stays on the application" line hostile "after-location $app"
check "a scripted click on a plain link stays" line hostile "after-scripted-link $app"
check "a frame moving the top window stays" line hostile "after-frame-top $app"
check "a redirecting frame leaves the window where it was" line hostile "after-redirect $app"
check "the navigations away were refused by the host" grep -q 'a navigation away from the application was refused' "$err"
# Under the page's content policy no frame loads at all (frame-src and frame-ancestors 'none'):
# neither the application framing itself nor a web site; where one did, it would get no bridge.
check "the application cannot frame itself (content policy)" absent hostile '^framed-app \?via=self'
check "a web site cannot frame the application" absent hostile '^framed-app \?via=remote'
check "another host of the scheme gets no bridge" absent hostile '^framed-app \?via=other-host'
check "another host of the scheme is not served" grep -qE '^other-host-fetch (404|failed)$' "$work/hostile.out"
check "the host in other letters is another host, not served" grep -qE '^upper-host-fetch (404|failed)$' "$work/hostile.out"
check "nor shown in the window" line hostile "after-upper-host $app"
check "a web site in a frame has no bridge" grep -qE '^remote-bridge (undefined|none)$' "$work/hostile.out"
check "a web site gets no answer from the endpoint" grep -qE '^remote-endpoint (failed|answered 403|none)$' "$work/hostile.out"
check "an inline handler put in by script runs nothing" line hostile "policy-handler refused"
check "an address other than the endpoint is refused" line hostile "policy-fetch failed"
check "the policy reports the refused request" grep -qE '^policy-violations .*connect-src' "$work/hostile.out"
check "the policy reports the refused handler" grep -qE '^policy-violations .*(script-src|require-trusted-types-for)' "$work/hostile.out"
check "the downloads saved nothing" test -z "$(find "$work/hostile.home" "$work/hostile.data" \( -name 'payload.bin*' -o -name 'index.html*' \) | head -1)"
check "the downloads were refused by the host" grep -q 'a download was refused' "$err"
check "the window stayed after the downloads" line hostile "after-downloads $app"
check "location refused" grep -qE '^geolocation (denied 1|unavailable)$' "$work/hostile.out"
check "notifications refused" grep -qE '^notification (denied|default|unavailable)$' "$work/hostile.out"
check "the host refused the permission requests" grep -q 'a permission request was refused' "$err"
check "a link the user clicks goes to URL opening" grep -qxF "$portal/clicked-plain-link" "$work/hostile.opened"
check "and the window stays" line hostile "after-user-link $app"
check "a file link goes nowhere" line hostile "after-file-link $app"
check "pointer lock refused" grep -qE '^pointer-lock (denied|no-answer)$' "$work/hostile.out"
check "nothing else was opened" test "$(wc -l <"$work/hostile.opened")" = 1
fi

# --- pictures --------------------------------------------------------------------------------
if [[ $runs == *" pictures "* ]]; then
simulator/make-test-ca.sh "$work/other-tls" localhost 127.0.0.1 ::1 >/dev/null
source scripts/lib/tls_simulator.sh
start_tls_simulator
simulator_started=1
start_site untrusted "$work/other-tls/server.crt" "$work/other-tls/server.key"
untrusted=https://localhost:$site_port
simulator_page_settings "$work/pictures.settings.json"
{ echo "const PROBE = {trusted: '$(address "web portal")/img/avatar/0/80', untrusted: '$untrusted/picture.png'}"
  cat host/tests/e2e/channels_probe.js; } >"$work/pictures.js"
run_window pictures "$work/pictures.js" VELMO_HOST_PAGE_SETTINGS="$work/pictures.settings.json" \
  VELMO_HOST_CA_BUNDLE="$work/tls/ca.crt" VELMO_HOST_TEST_SERVER_CERT="$work/tls/server.crt"
check "pictures run ended cleanly" test "$(cat "$work/pictures.status")" = 0
check "channels listed through forwarding" grep -qE '^channels [1-9]' "$work/pictures.out"
check "the simulator's pictures are shown" grep -qE '^pictures [1-9][0-9]* shown$' "$work/pictures.out"
check "a picture of the simulator's portal is shown" line pictures "trusted-picture shown"
check "another certificate on the same host stays refused" line pictures "untrusted-picture broken"
fi

# --- bodies ----------------------------------------------------------------------------------
if [[ $runs == *" bodies "* ]]; then
simulator/make-test-ca.sh "$work/body-tls" localhost 127.0.0.1 >/dev/null
/usr/bin/python3 host/tests/e2e/body_site.py "$work/body-tls/server.crt" "$work/body-tls/server.key" \
  >"$work/body-site.port" 2>"$work/body-site.err" &
pids+=($!)
for _ in $(seq 1 100); do [[ -s $work/body-site.port ]] && break; sleep 0.1; done
site=https://localhost:$(head -1 "$work/body-site.port")
sizes=(0 1 65536 10485760)
{ echo "const PROBE = {site: '$site', sizes: [$(IFS=,; echo "${sizes[*]}")]}"; cat host/tests/e2e/bodies_probe.js; } >"$work/bodies.js"
run_window bodies "$work/bodies.js" VELMO_HOST_CA_BUNDLE="$work/body-tls/ca.crt" \
  VELMO_HOST_ALLOWED_SITES="$site,https://b.example,https://c.example,https://d.example,https://e.example"
check "bodies run ended cleanly" test "$(cat "$work/bodies.status")" = 0
for size in "${sizes[@]}"; do
  check "a body of $size bytes arrives unchanged" line bodies \
    "body $size status 200 read $size sha256 $(/usr/bin/python3 host/tests/e2e/body_site.py --sha256 "$size") end clean"
done
check "a body streams: its first chunk comes before a slow peer's end" line bodies "endless-first bytes"
check "a body the page abandons ends the transfer to the peer" grep -qE '^abandoned closed end ' "$work/bodies.out"
check "a peer that stops mid-body: what came, then the end reports the cut" line bodies "cut read short end failed"
check "a wrong token reads nothing" grep -qE '^wrong-token refused ' "$work/bodies.out"
check "a request number is no token" grep -qE '^request-id-as-token refused ' "$work/bodies.out"
check "the real token reads" line bodies "first-pull bytes"
check "a replayed token reads nothing" grep -qE '^replayed-token refused ' "$work/bodies.out"
check "nor after the body ended" grep -qE '^replayed-after-end refused ' "$work/bodies.out"
check "a second token used after the end gets the end, no bytes" line bodies 'second-token-after-end the end'
check "and only once" grep -qE '^second-token-replayed refused ' "$work/bodies.out"
check "malformed messages are refused" line bodies "hostile-messages refused,refused,refused,refused,refused,refused,refused,refused"
check "a framed document without the token reads nothing" grep -qE '^framed-pull (refused|no-handler|no-frame|refused-by-policy TypeError)$' "$work/bodies.out"
check "forwarding works afterwards" line bodies "after 1 end clean"
check "before a reload, a half-read body and an unread one are open" line bodies "before-reload pulled open head-only open"
check "a new document drops what the old one left open" line bodies "after-reload pulled closed head-only closed"
fi

# --- kept ------------------------------------------------------------------------------------
if [[ $runs == *" kept "* ]]; then
[[ -n ${simulator_started:-} ]] || { source scripts/lib/tls_simulator.sh; start_tls_simulator; }
simulator_page_settings "$work/kept.settings.json"
mkdir -p "$work/kept.data"
for visit in first later; do
  { echo "const PROBE = {visit: '$visit'}"; cat host/tests/e2e/kept_probe.js; } >"$work/kept-$visit.js"
  run_window "kept-$visit" "$work/kept-$visit.js" VELMO_HOST_DATA_DIR="$work/kept.data" \
    VELMO_HOST_PAGE_SETTINGS="$work/kept.settings.json" VELMO_HOST_CA_BUNDLE="$work/tls/ca.crt"
done
check "first start ended cleanly" test "$(cat "$work/kept-first.status")" = 0
check "the first start kept its first screen" line kept-first "stored yes"
check "the first start's login and line-up came from the head's forwarded requests" line kept-first "early-taken 2"
check "later start ended cleanly" test "$(cat "$work/kept-later.status")" = 0
check "the kept copy was there when the later start's document was parsed" line kept-later "stored-at-end yes"
check "the head drew the kept rows before the bundle ran" grep -qE '^rows-at-end [1-9][0-9]* head$' "$work/kept-later.out"
check "the later start's first frame showed the kept rows" grep -qE '^first-frame rows [1-9][0-9]* (head|copy)$' "$work/kept-later.out"
check "the first frame presented with content was the kept copy, before the bundle ran" grep -qE '^first-paint before-bundle ' "$work/kept-later.out"
check "the core's own list took over" grep -qE '^core-list [1-9]' "$work/kept-later.out"
fi

# --- bare ------------------------------------------------------------------------------------
if [[ $runs == *" bare "* ]]; then
cat >"$work/bare.js" <<'JS'
;(() => {
  const heading = document.querySelector('#operator-notice')
  window.velmoHost.invoke('probe_report', { line: 'notice ' + (heading ? heading.textContent : 'none') })
    .then(() => window.velmoHost.invoke('probe_report', { line: 'bye', exit: 0 }))
})()
JS
run_window bare "$work/bare.js"
check "the bare program says why in French" line bare "notice velmo ne peut pas joindre l’opérateur"
fi

echo "window: $failures failed"
((failures == 0))
