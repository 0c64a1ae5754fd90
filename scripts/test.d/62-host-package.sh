#!/usr/bin/env bash
# The Debian package, as a Debian user gets it: built with scripts/package.sh from the example
# settings (HTTPS placeholders), checked by lintian, appstreamcli and desktop-file-validate,
# installed with apt-get into this machine, /usr/bin/velmo opened under Xvfb on the simulator's
# settings given by environment, the menu entry and icons looked up where desktops look, then
# removed (purged) with nothing left behind. Settings naming loopback or plain-HTTP sites must
# stop a package build at configure time.
set -uo pipefail
cd "$(dirname "$0")/../.."
root=$PWD
simulator=${VELMO_SIMULATOR:-$root/build/bin/velmo-simulator}
[[ -x $simulator ]] || { echo "package test: $simulator is not built" >&2; exit 1; }
[[ -f page/dist/index.html ]] || { echo "package test: page/dist is not built" >&2; exit 1; }

work=$(mktemp -d /tmp/velmo-package-test.XXXXXX)
artifacts=$root/artifacts/package
mkdir -p "$artifacts"
pids=()
installed=no
apt() { DEBIAN_FRONTEND=noninteractive apt-get -o DPkg::Lock::Timeout=600 "$@"; }
cleanup() {
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null; done
  wait 2>/dev/null
  [[ $installed == yes ]] && apt-get remove --purge -y -qq velmo >/dev/null 2>&1
  rm -rf "$work"
}
trap cleanup EXIT

source scripts/lib/checks.sh

# Configure-time refusals, each in a throw-away build folder (configure only).
refused() {  # refused <operatorApiBase> <expected message part>
  sed "s|https://api.operateur.example|$1|" host/packaging/page-settings.example.json >"$work/bad.json"
  ! cmake -S . -B "$work/bad-build" -G Ninja "-DVELMO_COMPONENTS=page/time;host" \
      -DVELMO_PACKAGE_PAGE_SETTINGS="$work/bad.json" >"$work/bad.log" 2>&1 &&
    grep -q "$2" "$work/bad.log"
}
check "plain HTTP refused in a package build" refused "http://api.operateur.example" "is not an HTTPS address"
check "localhost refused" refused "https://localhost:7401" "is a loopback address"
check "127.0.0.1 refused" refused "https://127.0.0.1" "is a loopback address"
check "[::1] refused" refused "https://[::1]:7401" "is a loopback address"

package_build=$root/build/package
# VELMO_PACKAGE_REUSE=1 tests the package already in build/package (while working on the test).
if [[ ${VELMO_PACKAGE_REUSE:-0} != 1 ]]; then
  VELMO_PACKAGE_BUILD=$package_build scripts/package.sh host/packaging/page-settings.example.json \
    >"$work/package.log" 2>&1
fi
deb=$package_build/velmo_2.0.0_amd64.deb
check "cpack made velmo_2.0.0_amd64.deb" test -f "$deb"
[[ -f $deb ]] || { tail -30 "$work/package.log"; exit 1; }
info=$(dpkg-deb --info "$deb")
check "dependencies computed from the binaries" grep -qE '^ Depends: .*libwebkit2gtk-4\.1-0' <<<"$info"
check "amd64, section video" bash -c "grep -q '^ Architecture: amd64' <<<\"\$0\" && grep -q '^ Section: video' <<<\"\$0\"" "$info"

lintian -I --tag-display-limit 0 "$deb" >"$artifacts/lintian.txt" 2>&1
check "lintian finds no error" bash -c "! grep -q '^E:' '$artifacts/lintian.txt'"
check "built with Debian's hardening flags, without the compiler's notes" \
  bash -c "! grep -qE 'hardening-|binary-has-unneeded-section' '$artifacts/lintian.txt'"
sed 's/^/   lintian: /' "$artifacts/lintian.txt"

check "the desktop entry is valid" desktop-file-validate "$package_build/host/packaging/fr.ruvalo.velmo.desktop"
check "appstreamcli accepts the metainfo" appstreamcli validate --no-net \
  "$package_build/host/packaging/fr.ruvalo.velmo.metainfo.xml"

