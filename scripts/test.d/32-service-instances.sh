#!/usr/bin/env bash
# Three companion service instances behind nginx on one private MariaDB server: the abuse
# bounds hold in total across instances and restarts, overlapping dispatch runs send each
# reminder once (service/tests/instances_test.py). Starts and stops everything itself.
set -euo pipefail
cd "$(dirname "$0")/../.."
binary=${VELMO_SERVICE:-$PWD/build/bin/velmo-service}
[[ -x $binary ]] || { echo "service instances: $binary is not built" >&2; exit 1; }
work=$(mktemp -d /tmp/velmo-instances.XXXXXX)
trap 'rm -rf "$work"' EXIT
/usr/bin/python3 service/tests/instances_test.py "$binary" "$work"
