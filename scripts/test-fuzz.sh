#!/usr/bin/env bash
# Short fuzz runs of the readers of outside input (RSS, OPML, chapter files): builds the
# `fuzz` preset and runs each libFuzzer target for a bounded time from the seed corpus in
# tests/data/fuzz/ (copied, so the repository's seeds stay as they are).
# FUZZ_SECONDS sets the time per target (default 20); a longer run is described in
# bench/README.md.
set -euo pipefail
cd "$(dirname "$0")/.."
seconds="${FUZZ_SECONDS:-20}"
targets=(feed opml chapters)

echo "== build (fuzz)"
cmake --preset fuzz >/dev/null
cmake --build --preset fuzz --target "${targets[@]/#/fuzz_}"

work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
for t in "${targets[@]}"; do
  echo "== fuzz $t (${seconds}s)"
  mkdir -p "$work/$t"
  cp tests/data/fuzz/"$t"/* "$work/$t/"
  # Crash reproducers land in $work; a failure prints the input's path and stops the run.
  (cd "$work" && "$OLDPWD/build/fuzz/tests/fuzz/fuzz_$t" -max_total_time="$seconds" -max_len=65536 \
     -rss_limit_mb=2048 -timeout=10 -print_final_stats=1 "$work/$t" 2>&1 | tail -n 12)
done
echo "== fuzz runs passed"
