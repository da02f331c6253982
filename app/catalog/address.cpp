#include "app/catalog/address.h"

namespace kelvane {
namespace {

bool publicV4(const std::array<std::uint8_t, 4>& b) {
  if (b[0] == 0) return false;                                 // "this network", 0.0.0.0
  if (b[0] == 10) return false;                                // private
  if (b[0] == 127) return false;                               // loopback
  if (b[0] == 169 && b[1] == 254) return false;                // link-local
  if (b[0] == 172 && (b[1] & 0xf0) == 16) return false;        // private
  if (b[0] == 192 && b[1] == 168) return false;                // private
  if (b[0] == 100 && b[1] >= 64 && b[1] <= 127) return false;  // shared address space
  if (b[0] >= 224 && b[0] <= 239) return false;                // multicast
  if (b[0] == 255 && b[1] == 255 && b[2] == 255 && b[3] == 255) return false;  // broadcast
  return true;
}

}  // namespace

bool publicIP(const IPAddress& address) {
  if (const auto four = address.ipv4()) return publicV4(*four);
  const auto& b = address.bytes;
  const auto v4At = [&](std::size_t at, std::uint8_t mask = 0) {
    return std::array<std::uint8_t, 4>{static_cast<std::uint8_t>(b[at] ^ mask),
                                       static_cast<std::uint8_t>(b[at + 1] ^ mask),
                                       static_cast<std::uint8_t>(b[at + 2] ^ mask),
                                       static_cast<std::uint8_t>(b[at + 3] ^ mask)};
  };
  const auto zeros = [&](std::size_t from, std::size_t to) {
    for (std::size_t i = from; i < to; ++i) {
      if (b[i] != 0) return false;
    }
    return true;
  };
  // Forms that carry an IPv4 address reach that address (through a translator or a
  // tunnel), so they are judged by it. "::" and "::1" fall in the IPv4-compatible form.
  if (zeros(0, 12)) return publicV4(v4At(12));  // IPv4-compatible ::/96
  if (b[0] == 0x00 && b[1] == 0x64 && b[2] == 0xff && b[3] == 0x9b) {
    if (zeros(4, 12)) return publicV4(v4At(12));  // NAT64 64:ff9b::/96
    if (b[4] == 0x00 && b[5] == 0x01) return false;  // 64:ff9b:1::/48, local-use NAT64
  }
  if (b[0] == 0x20 && b[1] == 0x02) return publicV4(v4At(2));  // 6to4 2002::/16
  if (b[0] == 0x20 && b[1] == 0x01 && b[2] == 0x00 && b[3] == 0x00) {
    // Teredo 2001::/32: the server's IPv4, then the client's, inverted, in the last 32 bits.
    return publicV4(v4At(4)) && publicV4(v4At(12, 0xff));
  }
  if (b[0] == 0xff) return false;                           // multicast (link-local included)
  if (b[0] == 0xfe && (b[1] & 0xc0) == 0x80) return false;  // link-local unicast
  if (b[0] == 0xfe && (b[1] & 0xc0) == 0xc0) return false;  // site-local (deprecated)
  if ((b[0] & 0xfe) == 0xfc) return false;                  // unique local (private)
  return true;
}

}  // namespace kelvane
