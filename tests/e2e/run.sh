#!/usr/bin/env bash
# Runs the MCP end-to-end check of korvane-mcp with the reference TypeScript MCP client.
# Usage: run.sh <korvane-mcp> <korvane-daemon> <work-dir>. The pinned client is installed
# into <work-dir> (npm ci from package-lock.json) when missing or out of date.
# Exits 77 (reported as skipped) when node or npm is missing or the install fails.
set -uo pipefail
SKIP=77
here="$(cd "$(dirname "$0")" && pwd)"
mcp="$1"
daemon="$2"
work="$3"

if ! command -v node >/dev/null 2>&1 || ! command -v npm >/dev/null 2>&1; then
  echo "e2e: node or npm not found; skipping"
  exit $SKIP
fi
major="$(node -p 'process.versions.node.split(".")[0]')"
if [ "$major" -lt 20 ]; then
  echo "e2e: node $major is older than 20; skipping"
  exit $SKIP
fi

mkdir -p "$work"
cp "$here/package.json" "$here/package-lock.json" "$here/client.mjs" "$work/"
stamp="$work/node_modules/.korvane-lock"
if ! cmp -s "$here/package-lock.json" "$stamp"; then
  if ! (cd "$work" && npm ci --no-audit --no-fund --loglevel=error); then
    echo "e2e: npm ci failed (is the npm registry reachable?); skipping"
    exit $SKIP
  fi
  cp "$here/package-lock.json" "$stamp"
fi
exec node "$work/client.mjs" "$mcp" "$daemon" "$here/tools.golden.json"
