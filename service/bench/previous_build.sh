#!/usr/bin/env bash
# Builds the service of an earlier revision once, for the benchmark's comparison, and prints
# the program's path:   previous_build.sh BUILD_DIR REVISION
# The sources come from git (the revision must be in this repository); the build is kept under
# BUILD_DIR/previous/REVISION, so later runs reuse it.
set -euo pipefail
cd "$(dirname "$0")/../.."
build=${1:?build folder}
revision=${2:?revision}
folder=$build/previous/$revision
program=$folder/build/bin/velmo-service
if [[ ! -x $program ]]; then
  echo "bench: building the service of $revision once (kept in $folder)..." >&2
  rm -rf "$folder/src"
  mkdir -p "$folder/src"
  git archive "$revision" | tar -x -C "$folder/src"
  cmake -S "$folder/src" -B "$folder/build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DVELMO_COMPONENTS=service ${CMAKE_CXX_COMPILER_LAUNCHER:+-DCMAKE_CXX_COMPILER_LAUNCHER=$CMAKE_CXX_COMPILER_LAUNCHER} \
    ${CMAKE_C_COMPILER_LAUNCHER:+-DCMAKE_C_COMPILER_LAUNCHER=$CMAKE_C_COMPILER_LAUNCHER} >&2
  cmake --build "$folder/build" -j2 --target velmo-service >&2
fi
echo "$program"
