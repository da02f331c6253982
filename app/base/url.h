// The acceptance rule for outside addresses. Pure functions, safe for concurrent use.
#pragma once

#include <string>
#include <string_view>

namespace kelvane {

// True when `text` is an absolute https URL with a host, no user information, no
// fragment and no port other than 443. Surrounding blanks make it fail.
[[nodiscard]] bool isHTTPS(std::string_view text);
// `text` trimmed, when that passes isHTTPS; otherwise the empty string.
[[nodiscard]] std::string safeHTTPS(std::string_view text);

}  // namespace kelvane
