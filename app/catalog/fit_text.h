// How outside texts are cut to the library's limits: trimmed, then the first N code points,
// then shortened (on a code point boundary) to the byte limit that the podcast and entry
// rules measure, so that what a reader accepts is never refused later by those rules; then
// trimmed again.
// Pure function, safe for concurrent use.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "app/base/text.h"

namespace kelvane {

// The part of `text` that fitText keeps.
[[nodiscard]] inline std::string_view fittedPart(std::string_view text, std::size_t codePoints,
                                                 std::size_t bytes) {
  std::string_view cut = trimSpace(text);
  // No more bytes than the limit means no more code points either.
  if (cut.size() > codePoints) cut = cutCodePoints(cut, codePoints);
  if (cut.size() > bytes) {
    std::size_t end = bytes;
    while (end > 0 && (static_cast<unsigned char>(cut[end]) & 0xC0) == 0x80) --end;
    cut = cut.substr(0, end);
  }
  // A cut can end on a blank; trimmed again, the text reads back the same (an exported
  // OPML file re-imported, a feed re-read).
  return trimSpace(cut);
}

[[nodiscard]] inline std::string fitText(std::string_view text, std::size_t codePoints,
                                         std::size_t bytes) {
  return std::string(fittedPart(text, codePoints, bytes));
}

// The same for a text the caller gives up: kept in place when nothing is cut, which spares
// a copy of every description of a feed.
[[nodiscard]] inline std::string fitText(std::string&& text, std::size_t codePoints,
                                         std::size_t bytes) {
  const std::string_view part = fittedPart(text, codePoints, bytes);
  if (part.size() == text.size()) return std::move(text);
  return std::string(part);
}

}  // namespace kelvane
