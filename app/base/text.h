// UTF-8 text helpers: the one place where length limits counted in code points,
// validation and trimming are defined. Pure functions, safe for concurrent use.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace kelvane {

// True when `text` is well-formed UTF-8 (no overlong forms, surrogates or values past U+10FFFF).
[[nodiscard]] bool validUTF8(std::string_view text);
// `text` with every ill-formed sequence replaced by U+FFFD.
[[nodiscard]] std::string toValidUTF8(std::string_view text);
// Number of code points; an ill-formed byte counts as one.
[[nodiscard]] std::size_t codePointCount(std::string_view text);
// The first `limit` code points of `text`, never cutting a sequence in half.
[[nodiscard]] std::string_view cutCodePoints(std::string_view text, std::size_t limit);
// `text` without leading and trailing Unicode white space.
[[nodiscard]] std::string_view trimSpace(std::string_view text);
// ASCII lower case; other bytes are kept as they are.
[[nodiscard]] std::string lowerASCII(std::string_view text);

}  // namespace kelvane
