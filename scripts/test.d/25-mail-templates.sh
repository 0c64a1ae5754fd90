#!/usr/bin/env bash
# Fails when a committed e-mail template (service/emails/*.html) no longer matches the MJML
# source it is generated from. Regenerate with: cd service/emails && npm run build
set -euo pipefail
cd "$(dirname "$0")/../../service/emails"
# Same rule as scripts/setup.sh: install from the lock file only when it changed.
if [[ ! -f node_modules/.velmo-installed || package-lock.json -nt node_modules/.velmo-installed ]]; then
  npm ci --no-audit --no-fund --loglevel=error >/dev/null
  touch node_modules/.velmo-installed
fi
timeout 120 node build.mjs --check
echo "mail templates: the committed HTML matches its MJML sources"
