#!/usr/bin/env bash
# The whole test suite: installs what is missing, builds the normal and the sanitizer
# configurations, runs every C++ test in both, then the pages' tests beside the Windows
# build's checks, a short fuzz run and the Debian package's check.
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

# The pages' journeys leave most of the processors idle (the browser waits on the pages), so
# the Windows, fuzz and package builds and runs go on meanwhile, at low priority so that the
# journeys keep their pace; their output follows the journeys'.
others_log=$(mktemp)
(
  set -e
  for extra in scripts/test-windows.sh scripts/test-fuzz.sh scripts/test-package.sh; do
    if [ -f "$extra" ]; then nice -n 10 bash "$extra"; fi
  done
) >"$others_log" 2>&1 &
others=$!
ui_status=0
bash scripts/test-ui.sh || ui_status=$?
others_status=0
wait "$others" || others_status=$?
cat "$others_log"
rm -f "$others_log"
if [ "$ui_status" -ne 0 ] || [ "$others_status" -ne 0 ]; then
  echo "== failed: pages' tests $ui_status, Windows, fuzz and package runs $others_status" >&2
  exit 1
fi
echo "== all tests passed"
