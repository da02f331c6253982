#!/usr/bin/env bash
# clang-tidy's bugprone checks over the product's sources (configuration in .clang-tidy).
set -euo pipefail
cd "$(dirname "$0")/.."
git ls-files 'app/*.cpp' 'platform/posix/*.cpp' 'setup/*.cpp' |
  xargs -P "$(nproc)" -n 4 clang-tidy -p build/default --quiet
