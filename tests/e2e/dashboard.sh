#!/usr/bin/env bash
# Runs the dashboard's browser check (dashboard.mjs) in headless Chromium driven by
# playwright-core. Usage: dashboard.sh <korvane-daemon> <work-dir>. The pinned packages are
# installed into <work-dir> (npm ci from package-lock.json) when missing or out of date.
# Exits 77 (reported as skipped) when node, npm or Chromium is missing or the install fails.
set -uo pipefail
SKIP=77
here="$(cd "$(dirname "$0")" && pwd)"
daemon="$1"
work="$2"

browser="${KORVANE_CHROMIUM:-}"
if [ -z "$browser" ]; then
  browser="$(command -v chromium || command -v chromium-browser || true)"
fi
if [ -z "$browser" ] || [ ! -x "$browser" ]; then
  echo "dashboard e2e: chromium not found (scripts/install-deps installs it); skipping"
  exit $SKIP
fi
if ! command -v node >/dev/null 2>&1 || ! command -v npm >/dev/null 2>&1; then
  echo "dashboard e2e: node or npm not found; skipping"
  exit $SKIP
fi
major="$(node -p 'process.versions.node.split(".")[0]')"
if [ "$major" -lt 20 ]; then
  echo "dashboard e2e: node $major is older than 20; skipping"
  exit $SKIP
fi

mkdir -p "$work"
cp "$here/package.json" "$here/package-lock.json" "$here/dashboard.mjs" "$work/"
stamp="$work/node_modules/.korvane-lock"
if ! cmp -s "$here/package-lock.json" "$stamp"; then
  if ! (cd "$work" && npm ci --no-audit --no-fund --loglevel=error); then
    echo "dashboard e2e: npm ci failed (is the npm registry reachable?); skipping"
    exit $SKIP
  fi
  cp "$here/package-lock.json" "$stamp"
fi
if [ ! -d "$work/node_modules/playwright-core" ]; then
  echo "dashboard e2e: playwright-core is not installed; skipping"
  exit $SKIP
fi
exec node "$work/dashboard.mjs" "$daemon" "$browser" "$work/dashboard.png"
