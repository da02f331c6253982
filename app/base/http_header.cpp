/*
 * Finds a header by name, folding only ASCII letters so the locale plays no part. The first match
 * wins, and an absent header looks the same as an empty one.
 */
#include "app/base/http_header.h"

#include <algorithm>

namespace kelvane {

bool equalsIgnoreCase(std::string_view a, std::string_view b) {
  return std::ranges::equal(a, b, [](char x, char y) {
    auto lower = [](char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c + 32) : c; };
    return lower(x) == lower(y);
  });
}

std::string_view headerValue(const Headers& headers, std::string_view name) {
  for (const Header& h : headers) {
    if (equalsIgnoreCase(h.name, name)) return h.value;
  }
  return {};
}

}  // namespace kelvane
