#include "app/base/url.h"

#include <idn2.h>

#include <algorithm>
#include <cstdlib>
#include <memory>
#include <optional>

#include "app/base/text.h"

namespace kelvane {
namespace {

constexpr std::string_view kScheme = "https://";

bool asciiOnly(std::string_view text) {
  for (const char c : text) {
    if (static_cast<unsigned char>(c) >= 0x80) return false;
  }
  return true;
}

// Bytes no address may carry anywhere: control characters and DEL. A space is allowed
// after the authority only, where it is sent percent-encoded.
bool controlByte(char c) {
  const auto u = static_cast<unsigned char>(c);
  return u < 0x20 || u == 0x7f;
}

// Characters a host name may not hold (the URL parser's own list), besides controls.
bool badHostByte(char c) {
  return controlByte(c) || std::string_view(" /:#?!@{}[]\\$'\"^`*<>=;,+&()").find(c) !=
                               std::string_view::npos;
}

bool hexDigit(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

// IPv6 text as inet_pton reads it.
bool ipv6Text(std::string_view text) {
  // Groups of 1-4 hexadecimal digits; at most one "::"; an IPv4 tail counts as two groups.
  if (text.empty()) return false;
  int groups = 0;
  bool gap = false;
  std::size_t i = 0;
  if (text.starts_with("::")) {
    gap = true;
    i = 2;
    if (i == text.size()) return true;
  } else if (text.front() == ':') {
    return false;
  }
  while (i < text.size()) {
    std::size_t j = i;
    while (j < text.size() && j - i < 5 && hexDigit(text[j])) ++j;
    if (j < text.size() && text[j] == '.') {  // the IPv4 tail ends the text
      int parts = 0;
      std::size_t k = i;
      while (true) {
        int value = 0;
        std::size_t digits = 0;
        while (k < text.size() && text[k] >= '0' && text[k] <= '9' && digits < 4) {
          value = value * 10 + (text[k] - '0');
          ++k;
          ++digits;
        }
        // No leading zeros, as inet_pton reads the tail.
        if (digits == 0 || digits > 3 || value > 255) return false;
        if (digits > 1 && text[k - digits] == '0') return false;
        ++parts;
        if (k == text.size()) break;
        if (text[k] != '.' || parts == 4) return false;
        ++k;
      }
      if (parts != 4) return false;
      groups += 2;
      break;
    }
    if (j == i || j - i > 4) return false;
    ++groups;
    if (j == text.size()) break;
    if (text[j] != ':') return false;
    if (j + 1 < text.size() && text[j + 1] == ':') {
      if (gap) return false;
      gap = true;
      i = j + 2;
      if (i == text.size()) break;
    } else {
      i = j + 1;
      if (i == text.size()) return false;  // a trailing single colon
    }
  }
  return gap ? groups <= 7 : groups == 8;
}

// "[v6]" as the URL parser takes it: hexadecimal groups and colons, an optional dotted
// IPv4 tail, an optional zone ("%25" then letters, digits and "-._~").
bool bracketedIPv6(std::string_view host) {
  if (host.size() < 4 || host.front() != '[' || host.back() != ']') return false;
  std::string_view inside = host.substr(1, host.size() - 2);
  // A zone identifier ("%25eth0", or as the URL parser also takes it, "%eth0") is any
  // non-empty text; such an address never passes the address rule anyway.
  if (const auto zone = inside.find('%'); zone != std::string_view::npos) {
    if (zone + 1 == inside.size()) return false;
    inside = inside.substr(0, zone);
  }
  return ipv6Text(inside);
}

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  return (c | 0x20) - 'a' + 10;
}

// The host as it is looked up: percent escapes decoded (a "%" that starts none stays), then
// an international name in its ASCII form: IDNA2008 with the browsers' UTS #46 mapping
// (which also lower-cases). Nothing when it cannot be converted.
std::optional<std::string> asciiHost(std::string_view host) {
  if (asciiOnly(host) && host.find('%') == std::string_view::npos) return std::string(host);
  std::string input;
  for (std::size_t i = 0; i < host.size(); ++i) {
    if (host[i] == '%' && i + 2 < host.size() && hexDigit(host[i + 1]) && hexDigit(host[i + 2])) {
      input += static_cast<char>(hexValue(host[i + 1]) * 16 + hexValue(host[i + 2]));
      i += 2;
    } else {
      input += host[i];
    }
  }
  if (asciiOnly(input)) return input;
  char* out = nullptr;
  int rc = idn2_lookup_u8(reinterpret_cast<const uint8_t*>(input.c_str()),
                          reinterpret_cast<uint8_t**>(&out), IDN2_NFC_INPUT | IDN2_NONTRANSITIONAL);
  if (rc == IDN2_DISALLOWED) {  // as browsers do, fall back to the transitional mapping
    rc = idn2_lookup_u8(reinterpret_cast<const uint8_t*>(input.c_str()),
                        reinterpret_cast<uint8_t**>(&out), IDN2_NFC_INPUT | IDN2_TRANSITIONAL);
  }
  const std::unique_ptr<char, decltype(&idn2_free)> owned(out, idn2_free);
  if (rc != IDN2_OK || out == nullptr) return std::nullopt;
  return std::string(out);
}

// Where the authority of an address starting with "https://" (any case) ends.
std::size_t authorityEnd(std::string_view text) {
  const std::size_t end = text.find_first_of("/?", kScheme.size());
  return end == std::string_view::npos ? text.size() : end;
}

bool validPort(std::string_view port) {
  // Empty means the default; otherwise digits of a value up to 65535, and it must be 443.
  if (port.empty()) return true;
  unsigned long value = 0;
  for (const char c : port) {
    if (c < '0' || c > '9') return false;
    value = value * 10 + static_cast<unsigned long>(c - '0');
    if (value > 65535) return false;
  }
  return value == 443;
}

// The host and port of the authority, judged on the host's ASCII form.
bool validAuthority(std::string_view authority) {
  if (authority.empty() || authority.find('@') != std::string_view::npos) return false;
  std::string_view host = authority;
  std::string_view port;
  if (authority.front() == '[') {
    const std::size_t close = authority.find(']');
    if (close == std::string_view::npos) return false;
    host = authority.substr(0, close + 1);
    const std::string_view rest = authority.substr(close + 1);
    if (!rest.empty() && rest.front() != ':') return false;
    if (!rest.empty()) port = rest.substr(1);
    if (!bracketedIPv6(host)) return false;
  } else {
    if (const std::size_t colon = authority.rfind(':'); colon != std::string_view::npos) {
      host = authority.substr(0, colon);
      port = authority.substr(colon + 1);
    }
    const auto goodName = [](std::string_view name) {
      return !name.empty() && std::none_of(name.begin(), name.end(), badHostByte);
    };
    // The usual plain name is judged as it stands, without a copy.
    if (asciiOnly(host) && host.find('%') == std::string_view::npos) {
      if (!goodName(host)) return false;
    } else {
      const auto ascii = asciiHost(host);
      if (!ascii || !goodName(*ascii)) return false;
    }
  }
  return validPort(port);
}

}  // namespace

bool isHTTPS(std::string_view text) {
  if (text.size() < kScheme.size() || text != trimSpace(text)) return false;
  if (lowerASCII(text.substr(0, kScheme.size())) != kScheme) return false;
  // A fragment marker fails even when what follows it is empty.
  if (text.find('#') != std::string_view::npos) return false;
  const std::size_t end = authorityEnd(text);
  for (std::size_t i = kScheme.size(); i < text.size(); ++i) {
    if (controlByte(text[i]) || (text[i] == ' ' && i < end)) return false;
  }
  return validAuthority(text.substr(kScheme.size(), end - kScheme.size()));
}

std::string safeHTTPS(std::string_view text) {
  const std::string_view trimmed = trimSpace(text);
  return isHTTPS(trimmed) ? std::string(trimmed) : std::string();
}

std::string requestAddress(std::string_view text) {
  // A relative reference (a redirect's target) has no host; only its spaces change.
  const bool absolute =
      text.size() >= kScheme.size() && lowerASCII(text.substr(0, kScheme.size())) == kScheme;
  const std::size_t end = absolute ? authorityEnd(text) : 0;
  const std::string_view authority =
      absolute ? text.substr(kScheme.size(), end - kScheme.size()) : std::string_view();
  std::string out;
  out.reserve(text.size() + 16);
  if (!authority.empty() && authority.front() != '[' &&
      authority.find('@') == std::string_view::npos &&
      (!asciiOnly(authority) || authority.find('%') != std::string_view::npos)) {
    const std::size_t colon = authority.rfind(':');
    const auto host = asciiHost(authority.substr(0, colon));
    if (!host) return {};
    out.append(text.substr(0, kScheme.size()));
    out.append(*host);
    if (colon != std::string_view::npos) out.append(authority.substr(colon));
  } else {
    out.append(text.substr(0, end));
  }
  for (const char c : text.substr(end)) {
    if (c == ' ') {
      out += "%20";
    } else {
      out += c;
    }
  }
  return out;
}

}  // namespace kelvane
