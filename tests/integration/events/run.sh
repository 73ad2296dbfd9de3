#!/usr/bin/env bash
# Runs the event-stream checks (node's test runner) against the real daemon.
# Usage: run.sh <daemon-binary> <work-dir> [script]. The pinned clients are installed into
# <work-dir> (npm ci from package-lock.json) when missing or out of date.
# Exits 77 (reported as skipped) when node or npm is missing or the install fails.
set -uo pipefail
SKIP=77
here="$(cd "$(dirname "$0")" && pwd)"
daemon="$1"
work="$2"
script="${3:-events.test.mjs}"

if ! command -v node >/dev/null 2>&1 || ! command -v npm >/dev/null 2>&1; then
  echo "events: node or npm not found; skipping"
  exit $SKIP
fi
mkdir -p "$work"
cp "$here/package.json" "$here/package-lock.json" "$here"/*.mjs "$work/"
stamp="$work/node_modules/.korvane-lock"
if ! cmp -s "$here/package-lock.json" "$stamp"; then
  if ! (cd "$work" && npm ci --no-audit --no-fund --loglevel=error); then
    echo "events: npm ci failed (is the npm registry reachable?); skipping"
    exit $SKIP
  fi
  cp "$here/package-lock.json" "$stamp"
fi
if [ "$script" = "events.test.mjs" ]; then
  KORVANE_DAEMON_BINARY="$daemon" exec node --test --test-concurrency=1 "$work/$script"
fi
KORVANE_DAEMON_BINARY="$daemon" exec node "$work/$script" "${@:4}"
