// The Windows checks' one report helper: no test framework is built for mingw-w64 here, so
// each check prints what failed and main's exit code says whether all passed.
#pragma once

#include <cstdio>
#include <string>

namespace kelvane::testing {

inline int failures = 0;

inline void check(bool ok, const char* what, const std::string& detail = {}) {
  if (ok) return;
  ++failures;
  std::fprintf(stderr, "FAILED: %s %s\n", what, detail.c_str());
}

}  // namespace kelvane::testing
