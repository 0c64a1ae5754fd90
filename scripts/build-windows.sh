#!/usr/bin/env bash
# Builds the Windows desktop host on this Linux machine: build-windows/velmo.exe, the renewer
# build-windows/velmo-renew.exe beside it, and the installer build-windows/velmo-setup.exe.
# Libraries (Brotli, libcurl with Schannel) are cross-built from Debian's source packages and the
# WebView2 SDK is restored from NuGet, all once per machine: they are kept under
# build-windows/third-party and reused by later runs.
#   scripts/build-windows.sh [--libraries-only]
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD
scripts/setup.sh

out=$root/build-windows
tp=$out/third-party
prefix=$tp/prefix
mkdir -p "$tp" "$prefix"
jobs=${VELMO_JOBS:-2}
host=x86_64-w64-mingw32

# The WebView2 SDK, pinned and checked against the hash NuGet recorded for the package.
webview2_version=1.0.2903.40
webview2_sha512=pDLSrpyma3xyOGXlw3Aowy7XceBdeJbukZzKLVdPCFvyfnn8PrCLylMn6c456ja0TcOOal8IdQCVONDRU2OGkw==
webview2=$tp/nuget/microsoft.web.webview2/$webview2_version
if [[ ! -f $webview2/build/native/include/WebView2.h ]]; then
  echo "build-windows: restoring Microsoft.Web.WebView2 $webview2_version"
  mkdir -p "$tp/nuget-project"
  cat >"$tp/nuget-project/restore.csproj" <<XML
<Project Sdk="Microsoft.NET.Sdk">
  <PropertyGroup><TargetFramework>net8.0</TargetFramework></PropertyGroup>
  <ItemGroup><PackageDownload Include="Microsoft.Web.WebView2" Version="[$webview2_version]" /></ItemGroup>
</Project>
XML
  DOTNET_CLI_TELEMETRY_OPTOUT=1 DOTNET_NOLOGO=1 \
    dotnet restore "$tp/nuget-project/restore.csproj" --packages "$tp/nuget" >/dev/null
fi
nupkg=$webview2/microsoft.web.webview2.$webview2_version.nupkg
if [[ -f $nupkg ]]; then
  actual=$(openssl dgst -sha512 -binary "$nupkg" | base64 -w0)
else
  actual=$(cat "$webview2/microsoft.web.webview2.$webview2_version.nupkg.sha512")
fi
if [[ $actual != "$webview2_sha512" ]]; then
  echo "build-windows: the WebView2 package's hash is not the pinned one" >&2
  exit 1
fi

# Debian's source packages, through an apt configuration of our own (the system's is untouched).
fetch_source() {  # fetch_source <package> → prints the unpacked folder
  local package=$1 apt=$tp/apt
  local found
  found=$(find "$tp/src" -maxdepth 1 -type d -name "$package-[0-9]*" 2>/dev/null | head -1)
  if [[ -z $found ]]; then
    mkdir -p "$apt/parts" "$apt/lists/partial" "$tp/src"
    if [[ ! -f $apt/parts/src.sources ]]; then
      local uri
      uri=$(grep -h -m1 '^URIs:' /etc/apt/sources.list.d/debian.sources 2>/dev/null | awk '{print $2}')
      [[ -n $uri ]] || uri=$(grep -h -m1 -o 'http[^ ]*debian/\?' /etc/apt/sources.list 2>/dev/null)
      printf 'Types: deb-src\nURIs: %s\nSuites: bookworm\nComponents: main\nSigned-By: /usr/share/keyrings/debian-archive-keyring.gpg\n' \
        "$uri" >"$apt/parts/src.sources"
    fi
    local options=(-o Dir::Etc::SourceList=/dev/null -o "Dir::Etc::SourceParts=$apt/parts"
      -o "Dir::State::Lists=$apt/lists" -o Debug::NoLocking=1)
    [[ -n $(ls "$apt/lists" 2>/dev/null | grep -v partial) ]] || apt-get "${options[@]}" update -qq >/dev/null
    (cd "$tp/src" && apt-get "${options[@]}" source -qq "$package" >/dev/null 2>&1)
    found=$(find "$tp/src" -maxdepth 1 -type d -name "$package-[0-9]*" | head -1)
  fi
  echo "$found"
}

if [[ ! -f $prefix/lib/libbrotlidec-static.a ]]; then
  echo "build-windows: cross-building Brotli"
  source_dir=$(fetch_source brotli)
  cmake -S "$source_dir" -B "$tp/build-brotli" -G Ninja -DCMAKE_BUILD_TYPE=Release \
    -DCMAKE_TOOLCHAIN_FILE="$root/cmake/mingw-w64-x86_64.cmake" -DCMAKE_INSTALL_PREFIX="$prefix" \
    -DBROTLI_DISABLE_TESTS=ON >/dev/null
  cmake --build "$tp/build-brotli" -j "$jobs" --target brotlidec-static brotlienc-static >/dev/null
  mkdir -p "$prefix/lib" "$prefix/include"
  cp "$tp"/build-brotli/libbrotli*-static.a "$prefix/lib/"
  cp -r "$source_dir/c/include/brotli" "$prefix/include/"
