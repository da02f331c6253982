/*
 * Lowercases UTF-8 text through ICU's UTF-16 string under the root locale, so the result doesn't
 * vary with the user's language.
 */
#include <unicode/locid.h>
#include <unicode/unistr.h>

#include "platform/platform.h"

namespace kelvane::platform {

std::string lowerCase(std::string_view text) {
  icu::UnicodeString s =
      icu::UnicodeString::fromUTF8(icu::StringPiece(text.data(), static_cast<std::int32_t>(text.size())));
  s.toLower(icu::Locale::getRoot());
  std::string out;
  s.toUTF8String(out);
  return out;
}

}  // namespace kelvane::platform