apt install -y -qq "$deb" >"$work/install.log" 2>&1 && installed=yes
check "apt-get install ./velmo_2.0.0_amd64.deb" test $installed = yes
[[ $installed == yes ]] || { cat "$work/install.log"; exit 1; }
for file in /usr/bin/velmo /usr/bin/velmo-renew /usr/share/applications/fr.ruvalo.velmo.desktop \
  /usr/share/metainfo/fr.ruvalo.velmo.metainfo.xml /usr/share/icons/hicolor/scalable/apps/fr.ruvalo.velmo.svg \
  /usr/lib/systemd/user/velmo-renew.service /usr/lib/systemd/user/velmo-renew.timer \
  /usr/share/man/man1/velmo.1.gz /usr/share/doc/velmo/copyright; do
  check "installed $file" test -s "$file"
done
for size in 16 24 32 48 64 128 256 512; do
  icon=/usr/share/icons/hicolor/${size}x${size}/apps/fr.ruvalo.velmo.png
  check "icon ${size}×${size}" bash -c "file -b '$icon' | grep -q 'PNG image data, $size x $size'"
done
entry=/usr/share/applications/fr.ruvalo.velmo.desktop
check "menu entry: French name and comment" bash -c "grep -qx 'Name=velmo' $entry && grep -q '^Comment=.*enregistrements' $entry"
check "menu entry: TV and recording categories" grep -qx 'Categories=AudioVideo;Video;TV;Recorder;' "$entry"
# The desktop finds the entry and its icon through the XDG data folders, as a menu does.
check "the desktop finds the entry and its icon" /usr/bin/python3 - <<'PY'
import gi
gi.require_version("Gtk", "3.0")
from gi.repository import Gio, Gtk
info = Gio.DesktopAppInfo.new("fr.ruvalo.velmo.desktop")
assert info is not None and info.get_executable() == "velmo", info
theme = Gtk.IconTheme.new()  # the default theme, looked up without a display
assert theme.lookup_icon("fr.ruvalo.velmo", 48, 0).get_filename().endswith("48x48/apps/fr.ruvalo.velmo.png")
PY
# The renewer runs on the sites the package embeds: with no series list yet it has nothing to do.
check "velmo-renew runs on the package's own settings and ends at once without a list" bash -c \
  'h=$(mktemp -d); env -u XDG_DATA_HOME -u XDG_CONFIG_HOME -u VELMO_HOST_DATA_DIR HOME="$h" \
     /usr/bin/velmo-renew >/dev/null 2>&1; s=$?; rm -rf "$h"; test $s = 0'
check "velmo-renew refuses an unknown setting with status 2" \
  bash -c '/usr/bin/velmo-renew --no-such-setting=1 >/dev/null 2>&1; test $? = 2'

# The installed window on the simulator, its settings given by environment.
source scripts/lib/tls_simulator.sh
start_tls_simulator true
simulator_page_settings "$work/settings.json"
mkdir -p "$work/home"
HOME=$work/home VELMO_HOST_PAGE_SETTINGS=$work/settings.json VELMO_HOST_CA_BUNDLE=$work/tls/ca.crt \
  VELMO=/usr/bin/velmo OUT=$work/window.out LOG=$work/simulator.err \
  SHOT=$artifacts/window.png LANG=C.UTF-8 WEBKIT_DISABLE_COMPOSITING_MODE=1 \
  timeout 240 xvfb-run -a -s "-screen 0 1280x800x24" dbus-run-session -- \
  bash host/tests/e2e/installed_window.sh >"$work/window.log" 2>&1
status=$?
sed 's/^/   ! /' "$work/window.out.err"
check "/usr/bin/velmo ran and ended cleanly when its window was closed" \
  bash -c "test $status = 0 && grep -qx closed '$work/window.log'"
check "the installed window asked the simulator for the channels through forwarding" \
  grep -qx channels-requested "$work/window.log"
check "its data went to the user's folder" test -d "$work/home/.local/share/fr.ruvalo.velmo"

apt remove --purge -y -qq velmo >"$work/remove.log" 2>&1 && installed=no
check "apt-get remove --purge velmo" test $installed = no
check "the package is gone" bash -c '! dpkg -s velmo >/dev/null 2>&1'
check "nothing of it is left" bash -c '! ls /usr/bin/velmo /usr/bin/velmo-renew /usr/share/applications/fr.ruvalo.velmo.desktop /usr/share/icons/hicolor/*/apps/fr.ruvalo.velmo.* /usr/lib/systemd/user/velmo-renew.* /usr/share/doc/velmo 2>/dev/null | grep -q .'

echo "package: $failures failed"
((failures == 0))
