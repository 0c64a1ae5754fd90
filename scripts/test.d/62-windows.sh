#!/usr/bin/env bash
# The Windows desktop host, as far as it runs here: built by scripts/build-windows.sh, then under
# Wine (64-bit) its file's properties, the host's unit tests, the forwarder against the operator
# simulator over HTTPS, the engine's own handlers against the stand-in WebView2 runtime
# (host/windows/standin/; its log in artifacts/windows/), the missing-runtime message box under
# Xvfb (screenshot in artifacts/windows/), and a silent install and uninstall in a fresh Wine
# prefix. Wine has no WebView2 runtime: the real web view is checked by hand (host/README.md).
set -uo pipefail
cd "$(dirname "$0")/../.."
root=$PWD
out=$root/build-windows
artifacts=$root/artifacts/windows
mkdir -p "$artifacts"
wine=/usr/lib/wine/wine64
wineserver=/usr/lib/wine/wineserver
simulator=${VELMO_SIMULATOR:-$root/build/bin/velmo-simulator}
[[ -x $simulator ]] || { echo "windows test: $simulator is not built" >&2; exit 1; }

started=$(date +%s)
scripts/build-windows.sh >"$artifacts/build.log" 2>&1 || {
  echo "windows test: the Windows build failed" >&2
  tail -30 "$artifacts/build.log" >&2
  exit 1
}
echo "windows: build $(($(date +%s) - started)) s"

work=$(mktemp -d /tmp/velmo-windows-test.XXXXXX)
pids=()
cleanup() {
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null; done
  WINEPREFIX=$work/prefix "$wineserver" -k 2>/dev/null
  WINEPREFIX=$out/wine-prefix "$wineserver" -k 2>/dev/null
  wait 2>/dev/null
  rm -rf "$work"
}
trap cleanup EXIT

source scripts/lib/checks.sh
windows_path() { printf 'Z:%s' "${1//\//\\}"; }

# One Wine prefix per build folder, made once (the first takes about a minute) and reused.
export WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml=" WINEPREFIX=$out/wine-prefix
if [[ ! -f $WINEPREFIX/.velmo-ready ]]; then
  rm -rf "$WINEPREFIX"
  "$wine" wineboot --init >/dev/null 2>&1 && "$wineserver" -w && touch "$WINEPREFIX/.velmo-ready"
fi

echo "-- the executable's properties"
/usr/bin/python3 host/windows/check_pe.py "$out/velmo.exe" || failures=$((failures + 1))

echo "-- the host's unit tests under Wine"
(cd host/tests && timeout 300 "$wine" "$out/build/bin/velmo_host_pure_test.exe") >"$work/unit.out" 2>&1
unit=$?
tail -3 "$work/unit.out"
check "the portable unit tests pass under Wine" test "$unit" = 0

echo "-- the forwarder under Wine against the simulator over HTTPS"
simulator/make-test-ca.sh "$work/tls" localhost 127.0.0.1 ::1 >/dev/null
"$simulator" --operator-port=0 --proxy-port=0 --search-port=0 --portal-port=0 --profiles=1 \
  --log-requests=false --tls --tls-cert="$work/tls/server.crt" --tls-key="$work/tls/server.key" \
  --tls-ca="$work/tls/ca.crt" --public-host=localhost >"$work/simulator.out" 2>"$work/simulator.err" &
pids+=($!)
/usr/bin/python3 host/windows/tests/test_site.py "$work/tls/server.crt" "$work/tls/server.key" \
  "$work/gate" >"$work/site.out" 2>&1 &
pids+=($!)
for _ in $(seq 1 300); do
  grep -q "web portal" "$work/simulator.out" && [[ -s $work/site.out ]] && break
  sleep 0.1
done
address() { grep "$1" "$work/simulator.out" | grep -o 'https://[^/ ]*' | head -1; }
operator=$(address "operator API")
portal=$(address "web portal")
proxy=$(address "forwarding proxy")
read -r site_port large_fnv slow_fnv <"$work/site.out"
site=https://localhost:$site_port
search=$(address "programme search")
sites="$operator,$portal,$proxy,$site,$search"
ca=$(windows_path "$work/tls/ca.crt")
# Windows' text output ends lines with CR LF.
forward() {
  timeout 120 "$wine" "$out/build/bin/velmo-forward-check.exe" "$ca" "$sites" "$@" | tr -d '\r'
}

forward POST "$operator/api/v5/user/login" "Content-Type=application/json" --body '{"type":"ip"}' \
  >"$work/login.out" 2>&1
token=$(sed -n 's/^body //p' "$work/login.out" | /usr/bin/python3 -c 'import json,sys; print(json.load(sys.stdin)["result"]["token"])' 2>/dev/null)
check "a login through the forwarder" test -n "$token"
forward GET "$operator/api/v3/user/rights_proxad" "Authorization=Bearer $token" \
  >"$work/direct.out" 2>&1
check "the token opens the operator's route when sent to it" grep -q '^status 200' "$work/direct.out"
# From the test site to the operator: another site of the list (Windows' TLS checks host names
# only by DNS name, so the two sites differ by port rather than by 127.0.0.1).
forward GET "$site/to?url=$operator/api/v3/user/rights_proxad" "Authorization=Bearer $token" \
  >"$work/redirect.out" 2>&1