fi

# Built with UNICODE: curl then reads every file name it is given (the cookie jar, a CA file) as
# UTF-8 and opens it through the wide API, so a profile folder named « Zoé » works whatever the
# system's code page. The stamp makes a library built before that rebuild once.
curl_stamp=$prefix/lib/libcurl.unicode
if [[ ! -f $prefix/lib/libcurl.a || ! -f $curl_stamp ]]; then
  echo "build-windows: cross-building libcurl with Schannel"
  source_dir=$(fetch_source curl)
  rm -rf "$tp/build-curl" && mkdir -p "$tp/build-curl"
  (cd "$tp/build-curl" &&
    "$source_dir/configure" --host=$host CC=$host-gcc-posix --prefix="$prefix" \
      --with-schannel --disable-shared --enable-static --without-libpsl --without-zlib \
      --without-brotli --without-zstd --without-nghttp2 --without-libidn2 --disable-ldap \
      --disable-manual --disable-dict --disable-file --disable-ftp --disable-gopher \
      --disable-imap --disable-mqtt --disable-pop3 --disable-rtsp --disable-smb --disable-smtp \
      --disable-telnet --disable-tftp --disable-docs CPPFLAGS="-DUNICODE -D_UNICODE" >/dev/null &&
    make -C lib -j "$jobs" >/dev/null && make -C lib install >/dev/null &&
    make -C include install >/dev/null)
  touch "$curl_stamp"
fi
[[ ${1:-} == --libraries-only ]] && exit 0

# The page's build is what the asset table holds (VELMO_PAGE_DIST may name another build of it).
page_dist=${VELMO_PAGE_DIST:-$root/page/dist}
if [[ ! -f $page_dist/index.html ]]; then
  echo "build-windows: page/dist is missing, building the page first (scripts/build.sh)"
  scripts/build.sh
fi

# The asset table's generator runs here, so it is built for this machine.
tool=$out/native/make_asset_table
if [[ ! -x $tool || host/tools/make_asset_table.cpp -nt $tool ]]; then
  mkdir -p "$out/native"
  g++ -std=c++20 -O2 host/tools/make_asset_table.cpp -o "$tool" $(pkg-config --cflags --libs libbrotlienc)
fi

launchers=()
for variable in CMAKE_C_COMPILER_LAUNCHER CMAKE_CXX_COMPILER_LAUNCHER; do
  [[ -n ${!variable:-} ]] && launchers+=("-D$variable=${!variable}")
done
cmake -S . -B "$out/build" -G Ninja -DCMAKE_BUILD_TYPE=Release \
  -DCMAKE_TOOLCHAIN_FILE="$root/cmake/mingw-w64-x86_64.cmake" \
  "-DVELMO_COMPONENTS=page/time;page/calendar;page/series;page/js;page/operator;page/renewer;host" \
  -DVELMO_WINDOWS_PREFIX="$prefix" -DVELMO_WEBVIEW2_SDK="$webview2" \
  -DVELMO_ASSET_TABLE_TOOL="$tool" -DVELMO_PAGE_DIST="$page_dist" \
  -DCMAKE_CROSSCOMPILING_EMULATOR=/usr/lib/wine/wine64 "${launchers[@]}" \
  -DCMAKE_CXX_FLAGS="-Wno-error=restrict" >/dev/null
# -Wno-error=restrict: GCC 12 at -O3 warns falsely on std::string's inlined copies (the page's
# time formats), https://gcc.gnu.org/bugzilla/show_bug.cgi?id=105329; drop it with GCC 13.
# velmo-testing.exe beside the stand-in WebView2 runtime (build/standin/) is for the Windows suite.
cmake --build "$out/build" -j "$jobs" --target velmo velmo-renew velmo-forward-check \
  velmo_host_pure_test velmo-testing velmo-webview2-standin
x86_64-w64-mingw32-strip -o "$out/velmo.exe" "$out/build/bin/velmo.exe"
# The renewer the daily scheduled task starts, beside the application.
x86_64-w64-mingw32-strip -o "$out/velmo-renew.exe" "$out/build/bin/velmo-renew.exe"
cp "$webview2/build/native/x64/WebView2Loader.dll" "$out/"

# The installer: per user, no administrator rights.
makensis -V2 -DOUT="$out/velmo-setup.exe" -DAPP="$out/velmo.exe" -DRENEWER="$out/velmo-renew.exe" \
  -DLOADER="$out/WebView2Loader.dll" \
  -DAPPLICATION_ID="$(sed -n 's/^VELMO_APPLICATION_ID:STRING=//p' "$out/build/CMakeCache.txt")" \
  -DICON="$out/build/host/velmo.ico" \
  -DWEBVIEW2_PAGE="$(sed -n 's/^VELMO_WEBVIEW2_DOWNLOAD_PAGE:STRING=//p' "$out/build/CMakeCache.txt")" \
  host/windows/installer.nsi
ls -l "$out/velmo.exe" "$out/velmo-renew.exe" "$out/velmo-setup.exe" | awk '{print "build-windows:", $5, $NF}'
