#!/usr/bin/env bash
# Installs everything velmo needs on Debian 12 (run as root). Idempotent and quiet when
# every package is already there: apt is only called for what is missing.
set -euo pipefail
cd "$(dirname "$0")/.."

wanted=$(cat scripts/deps/*.apt | sed 's/#.*//' | tr -s ' \n' '\n' | sed '/^$/d' | sort -u)
missing=()
for pkg in $wanted; do
  dpkg-query -W -f='${Status}' "$pkg" 2>/dev/null | grep -q 'install ok installed' || missing+=("$pkg")
done
if ((${#missing[@]})); then
  echo "setup: installing ${missing[*]}"
  export DEBIAN_FRONTEND=noninteractive
  apt-get update -qq
  apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
fi

# The page's tools (vite 7, vue-tsc, playwright-core) need Node.js 20.19 or later, with npm.
if ! command -v npm >/dev/null ||
   ! node -e 'const [a, b] = process.versions.node.split(".").map(Number); process.exit(a > 20 || (a === 20 && b >= 19) ? 0 : 1)'; then
  echo "setup: Node.js 20.19 or later with npm is required (found: $(node --version 2>/dev/null || echo none))" >&2
  exit 1
fi

# Front-end packages, from their lock files; skipped while node_modules is newer than the lock.
for dir in page service/emails; do
  lock=$dir/package-lock.json
  [[ -f $lock ]] || continue
  if [[ ! -f $dir/node_modules/.velmo-installed || $lock -nt $dir/node_modules/.velmo-installed ]]; then
    echo "setup: npm ci in $dir"
    # One retry: a second npm using the same cache at the same moment can break an unpack.
    (cd "$dir" && { npm ci --no-audit --no-fund --loglevel=error >/dev/null ||
                    npm ci --no-audit --no-fund --loglevel=error >/dev/null; })
    touch "$dir/node_modules/.velmo-installed"
  fi
done
