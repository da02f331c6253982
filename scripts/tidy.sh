#!/usr/bin/env bash
# clang-tidy's bugprone checks over the product's sources (configuration in .clang-tidy).
# clang-tidy 16 reads the GCC build's compile commands; it spells C++23 "c++2b" and supports
# the concepts std::expected needs without announcing them, hence the extra arguments.
set -euo pipefail
cd "$(dirname "$0")/.."
tidy=$(command -v clang-tidy-16 || command -v clang-tidy)
git ls-files 'app/*.cpp' 'platform/posix/*.cpp' 'setup/*.cpp' |
  xargs -P "$(nproc)" -n 4 "$tidy" -p build/default --quiet \
    --extra-arg=-std=c++2b --extra-arg=-D__cpp_concepts=202002L --extra-arg=-Wno-macro-redefined \
    --extra-arg=-Wno-unknown-warning-option
