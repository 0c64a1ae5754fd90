#!/usr/bin/env bash
# velmo-renew.exe and the host's list monitor under Wine (64-bit), for a Windows user named
# « Zoé » (USER: the profile folder is drive_c/users/Zoé): the executable's properties
# (a GUI program, so the scheduler opens no console; nothing but system DLLs), a run against the
# simulator over HTTPS with its test CA that books the due broadcasts from the user's own data
# folder, a second run refused by the run lock, the list written back once the window lets go of
# it, a broken list refused and kept, no mis-encoded name; then
# the host's series-list tests (the folder watch, the list's write lock shared with the renewer)
# in a temporary folder under that profile.
set -uo pipefail
cd "$(dirname "$0")/../.."
root=$PWD
out=$root/build-windows
wine=/usr/lib/wine/wine64
wineserver=/usr/lib/wine/wineserver
simulator=${VELMO_SIMULATOR:-$root/build/bin/velmo-simulator}
[[ -x $simulator ]] || { echo "windows renew test: $simulator is not built" >&2; exit 1; }
artifacts=$root/artifacts/windows
mkdir -p "$artifacts"

started=$(date +%s)
scripts/build-windows.sh >"$artifacts/build-renew.log" 2>&1 || {
  echo "windows renew test: the Windows build failed" >&2
  tail -30 "$artifacts/build-renew.log" >&2
  exit 1
}
# The window's stand-in that holds the list's lock (page/renewer/tests/windows_hold_lock.cpp).
cmake --build "$out/build" -j "${VELMO_JOBS:-2}" --target velmo-hold-lock \
  >>"$artifacts/build-renew.log" 2>&1 || {
  echo "windows renew test: the lock holder does not build" >&2
  tail -30 "$artifacts/build-renew.log" >&2
  exit 1
}
echo "windows renew: build $(($(date +%s) - started)) s"

work=$(mktemp -d /tmp/velmo-windows-renew.XXXXXX)
cleanup() {
  WINEPREFIX=$out/wine-prefix-zoe "$wineserver" -k 2>/dev/null
  wait 2>/dev/null
  rm -rf "$work"
}
trap cleanup EXIT
source scripts/lib/checks.sh
# Each step says when it starts, so a slow one shows where the suite's time goes.
step() { echo "-- $1 (at $(($(date +%s) - started)) s)"; }

# A prefix of its own, made once per build folder (about a minute) and reused. Wine takes the
# Windows user name, and so the profile folder's, from USER (WINEUSERNAME is what it sets for
# its programs, not what it reads). The stamp names the user it was made for.
export WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml=" WINEPREFIX=$out/wine-prefix-zoe
export USER=Zoé LOGNAME=Zoé LANG=C.UTF-8
if [[ ! -f $WINEPREFIX/.velmo-ready-zoe ]]; then
  "$wineserver" -k 2>/dev/null
  rm -rf "$WINEPREFIX"
  "$wine" wineboot --init >/dev/null 2>&1 && "$wineserver" -w && touch "$WINEPREFIX/.velmo-ready-zoe"
fi
profile=$WINEPREFIX/drive_c/users/Zoé
check "the Wine profile folder is named « Zoé »" test -d "$profile"
# Each run starts from an empty data folder (the prefix itself is reused).
rm -rf "$profile/AppData/Local/fr.ruvalo.velmo"

step "the executable's properties"
check "velmo-renew.exe: GUI subsystem, system DLLs only, its manifest and version record" \
  /usr/bin/python3 - "$out/velmo-renew.exe" <<'PY'
import sys, pefile
pe = pefile.PE(sys.argv[1])
gui = pe.OPTIONAL_HEADER.Subsystem == pefile.SUBSYSTEM_TYPE["IMAGE_SUBSYSTEM_WINDOWS_GUI"]
dlls = {entry.dll.decode().lower() for entry in pe.DIRECTORY_ENTRY_IMPORT}
foreign = {d for d in dlls if d.startswith(("libcurl", "libstdc", "libgcc", "libwinpthread"))}
strings = {}
for info in getattr(pe, "FileInfo", [[]])[0]:
    for table in getattr(info, "StringTable", []):
        strings.update({k.decode(): v.decode() for k, v in table.entries.items()})
manifest = b""
for kind in pe.DIRECTORY_ENTRY_RESOURCE.entries:
    if kind.id == pefile.RESOURCE_TYPE["RT_MANIFEST"]:
        entry = kind.directory.entries[0].directory.entries[0].data.struct
        manifest = pe.get_data(entry.OffsetToData, entry.Size)
print("   subsystem", pe.OPTIONAL_HEADER.Subsystem, "imports", sorted(dlls))
print("   description", strings.get("FileDescription"))
sys.exit(0 if gui and not foreign and strings.get("OriginalFilename") == "velmo-renew.exe"
         and "séries" in strings.get("FileDescription", "")
         and b'level="asInvoker"' in manifest else 1)
PY

step "velmo-renew.exe against the simulator over HTTPS"
renew_started=$(date +%s)
simulator/make-test-ca.sh "$work/tls" localhost 127.0.0.1 ::1 >/dev/null
timeout 600 /usr/bin/python3 page/renewer/tests/renew_under_wine.py "$wine" "$out/velmo-renew.exe" \
  "$simulator" "$profile" "$work" "$out/build/bin/velmo-hold-lock.exe" 2>&1 | sed 's/^/   /'
check "the renewer's runs under Wine" test "${PIPESTATUS[0]}" = 0
echo "windows renew: renewer runs $(($(date +%s) - renew_started)) s"

step "the host's series list under Wine, in Zoé's temporary folder"
(cd host/tests && timeout 300 "$wine" "$out/build/bin/velmo_host_pure_test.exe" \
  --gtest_filter='SeriesFile*:SeriesMonitor*') >"$work/series.out" 2>&1
series=$?
grep -E '^\[ +(OK|FAILED|PASSED) ' "$work/series.out" | tr -d '\r' | sed 's/^/   /'
check "the series list's tests pass under Wine" test "$series" = 0

echo "windows renew: $failures failed, $(($(date +%s) - started)) s in all"
((failures == 0))
