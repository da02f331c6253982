/*
 * Reads UTF-8 by decoding one code point at a time and moving on by the length found. Validation,
 * repair, counting, cutting and trimming all rest on the same strict decoder, so they agree on
 * where a sequence starts and ends. An ill-formed sequence is reported as length 0; the loops that
 * carry on past it then step a single byte. Cutting and trimming return views into the caller's
 * text, which must outlive them.
 */
#include "app/base/text.h"

#include <cstdint>

namespace kelvane {
namespace {

// Decodes one code point at `pos`. Returns its length in bytes, or 0 when the
// sequence there is ill-formed (the caller then treats one byte as an error).
std::size_t decodeOne(std::string_view s, std::size_t pos, char32_t& out) {
  const auto b0 = static_cast<unsigned char>(s[pos]);
  if (b0 < 0x80) {
    out = b0;
    return 1;
  }
  std::size_t len;
  char32_t cp;
  char32_t min;
  if ((b0 & 0xE0) == 0xC0) {
    len = 2, cp = b0 & 0x1F, min = 0x80;
  } else if ((b0 & 0xF0) == 0xE0) {
    len = 3, cp = b0 & 0x0F, min = 0x800;
  } else if ((b0 & 0xF8) == 0xF0) {
    len = 4, cp = b0 & 0x07, min = 0x10000;
  } else {
    return 0;
  }
  if (pos + len > s.size()) return 0;
  for (std::size_t i = 1; i < len; ++i) {
    const auto b = static_cast<unsigned char>(s[pos + i]);
    if ((b & 0xC0) != 0x80) return 0;
    cp = (cp << 6) | (b & 0x3F);
  }
  // `min` is the smallest value that needs this many bytes, so overlong forms fail here: C0 80
  // decodes to 0, which is below 0x80.
  if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return 0;
  out = cp;
  return len;
}

bool isUnicodeSpace(char32_t c) {
  switch (c) {
    case 0x09: case 0x0A: case 0x0B: case 0x0C: case 0x0D: case 0x20:
    case 0x85: case 0xA0: case 0x1680: case 0x2028: case 0x2029:
    case 0x202F: case 0x205F: case 0x3000:
      return true;
    default:
      return c >= 0x2000 && c <= 0x200A;
  }
}

}  // namespace

bool validUTF8(std::string_view text) {
  char32_t cp;
  for (std::size_t i = 0; i < text.size();) {
    const std::size_t n = decodeOne(text, i, cp);
    if (n == 0) return false;
    i += n;
  }
  return true;
}

std::string toValidUTF8(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  char32_t cp;
  for (std::size_t i = 0; i < text.size();) {
    const std::size_t n = decodeOne(text, i, cp);
    if (n == 0) {
      // One replacement per byte, not per sequence: text ending in the cut-off E2 82 gets two,
      // since 82 cannot start a sequence either.
      out += "\xEF\xBF\xBD";
      ++i;
    } else {
      out.append(text.substr(i, n));
      i += n;
    }
  }
  return out;
}

std::size_t codePointCount(std::string_view text) {
  std::size_t count = 0;
  char32_t cp;
  for (std::size_t i = 0; i < text.size(); ++count) {
    const std::size_t n = decodeOne(text, i, cp);
    i += n == 0 ? 1 : n;
  }
  return count;
}

std::string_view cutCodePoints(std::string_view text, std::size_t limit) {
  std::size_t i = 0;
  char32_t cp;
  for (std::size_t count = 0; i < text.size() && count < limit; ++count) {
    const std::size_t n = decodeOne(text, i, cp);
    i += n == 0 ? 1 : n;
  }
  return text.substr(0, i);
}

std::string_view trimSpace(std::string_view text) {
  char32_t cp;
  std::size_t begin = 0;
  while (begin < text.size()) {
    const std::size_t n = decodeOne(text, begin, cp);
    if (n == 0 || !isUnicodeSpace(cp)) break;
    begin += n;
  }
  std::size_t end = text.size();
  while (end > begin) {
    // Step back to the start of the last sequence.
    std::size_t start = end - 1;
    // Steps back over at most three continuation bytes, the most a sequence can have. For U+3000
    // (E3 80 80) it stops at E3.
    while (start > begin && (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80 &&
           end - start < 4) {
      --start;
    }
    const std::size_t n = decodeOne(text, start, cp);
    // The sequence must reach exactly to `end`. Stray continuation bytes after a blank, or an
    // ill-formed sequence (length 0), stop the trimming.
    if (n != end - start || !isUnicodeSpace(cp)) break;
    end = start;
  }
  return text.substr(begin, end - begin);
}

std::string lowerASCII(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

}  // namespace kelvane
