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

# Front-end packages, from the lock file; skipped when node_modules already matches it.
if [[ -f page/package-lock.json ]]; then
  if [[ ! -f page/node_modules/.package-lock.json ]] ||
     ! cmp -s <(sed -n '/"packages"/,$p' page/package-lock.json | tail -n +3) \
               <(sed -n '/"packages"/,$p' page/node_modules/.package-lock.json | tail -n +2) 2>/dev/null; then
    (cd page && npm ci --no-audit --no-fund --loglevel=error)
  fi
fi
