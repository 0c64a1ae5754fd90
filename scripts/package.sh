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
# Debian's flags for packaged programs, as dpkg-buildflags gives them: -O2, fortified functions,
# stack protector, format checks, read-only relocations bound at start (relro, bind-now); PIE is
# the compiler's default. -O2 also keeps clear of a false -Wrestrict that g++ 12 reports at -O3
# inside libstdc++'s char_traits (GCC bug 105329), which warnings-as-errors would turn into a
# failed build. The debugging information -g adds is stripped from the package.
export DEB_BUILD_MAINT_OPTIONS=hardening=+all
compile_flags="$(dpkg-buildflags --get CPPFLAGS) $(dpkg-buildflags --get CXXFLAGS)"
c_flags="$(dpkg-buildflags --get CPPFLAGS) $(dpkg-buildflags --get CFLAGS)"
link_flags=$(dpkg-buildflags --get LDFLAGS)
cmake -S . -B "$out" -G Ninja -DCMAKE_BUILD_TYPE=Release -DCMAKE_CXX_FLAGS_RELEASE="-DNDEBUG" \
  -DCMAKE_C_FLAGS_RELEASE="-DNDEBUG" -DCMAKE_CXX_FLAGS="$compile_flags" -DCMAKE_C_FLAGS="$c_flags" \
  -DCMAKE_EXE_LINKER_FLAGS="$link_flags" \
  "-DVELMO_COMPONENTS=page/time;page/calendar;page/series;page/js;page/operator;page/renewer;host" \
  -DVELMO_PACKAGE_PAGE_SETTINGS="$settings" -DCMAKE_SKIP_INSTALL_ALL_DEPENDENCY=ON >/dev/null
cmake --build "$out" -j "$(nproc)" --target velmo velmo-renew velmo-package-files
(cd "$out" && cpack -G DEB >/dev/null)
echo "$out/velmo_2.0.0_amd64.deb"
