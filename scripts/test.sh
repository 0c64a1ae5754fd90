#!/usr/bin/env bash
# Runs every test: native CTest, the same C++ tests as WebAssembly under node, the extra suites
# in scripts/test.d/, then the browser tests. Every suite runs even when an earlier one failed;
# the exit status says whether all passed.
set -uo pipefail
cd "$(dirname "$0")/.."
scripts/build.sh || exit 1

status=0
run() { echo "== $*"; "$@" || status=1; }

run ctest --test-dir build --output-on-failure -j 2 --timeout 900
run ctest --test-dir build-wasm --output-on-failure -j 2 --timeout 900
for suite in scripts/test.d/*.sh; do
  [[ -e $suite ]] && run "$suite"
done
if [[ -f page/package.json ]]; then
  run bash -c 'cd page && npm run --silent test:browser'
fi
exit $status
