/*
 * Lower-cases UTF-8 text by way of UTF-16, with the invariant locale so the user's language does
 * not change the result. Text that cannot be converted or mapped comes back unchanged.
 */
#include "platform/platform.h"
#include "platform/windows/win32.h"

namespace kelvane::platform {

std::string lowerCase(std::string_view text) {
  auto wide = win::widen(text);
  if (!wide || wide->empty()) return wide ? std::string() : std::string(text);
  // The mapping rejects a zero length, so empty text has already returned.
  const int length = static_cast<int>(wide->size());
  const int needed = ::LCMapStringEx(LOCALE_NAME_INVARIANT, LCMAP_LOWERCASE, wide->data(), length, nullptr, 0,
                                     nullptr, nullptr, 0);
  if (needed <= 0) return std::string(text);
  std::wstring lower(static_cast<std::size_t>(needed), L'\0');
  if (::LCMapStringEx(LOCALE_NAME_INVARIANT, LCMAP_LOWERCASE, wide->data(), length, lower.data(), needed, nullptr,
                      nullptr, 0) != needed) {
    return std::string(text);
  }
  return win::narrow(lower);
}

}  // namespace kelvane::platform
