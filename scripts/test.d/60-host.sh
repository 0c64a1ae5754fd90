#!/usr/bin/env bash
# The desktop host end to end: the real window under Xvfb with a window manager, the page from
# the asset table, forwarding to the operator simulator over HTTPS with a test CA, a stand-in
# companion site for the update feed, and the recording URL opener. Two runs share one data
# folder: the first with a newer version announced, the second without, and the page's local
# storage kept between them.
set -uo pipefail
cd "$(dirname "$0")/../.."
root=$PWD
velmo=${VELMO_HOST:-$root/build/bin/velmo-testing}  # velmo with the test hooks
simulator=${VELMO_SIMULATOR:-$root/build/bin/velmo-simulator}
for program in "$velmo" "$simulator"; do
  [[ -x $program ]] || { echo "host test: $program is not built" >&2; exit 1; }
done

work=$(mktemp -d /tmp/velmo-host-test.XXXXXX)
artifacts=$root/artifacts/host
mkdir -p "$artifacts"
pids=()
cleanup() {
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null; done
  wait 2>/dev/null
  rm -rf "$work"
}
trap cleanup EXIT

source scripts/lib/checks.sh

source scripts/lib/tls_simulator.sh
start_tls_simulator
operator=$(address "operator API")
proxy=$(address "forwarding proxy")
search=$(address "programme search")
portal=$(address "web portal")
[[ -n $operator && -n $portal ]] || { echo "host test: the simulator did not start" >&2; cat "$work/simulator.err" >&2; exit 1; }

data=$work/data
run_host() {  # run_host <name> <current version on the feed> <expect update: true|false>
  local name=$1 current=$2 expect=$3
  local out=$work/$name.out
  /usr/bin/python3 host/tests/e2e/companion_site.py "$work/tls/server.crt" "$work/tls/server.key" "$current" \
    >"$work/$name.site" 2>&1 &
  local site_pid=$!
  pids+=($site_pid)
  for _ in $(seq 1 100); do [[ -s $work/$name.site ]] && break; sleep 0.1; done
  local companion=https://localhost:$(head -1 "$work/$name.site")
  cat >"$work/$name.settings.json" <<JSON
{"operatorApiBase":"$operator","proxyAddress":"$proxy","programmeSearchAddress":"$search",
 "serviceEndpoint":"$companion/api/velmo","companionSite":"$companion","publicPageAddress":"$companion/",
 "portalAddress":"$portal","contactAddress":"contact@velmo.example","authorCredit":"l'équipe velmo",
 "authorSite":"$companion/","devServerPrefix":"http://192.168.","twitterCreator":"@velmo","fontStylesheet":""}
JSON
  { echo "const PROBE = {expectUpdate: $expect, companion: '$companion', operator: '$operator', portal: '$portal'}"
    cat host/tests/e2e/probe.js; } >"$work/$name.probe.js"
  : >"$work/$name.opened"
  VELMO_HOST_DATA_DIR=$data VELMO_HOST_CA_BUNDLE=$work/tls/ca.crt \
    VELMO_HOST_PAGE_SETTINGS=$work/$name.settings.json VELMO_HOST_URL_OPENER=record:$work/$name.opened \
    VELMO_HOST_TEST_PROBE=$work/$name.probe.js VELMO=$velmo OUT=$out SHOT=$artifacts/$name.png \
    LANG=C.UTF-8 WEBKIT_DISABLE_COMPOSITING_MODE=1 \
    xvfb-run -a -s "-screen 0 1280x800x24" dbus-run-session -- bash host/tests/e2e/window.sh \
    >"$work/$name.window" 2>&1
  echo "$?" >"$work/$name.status"
  kill "$site_pid" 2>/dev/null
  echo "-- $name: host output"
  sed 's/^/   | /' "$out"
  sed 's/^/   : /' "$work/$name.window"
}

line() { grep -qxF -- "$2" "$work/$1.out"; }
matches() { grep -qE -- "$2" "$work/$1.out"; }

run_host first 3 true
check "the host ran and ended cleanly" test "$(cat "$work/first.status")" = 0
check "the window opened maximized" grep -q '^maximized yes' "$work/first.window"
check "restoring gives 800 × 600" grep -q '^restored 800x600$' "$work/first.window"
check "the window's title" grep -qF "title velmo – L'enregistrement simplifié pour Free TV" "$work/first.window"
check "the page came from the application origin" matches first "^origin velmo://app title "
check "channels listed after a login through forwarding" matches first '^channels [1-9][0-9]* \['
check "the update dialog opened with current 3" matches first "^update-dialog shown https://localhost:[0-9]+/windows/velmo.exe$"
check "a site outside the list is refused with the exact text" line first "refused url not allowed on the configured scope: https://evil.example/steal"
check "plain http to a listed site is refused" line first "refused url not allowed on the configured scope: ${operator/https:/http:}/api/v6/service_plan"
check "user information is refused" line first "refused url not allowed on the configured scope: $operator@evil.example/"
check "204 has no body and its reason phrase" line first "no-content 204 No Content hasBody false"
check "unreadable message refused" line first "bad-json message illisible (JSON attendu)"
check "unknown operation refused" line first "bad-op opération inconnue : run_program"
check "file address not opened" line first "bad-open adresse refusée à l'ouverture"
check "unknown body stream answered 404" line first "unknown-body 404"
check "the _blank link reached URL opening" grep -qxF "$portal/my_list/records" "$work/first.opened"
check "the download link reached URL opening" grep -qE "^https://localhost:[0-9]+/windows/velmo.exe$" "$work/first.opened"
# The page's content policy lets no frame of another origin be made; were one made, the endpoint
# would refuse it (its origin check has unit tests of its own).
check "another origin was refused (by the content policy, or by the endpoint)" matches first '^foreign-origin (failed|answered 403|no-frame|refused-by-policy TypeError)$'
check "the other origin's request opened nothing" bash -c "! grep -q evil.example '$work/first.opened'"
check "nothing else was opened" test "$(wc -l <"$work/first.opened")" = 2
check "the screenshot was taken" test -s "$artifacts/first.png"

run_host second 2 false
check "second run ended cleanly" test "$(cat "$work/second.status")" = 0
check "local storage kept between runs" line second "stored-token true"
check "no update dialog with current 2" line second "update-dialog hidden"
check "channels listed again" matches second '^channels [1-9][0-9]* \['

echo "host: $failures failed"
((failures == 0))
