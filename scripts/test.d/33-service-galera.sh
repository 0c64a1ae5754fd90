#!/usr/bin/env bash
# Three companion service instances behind nginx over a three-node MariaDB Galera cluster on
# loopback (service/tests/galera_test.py): the abuse bounds hold in total, overlapping dispatch
# runs send each reminder once, a killed instance's mails go out from the others, a database
# node killed mid-dispatch loses no reminder. Starts and stops everything itself.
set -euo pipefail
cd "$(dirname "$0")/../.."
binary=${VELMO_SERVICE:-$PWD/build/bin/velmo-service}
[[ -x $binary ]] || { echo "service galera: $binary is not built" >&2; exit 1; }
work=$(mktemp -d /tmp/velmo-galera.XXXXXX)
trap 'service/tests/galera_fixture.sh stop "$work/db" >/dev/null 2>&1 || true; rm -rf "$work"' EXIT
/usr/bin/python3 service/tests/galera_test.py "$binary" "$work" "$@"
