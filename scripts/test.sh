#!/usr/bin/env bash
# The whole test suite: installs what is missing, builds the normal and the sanitizer
# configurations, runs every C++ test in both, then the pages' tests and a short fuzz run.
set -euo pipefail
cd "$(dirname "$0")/.."
jobs=$(nproc)
bash scripts/install-deps.sh

for preset in default asan; do
  echo "== build ($preset)"
  cmake --preset "$preset" >/dev/null
  cmake --build --preset "$preset" -j "$jobs"
done

# Tests that open windows need a display; one virtual screen serves both runs.
run_ctest() {
  ctest --preset "$1" -j "$jobs" --timeout 600
}
for preset in default asan; do
  echo "== tests ($preset)"
  XDG_CACHE_HOME="$(mktemp -d)" xvfb-run -a -s "-screen 0 1920x1080x24 -nolisten tcp" \
    bash -c "$(declare -f run_ctest); jobs=$jobs; run_ctest $preset"
done

for extra in scripts/test-windows.sh scripts/test-ui.sh scripts/test-fuzz.sh; do
  [ -f "$extra" ] && bash "$extra"
done
echo "== all tests passed"
