#!/usr/bin/env bash
# Fuzzes the companion service's endpoint for a bounded time: arbitrary bodies through every
# action, a real SQLite store and the mail queue (service/fuzz). Built with clang in its own
# build directory; exits non-zero on a crash, a sanitizer report or a leak.
set -euo pipefail
cd "$(dirname "$0")/../.."

seconds=${VELMO_FUZZ_SECONDS:-60}
build=build-fuzz-service
cmake -S . -B "$build" -G Ninja \
  -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DVELMO_COMPONENTS="service" -DVELMO_SERVICE_FUZZ=ON -DBUILD_TESTING=OFF \
  -DCMAKE_CXX_FLAGS="-fsanitize=fuzzer-no-link,address,undefined -fno-sanitize-recover=undefined" \
  -DCMAKE_EXE_LINKER_FLAGS="-fsanitize=address,undefined" >/dev/null
cmake --build "$build" -j 2 --target velmo_service_fuzz

corpus="$build/fuzz-corpus"
mkdir -p "$corpus"
# The artifacts of a failing run land in the build directory, not in the checkout.
"$build/bin/velmo_service_fuzz" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 \
  -max_len=4096 -print_final_stats=1 -artifact_prefix="$build/" "$corpus" service/fuzz/seeds
