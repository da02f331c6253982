// IP addresses as the fetcher sees them, and the rule that decides which ones it may
// reach. Pure values and functions, safe for concurrent use.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

struct sockaddr;

namespace kelvane {

// An IPv4 or IPv6 address. IPv4 is kept in its IPv4-mapped IPv6 form, so one comparison
// covers both spellings of the same address.
struct IPAddress {
  std::array<std::uint8_t, 16> bytes{};
  bool v4 = false;  // written as IPv4 (dotted quad) rather than IPv6

  // "192.0.2.1" or "2001:db8::1" (no brackets, no zone); nothing for other text.
  [[nodiscard]] static std::optional<IPAddress> parse(std::string_view text);
  // From a socket address of family AF_INET or AF_INET6.
  [[nodiscard]] static std::optional<IPAddress> fromSockaddr(const sockaddr* address);
  // The four bytes of an IPv4 or IPv4-mapped IPv6 address.
  [[nodiscard]] std::optional<std::array<std::uint8_t, 4>> ipv4() const;
  [[nodiscard]] bool loopback() const;
  [[nodiscard]] std::string text() const;

  bool operator==(const IPAddress& other) const { return bytes == other.bytes; }
};

// True only for a global unicast address that is not private, loopback, link-local,
// multicast, unspecified or in the shared address space (IPv4-mapped forms included).
[[nodiscard]] bool publicIP(const IPAddress& address);

}  // namespace kelvane
