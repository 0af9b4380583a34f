#!/usr/bin/env bash
# Installs the MCP servers and SDK the tests run against into tests/node_modules,
# exactly as pinned in tests/package-lock.json. Does nothing when they are there.
set -euo pipefail

tests_dir="$(cd "$(dirname "${BASH_SOURCE[0]}")/../tests" && pwd)"
marker="$tests_dir/node_modules/.package-lock.json"
if [ -f "$marker" ] && [ "$marker" -nt "$tests_dir/package-lock.json" ]; then
  exit 0
fi
cd "$tests_dir"
npm ci --no-audit --no-fund --loglevel=error
