#!/usr/bin/env bash
# The pages with a large library, timed in Debian's chromium: the podcast page of a
# 10,000-episode feed and the home page with 200 subscriptions, beside fetching their JSON;
# then the main thread's time per library poll at 10,000 entries (bench/ui_poll_bench.js).
# Builds nothing: it expects the default preset already built (build/default, harness
# included); installs the pages' test packages (playwright-core) when they are missing.
#   bash bench/ui_bench.sh [runs, default 7]
set -euo pipefail
cd "$(dirname "$0")/.."
harness=build/default/testing/kelvane-harness
[ -x "$harness" ] || { echo "build the default preset first (cmake --build --preset default)" >&2; exit 1; }
command -v chromium >/dev/null || { echo "chromium is missing" >&2; exit 1; }
[ -d tests/ui/node_modules/playwright-core ] || (cd tests/ui && npm ci --no-audit --no-fund --loglevel=error)
node bench/ui_bench.js "$@"
# The library poll of a 10,000-entry library, unchanged and changed.
exec node bench/ui_poll_bench.js "$@"
