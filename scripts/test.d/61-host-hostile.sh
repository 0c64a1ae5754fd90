#!/usr/bin/env bash
# The desktop window against hostile documents, under Xvfb with the real web view: the window
# keeps to the application whatever a script, a frame or a redirect does, a web site in a frame
# gets no bridge and no answer from the host's endpoint and cannot frame the application,
# downloads save nothing, and every permission request is refused.
set -uo pipefail
cd "$(dirname "$0")/../.."
root=$PWD
velmo=${VELMO_HOST:-$root/build/bin/velmo}
[[ -x $velmo ]] || { echo "hostile test: $velmo is not built" >&2; exit 1; }

work=$(mktemp -d /tmp/velmo-hostile-test.XXXXXX)
pids=()
cleanup() {
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null; done
  wait 2>/dev/null
  rm -rf "$work"
}
trap cleanup EXIT

failures=0
check() {  # check <description> <command...>
  local what=$1
  shift
  if "$@"; then echo "  ok   $what"; else echo "  FAIL $what"; failures=$((failures + 1)); fi
}

/usr/bin/python3 host/tests/e2e/hostile_site.py >"$work/site.port" 2>"$work/site.err" &
pids+=($!)
for _ in $(seq 1 100); do [[ -s $work/site.port ]] && break; sleep 0.1; done
remote=http://127.0.0.1:$(head -1 "$work/site.port")
portal=https://portal.velmo.example

# The page's sites are never reached here: the probe does not wait for the operator.
cat >"$work/settings.json" <<JSON
{"operatorApiBase":"https://operator.velmo.example","proxyAddress":"https://proxy.velmo.example",
 "programmeSearchAddress":"https://search.velmo.example","serviceEndpoint":"https://site.velmo.example/api/velmo",
 "companionSite":"https://site.velmo.example","publicPageAddress":"https://site.velmo.example/",
 "portalAddress":"$portal","contactAddress":"contact@velmo.example","authorCredit":"l'équipe velmo",
 "authorSite":"https://site.velmo.example/","devServerPrefix":"http://192.168.","twitterCreator":"@velmo","fontStylesheet":""}
JSON
{ echo "const PROBE = {remote: '$remote', portal: '$portal'}"; cat host/tests/e2e/hostile_probe.js; } >"$work/probe.js"
mkdir -p "$work/home/Downloads" "$work/data"
: >"$work/opened"
out=$work/host.out
HOME=$work/home XDG_DOWNLOAD_DIR=$work/home/Downloads VELMO_HOST_DATA_DIR=$work/data \
  VELMO_HOST_PAGE_SETTINGS=$work/settings.json VELMO_HOST_URL_OPENER=record:$work/opened \
  VELMO_HOST_TEST_PROBE=$work/probe.js VELMO=$velmo OUT=$out LANG=C.UTF-8 \
  WEBKIT_DISABLE_COMPOSITING_MODE=1 \
  timeout 180 xvfb-run -a -s "-screen 0 1280x800x24" dbus-run-session -- \
  bash host/tests/e2e/hostile_window.sh >"$work/window" 2>&1
status=$?
echo "-- host output"
sed 's/^/   | /' "$out"
sed 's/^/   ! /' "$out.err"
sed 's/^/   : /' "$work/window"

line() { grep -qxF -- "$1" "$out"; }
app=velmo://app/index.html
check "the host ran to the end" test "$status" = 0
check "the page never restarted" bash -c "! grep -q '^restarted' '$out'"
check "a script assigning location stays on the application" line "after-location $app"
check "a scripted click on a plain link stays" line "after-scripted-link $app"
check "a frame moving the top window stays" line "after-frame-top $app"
check "a redirecting frame leaves the window where it was" line "after-redirect $app"
check "the navigations away were refused by the host" grep -q 'a navigation away from the application was refused' "$out.err"
check "the application may frame itself (the check sees a bridge)" line "framed-app ?via=self"
check "a web site cannot frame the application" bash -c "! grep -q '^framed-app ?via=remote' '$out'"
check "another host of the scheme gets no bridge" bash -c "! grep -q '^framed-app ?via=other-host' '$out'"
check "another host of the scheme is not served" line "other-host-fetch 404"
check "a web site in a frame has no bridge" line "remote-bridge undefined"
check "a web site gets no answer from the endpoint" grep -qE '^remote-endpoint (failed|answered 403)$' "$out"
check "the downloads saved nothing" test -z "$(find "$work/home" "$work/data" -name 'payload.bin*' -o -name 'index.html*' | head -1)"
check "the downloads were refused by the host" grep -q 'a download was refused' "$out.err"
check "the window stayed after the downloads" line "after-downloads $app"
check "location refused" grep -qE '^geolocation (denied 1|unavailable)$' "$out"
check "notifications refused" grep -qE '^notification (denied|default|unavailable)$' "$out"
check "the host refused a permission request" grep -q 'a permission request was refused' "$out.err"
check "a link the user clicks goes to URL opening" grep -qxF "$portal/clicked-plain-link" "$work/opened"
check "and the window stays" line "after-user-link $app"
check "a file link goes nowhere" line "after-file-link $app"
check "pointer lock refused" grep -qE '^pointer-lock (denied|no-answer)$' "$out"
check "nothing else was opened" test "$(wc -l <"$work/opened")" = 1

echo "hostile: $failures failed"
((failures == 0))
