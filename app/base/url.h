// The acceptance rule for outside addresses. Pure functions, safe for concurrent use.
#pragma once

#include <string>
#include <string_view>

namespace kelvane {

// True when `text` is an absolute https URL with a host, no user information, no
// fragment and no port other than 443. Surrounding blanks make it fail; spaces after the
// host are taken as their percent-encoded form, an international host as its ASCII form.
// A direct check (no URL parser): it runs for every address of every feed.
[[nodiscard]] bool isHTTPS(std::string_view text);
// `text` trimmed, when that passes isHTTPS; otherwise the empty string.
[[nodiscard]] std::string safeHTTPS(std::string_view text);

// An address as it is requested, resolved and sent, the way browsers read what feeds
// write: an international host name in its ASCII form (IDNA2008 through libidn2), spaces
// after the host as "%20". Empty when the host cannot be converted. isHTTPS judges this
// form, so an address it accepts is requested in this form.
[[nodiscard]] std::string requestAddress(std::string_view text);

}  // namespace kelvane
