#!/usr/bin/env bash
# Fails when a committed e-mail template (service/emails/*.html) no longer matches the MJML
# source it is generated from. Regenerate with: cd service/emails && npm run build
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
"$root/scripts/setup.sh"   # mjml, from the lock file (quiet and quick when already there)
cd "$root/service/emails"
timeout 120 node build.mjs --check
echo "mail templates: the committed HTML matches its MJML sources"
