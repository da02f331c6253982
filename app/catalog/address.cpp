#include "app/catalog/address.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cstring>

namespace kelvane {
namespace {

constexpr std::array<std::uint8_t, 12> kMappedPrefix = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};

IPAddress fromV4(const void* four) {
  IPAddress a;
  std::memcpy(a.bytes.data(), kMappedPrefix.data(), kMappedPrefix.size());
  std::memcpy(a.bytes.data() + 12, four, 4);
  a.v4 = true;
  return a;
}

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

std::optional<IPAddress> IPAddress::parse(std::string_view text) {
  if (text.empty() || text.size() > INET6_ADDRSTRLEN) return std::nullopt;
  const std::string copy(text);
  unsigned char buf[16];
  if (inet_pton(AF_INET, copy.c_str(), buf) == 1) return fromV4(buf);
  if (inet_pton(AF_INET6, copy.c_str(), buf) == 1) {
    IPAddress a;
    std::memcpy(a.bytes.data(), buf, 16);
    return a;
  }
  return std::nullopt;
}

std::optional<IPAddress> IPAddress::fromSockaddr(const sockaddr* address) {
  if (address == nullptr) return std::nullopt;
  if (address->sa_family == AF_INET) {
    sockaddr_in in{};
    std::memcpy(&in, address, sizeof in);
    return fromV4(&in.sin_addr);
  }
  if (address->sa_family == AF_INET6) {
    sockaddr_in6 in6{};
    std::memcpy(&in6, address, sizeof in6);
    IPAddress a;
    std::memcpy(a.bytes.data(), &in6.sin6_addr, 16);
    return a;
  }
  return std::nullopt;
}

std::optional<std::array<std::uint8_t, 4>> IPAddress::ipv4() const {
  if (std::memcmp(bytes.data(), kMappedPrefix.data(), kMappedPrefix.size()) != 0)
    return std::nullopt;
  return std::array<std::uint8_t, 4>{bytes[12], bytes[13], bytes[14], bytes[15]};
}

bool IPAddress::loopback() const {
  if (const auto four = ipv4()) return (*four)[0] == 127;
  static constexpr std::array<std::uint8_t, 16> kLoop = {0, 0, 0, 0, 0, 0, 0, 0,
                                                         0, 0, 0, 0, 0, 0, 0, 1};
  return bytes == kLoop;
}

std::string IPAddress::text() const {
  char out[INET6_ADDRSTRLEN] = {};
  if (const auto four = ipv4(); four && v4) {
    inet_ntop(AF_INET, four->data(), out, sizeof out);
  } else {
    inet_ntop(AF_INET6, bytes.data(), out, sizeof out);
  }
  return out;
}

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
