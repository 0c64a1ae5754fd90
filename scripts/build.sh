#!/usr/bin/env bash
# Builds everything: native programs and tests (build/), the page's WebAssembly module and its
# tests under node (build-wasm/), and the page itself (page/dist/).
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh

export NODE_PATH=/usr/share/nodejs   # em++ needs Debian's acorn
jobs=$(nproc)

cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVELMO_COMPONENTS=all >/dev/null
cmake --build build -j "$jobs"
ln -sf build/compile_commands.json compile_commands.json

# emcmake's default emulator flag breaks node 20, hence the explicit one.
emcmake cmake -S . -B build-wasm -G Ninja -DCMAKE_BUILD_TYPE=MinSizeRel -DVELMO_COMPONENTS=all \
  -DCMAKE_CROSSCOMPILING_EMULATOR=/usr/bin/node >/dev/null
cmake --build build-wasm -j "$jobs"

if [[ -f page/package.json ]]; then
  (cd page && npm run --silent build)
fi

# The desktop host compiles every file of page/dist into its asset table, so it comes after the
# page. It needs WebKitGTK (scripts/deps/host.apt).
if [[ -d page/dist ]] && pkg-config --exists webkit2gtk-4.1; then
  cmake --build build -j "$jobs" --target velmo velmo-testing velmo-bare-webview velmo-host-bench
fi
