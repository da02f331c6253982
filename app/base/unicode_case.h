// Unicode case mapping through ICU, for orderings that must not depend on the script a
// title is written in. Pure functions, safe for concurrent use.
#pragma once

#include <string>
#include <string_view>

namespace kelvane {

// The full Unicode lower-case form of UTF-8 `text` (the root locale's rules, as
// JavaScript's toLowerCase: "Ł" → "ł", "Ō" → "ō", "Σ" at a word's end → "ς"). Ill-formed
// sequences become U+FFFD.
[[nodiscard]] std::string lowerUnicode(std::string_view text);

}  // namespace kelvane
