// What every fuzz target checks beyond "no crash": the reader's output keeps its limits.
#pragma once

#include <cstdlib>
#include <string_view>

#include "app/base/text.h"

namespace kelvane::fuzz {

inline void require(bool condition) {
  if (!condition) std::abort();
}

// Valid UTF-8 of at most `codePoints` code points and `bytes` bytes.
inline void checkText(std::string_view text, std::size_t codePoints, std::size_t bytes) {
  require(validUTF8(text));
  require(codePointCount(text) <= codePoints);
  require(text.size() <= bytes);
}

}  // namespace kelvane::fuzz
