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
  bool allZero = true;
  for (int i = 0; i < 15; ++i) allZero = allZero && b[i] == 0;
  if (allZero && (b[15] == 0 || b[15] == 1)) return false;  // unspecified, loopback
  if (b[0] == 0xff) return false;                           // multicast (link-local included)
  if (b[0] == 0xfe && (b[1] & 0xc0) == 0x80) return false;  // link-local unicast
  if ((b[0] & 0xfe) == 0xfc) return false;                  // unique local (private)
  return true;
}

}  // namespace kelvane
