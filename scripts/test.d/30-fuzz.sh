#!/usr/bin/env bash
# Fuzzes the page's core for a bounded time: arbitrary bytes as every operator answer and every
# stored value (page/core/fuzz). Built with clang in its own build directory; exits non-zero when
# the fuzzer finds a crash, a sanitizer report or a snapshot that is not JSON.
set -euo pipefail
cd "$(dirname "$0")/../.."

seconds=${VELMO_FUZZ_SECONDS:-60}
build=build-fuzz
cmake -S . -B "$build" -G Ninja \
  -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DVELMO_COMPONENTS="page/time;page/calendar;page/series;page/js;page/operator;page/core" -DVELMO_FUZZ=ON \
  -DCMAKE_CXX_FLAGS="-fsanitize=fuzzer-no-link,address,undefined -fno-sanitize-recover=undefined" \
  -DCMAKE_EXE_LINKER_FLAGS="-fsanitize=address,undefined" >/dev/null
cmake --build "$build" -j 2 --target velmo_core_fuzz velmo_renew_fuzz

corpus="$build/fuzz-corpus"
mkdir -p "$corpus"
# The artifacts of a failing run land in the build directory, not in the checkout.
"$build/bin/velmo_core_fuzz" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 \
  -print_final_stats=1 -artifact_prefix="$build/" "$corpus" page/core/fuzz/seeds

# Any query text as a renew link, with the search's answer fuzzed too.
renew_corpus="$build/renew-corpus"
mkdir -p "$renew_corpus"
"$build/bin/velmo_renew_fuzz" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 \
  -print_final_stats=1 -artifact_prefix="$build/renew-" "$renew_corpus" page/core/fuzz/renew-seeds
