// The parts of the network interface that both systems share: address values, their
// text (inet_pton and inet_ntop exist in both socket libraries) and socket forms.
#include <algorithm>
#include <cstring>

#include "platform/socket_address.h"

namespace kelvane::platform {
namespace {

constexpr std::array<std::uint8_t, 12> kMappedPrefix = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};

// Expects four readable bytes in network order, which is how both inet_pton and sin_addr store
// them, so no swap is needed.
IPAddress fromV4(const void* four) {
  IPAddress a;
  std::memcpy(a.bytes.data(), kMappedPrefix.data(), kMappedPrefix.size());
  std::memcpy(a.bytes.data() + 12, four, 4);
  a.v4 = true;
  return a;
}

}  // namespace

std::optional<IPAddress> IPAddress::parse(std::string_view text) {
  if (text.empty() || text.size() > INET6_ADDRSTRLEN) return std::nullopt;
  // inet_pton needs a terminated string, which a string_view does not promise.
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

// The family decides how many bytes are read, so the caller's buffer must hold the whole structure
// for it. Port and scope id are dropped.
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

// Decides by the prefix bytes, not by v4, so an address written in mapped IPv6 form also yields
// its four bytes.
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
  // Both conditions matter: v4 keeps a mapped address in the IPv6 spelling it came in.
  if (const auto four = ipv4(); four && v4) {
    inet_ntop(AF_INET, four->data(), out, sizeof out);
  } else {
    inet_ntop(AF_INET6, bytes.data(), out, sizeof out);
  }
  return out;
}

std::string IPAddress::bracketedText() const { return v4 ? text() : "[" + text() + "]"; }

// Chooses the family as text() does, so a mapped address written as IPv6 gets an IPv6 socket form.
// The port must lie in 0 to 65535, as the cast keeps the low 16 bits.
SocketAddress socketAddress(const IPAddress& address, int port) {
  SocketAddress out;
  if (const auto four = address.ipv4(); four && address.v4) {
    auto* in = reinterpret_cast<sockaddr_in*>(&out.storage);
    in->sin_family = AF_INET;
    in->sin_port = htons(static_cast<std::uint16_t>(port));
    std::memcpy(&in->sin_addr, four->data(), 4);
    out.length = sizeof(sockaddr_in);
    out.family = AF_INET;
  } else {
    auto* in6 = reinterpret_cast<sockaddr_in6*>(&out.storage);
    in6->sin6_family = AF_INET6;
    in6->sin6_port = htons(static_cast<std::uint16_t>(port));
    std::memcpy(&in6->sin6_addr, address.bytes.data(), 16);
    out.length = sizeof(sockaddr_in6);
  }
  return out;
}

void addAddress(std::vector<IPAddress>& out, const sockaddr* found) {
  if (auto ip = IPAddress::fromSockaddr(found)) {
    // Equality ignores v4, so the plain and mapped spellings of one address count as duplicates;
    // the first found stays, in its place.
    if (std::find(out.begin(), out.end(), *ip) == out.end()) out.push_back(*ip);
  }
}

Socket& Socket::operator=(Socket&& other) noexcept {
  // Without this test, a self-move would take the handle back and then close it through the
  // temporary.
  if (this != &other) {
    // Takes over the old handle and closes it on leaving the block, after native_ already holds
    // the new one.
    const Socket closing(native_);
    native_ = other.release();
  }
  return *this;
}

}  // namespace kelvane::platform
