// The parts of the network interface that are plain C++, shared by both systems.
#include <cstring>

#include "platform/platform.h"

namespace kelvane::platform {
namespace {

constexpr std::array<std::uint8_t, 12> kMappedPrefix = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};

}  // namespace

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

std::string IPAddress::bracketedText() const { return v4 ? text() : "[" + text() + "]"; }

Socket& Socket::operator=(Socket&& other) noexcept {
  if (this != &other) {
    const Socket closing(native_);
    native_ = other.release();
  }
  return *this;
}

}  // namespace kelvane::platform
