#!/usr/bin/env bash
# Builds the Debian package of the desktop application:
#   scripts/package.sh <page settings file>      → build/package/velmo_2.0.0_amd64.deb
# The settings file names the operator's and velmo's HTTPS sites (see
# host/packaging/page-settings.example.json); loopback and plain-HTTP addresses are refused.
# Runs as root on Debian 12 like the other commands: installs what is missing, builds the page
# when page/dist is absent, then only the window, the renewer and the package's files.
set -euo pipefail
[[ $# == 1 && -f $1 ]] || {
  echo "usage: scripts/package.sh <page settings file> (example: host/packaging/page-settings.example.json)" >&2
  exit 2
}
settings=$(realpath "$1")
cd "$(dirname "$0")/.."
[[ -f page/dist/index.html ]] || scripts/build.sh   # the page that the window embeds
scripts/setup.sh

out=${VELMO_PACKAGE_BUILD:-build/package}
# -O2 rather than Release's -O3: g++ 12 at -O3 reports a false -Wrestrict inside libstdc++'s
# char_traits (GCC bug 105329), which warnings-as-errors turns into a failed build. Drop the
# override once the compiler is g++ 13.
cmake -S . -B "$out" -G Ninja -DCMAKE_BUILD_TYPE=Release -DCMAKE_CXX_FLAGS_RELEASE="-O2 -DNDEBUG" \
  "-DVELMO_COMPONENTS=page/time;page/calendar;page/series;page/js;page/operator;page/renewer;host" \
  -DVELMO_PACKAGE_PAGE_SETTINGS="$settings" -DCMAKE_SKIP_INSTALL_ALL_DEPENDENCY=ON >/dev/null
cmake --build "$out" -j "$(nproc)" --target velmo velmo-renew velmo-package-files
(cd "$out" && cpack -G DEB >/dev/null)
echo "$out/velmo_2.0.0_amd64.deb"
