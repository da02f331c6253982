#!/usr/bin/env bash
# Short fuzz runs of the readers of outside input (RSS, OPML, chapter files, backend
# replies) and of the service's request path (raw requests, route bodies): builds the
# `fuzz` preset and runs each libFuzzer target for a bounded time from the seed corpus in
# tests/data/fuzz/ (copied, so the repository's seeds stay as they are).
# FUZZ_SECONDS sets the time per target (default 20); a longer run is described in
# bench/README.md.
set -euo pipefail
cd "$(dirname "$0")/.."
seconds="${FUZZ_SECONDS:-20}"
targets=(feed opml chapters pair_reply request routes)

echo "== build (fuzz)"
cmake --preset fuzz >/dev/null
cmake --build --preset fuzz --target "${targets[@]/#/fuzz_}"

work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
root=$(pwd)
# Each run is one process on one processor: as many run at once as there are processors,
# so every target still has a processor of its own for its whole time.
fuzz_one() {
  local t=$1 status=0
  mkdir -p "$work/$t"
  cp tests/data/fuzz/"$t"/* "$work/$t/"
  # Crash reproducers land in $work; a failure prints the input's path.
  (cd "$work" && "$root/build/fuzz/tests/fuzz/fuzz_$t" -max_total_time="$seconds" -max_len=65536 \
     -rss_limit_mb=2048 -timeout=10 -print_final_stats=1 "$work/$t") >"$work/$t.log" 2>&1 || status=$?
  echo "$status" >"$work/$t.status"
}
for t in "${targets[@]}"; do
  while [ "$(jobs -rp | wc -l)" -ge "$(nproc)" ]; do sleep 0.2; done
  fuzz_one "$t" &
done
wait
failed=0
for t in "${targets[@]}"; do
  echo "== fuzz $t (${seconds}s)"
  tail -n 12 "$work/$t.log"
  [ "$(cat "$work/$t.status" 2>/dev/null)" = 0 ] || failed=1
done
[ "$failed" -eq 0 ] || { echo "== a fuzz run failed" >&2; exit 1; }
echo "== fuzz runs passed"
