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

[[nodiscard]] inline std::string fitText(std::string_view text, std::size_t codePoints,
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
  return std::string(trimSpace(cut));
}

}  // namespace kelvane
