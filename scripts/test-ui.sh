#!/usr/bin/env bash
# The pages' tests: node's test runner for the pure functions, then the listener's journeys in
# Debian's chromium (driven by playwright-core) against the real service built in build/default.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh
command -v chromium >/dev/null || { echo "chromium is missing" >&2; exit 1; }

# The pages are embedded in the executables: an incremental build keeps them current.
cmake --preset default >/dev/null
cmake --build --preset default

cd tests/ui
npm ci --no-audit --no-fund --loglevel=error
echo "== pages: unit tests"
node --test unit/
echo "== pages: browser journeys"
mkdir -p artifacts
KELVANE_BUILD="$(cd ../.. && pwd)/build/default" node --test --test-concurrency=1 --test-timeout=240000 browser/