check "a redirection to another site is followed" grep -qxF "url $operator/api/v3/user/rights_proxad" "$work/redirect.out"
check "without the Authorization header (the operator answers 401)" grep -q '^status 401' "$work/redirect.out"
forward GET "$site/large" >"$work/large.out" 2>&1
check "a 10 MB body streamed whole" grep -qxF "body-size 10485760" "$work/large.out"
check "and unchanged" grep -qxF "body-fnv $large_fnv" "$work/large.out"
forward GET "https://evil.example/steal" >"$work/refused.out" 2>&1
check "a site outside the list is refused with the exact text" \
  grep -qxF "failure url not allowed on the configured scope: https://evil.example/steal" "$work/refused.out"
for name in login direct redirect large refused; do
  grep -v '^header\|^body ' "$work/$name.out" | sed "s/^/   $name | /" | cut -c1-160
done

# A Wine server still alive from the console runs above has no display: a window asked of it
# fails at once (the message box returns without showing). Windows start on a fresh one.
"$wineserver" -k 2>/dev/null
"$wineserver" -w

echo "-- the engine's handlers against the stand-in WebView2 runtime, under Xvfb"
standin_started=$(date +%s)
VELMO_HOST_ALLOWED_SITES=$sites VELMO_STANDIN_CA=$ca WINE=$wine LANG=C.UTF-8 \
  timeout 300 xvfb-run -a -s "-screen 0 1024x768x24" /usr/bin/python3 host/windows/tests/standin_suite.py \
  "$out/build/standin" "${VELMO_PAGE_DIST:-$root/page/dist}" "$work/standin" "$site" "$large_fnv" \
  "$slow_fnv" "$work/gate" >"$work/standin.out" 2>&1
standin_failures=$?
cat "$work/standin.out"
cp "$work/standin/standin.jsonl" "$artifacts/standin.jsonl" 2>/dev/null
check "the stand-in suite passes" test "$standin_failures" = 0
echo "windows: stand-in suite $(($(date +%s) - standin_started)) s"
"$wineserver" -k 2>/dev/null
"$wineserver" -w

echo "-- velmo.exe without a WebView2 runtime, under Xvfb"
cat >"$work/window.sh" <<'INNER'
"$WINE" "$EXE" &
app=$!
shown=""
for _ in $(seq 1 600); do
  shown=$(xdotool search --name '^velmo$' 2>/dev/null | head -1)
  [[ -n $shown ]] && break
  kill -0 "$app" 2>/dev/null || break
  sleep 0.1
done
echo "box ${shown:+shown}"
sleep 1
import -window root "$SHOT"
[[ -n $shown ]] && xdotool windowactivate --sync "$shown" 2>/dev/null; xdotool key --window "$shown" Return 2>/dev/null
for _ in $(seq 1 100); do kill -0 "$app" 2>/dev/null || break; sleep 0.1; done
if kill -0 "$app" 2>/dev/null; then echo "still running"; kill "$app"; fi
wait "$app"
echo "status $?"
INNER
VELMO_HOST_ALLOWED_SITES=https://a.example,https://b.example,https://c.example,https://d.example,https://e.example \
  WINE=$wine EXE="$out/velmo.exe" SHOT=$artifacts/missing-runtime.png LANG=C.UTF-8 \
  timeout 180 xvfb-run -a -s "-screen 0 1024x768x24" bash "$work/window.sh" >"$work/window.out" 2>&1
sed 's/^/   | /' "$work/window.out"
check "the message box appeared" grep -qx "box shown" "$work/window.out"
check "the process ended with status 101 once it was closed" grep -qx "status 101" "$work/window.out"
check "the screenshot was taken" test -s "$artifacts/missing-runtime.png"

echo "-- the installer in a fresh Wine prefix"
cp -a "$WINEPREFIX" "$work/prefix"
export WINEPREFIX=$work/prefix
user_dir=$(find "$WINEPREFIX/drive_c/users" -mindepth 1 -maxdepth 1 -type d ! -name Public | head -1)
installed=$user_dir/AppData/Local/Programs/velmo
shortcut="$user_dir/AppData/Roaming/Microsoft/Windows/Start Menu/Programs/velmo.lnk"
timeout 120 "$wine" "$out/velmo-setup.exe" /S
"$wineserver" -w
check "velmo.exe installed in the user's programs" test -s "$installed/velmo.exe"
check "the WebView2 loader beside it" test -s "$installed/WebView2Loader.dll"
check "the uninstaller beside it" test -s "$installed/uninstall.exe"
check "the Start-menu shortcut" test -s "$shortcut"
# A shortcut's show command (the header's ShowCommand, offset 0x3C) reaches the program's first
# ShowWindow through STARTUPINFO: SW_SHOWMAXIMIZED (3) keeps the window maximized from the menu.
check "the shortcut opens the window maximized" /usr/bin/python3 -c \
  'import struct, sys; d = open(sys.argv[1], "rb").read(); sys.exit(struct.unpack_from("<I", d, 0x3C)[0] != 3)' "$shortcut"
check "the uninstaller registered for the user" grep -q 'Uninstall\\\\velmo' "$WINEPREFIX/user.reg"
timeout 120 "$wine" "$installed/uninstall.exe" /S
"$wineserver" -w
for _ in $(seq 1 100); do [[ -e $installed/velmo.exe ]] || break; sleep 0.1; done
check "the uninstaller removed the program" test ! -e "$installed/velmo.exe"
check "and the shortcut" test ! -e "$shortcut"
check "and its registration" bash -c "! grep -q 'Uninstall\\\\\\\\velmo' '$WINEPREFIX/user.reg'"

echo "windows: $failures failed, $(($(date +%s) - started)) s in all"
((failures == 0))
