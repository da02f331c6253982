// Socket addresses for the network functions of both systems: the system's socket headers
// (Winsock or POSIX) and the conversion of an `IPAddress` and port into the form
// connect() takes. Internal to platform/. Pure values, safe for concurrent use.
#pragma once

#ifdef _WIN32
// clang-format off
#include <winsock2.h>
#include <ws2tcpip.h>
// clang-format on
#else
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#endif

#include <vector>

#include "platform/platform.h"

namespace kelvane::platform {

struct SocketAddress {
  sockaddr_storage storage{};
  int length = 0;  // of the sockaddr_in or sockaddr_in6 inside `storage`
  int family = AF_INET6;
};

// An IPv4 address (written as IPv4) as AF_INET, anything else as AF_INET6.
[[nodiscard]] SocketAddress socketAddress(const IPAddress& address, int port);

// Appends the address in `found` to `out` unless it is there already or of another family.
void addAddress(std::vector<IPAddress>& out, const sockaddr* found);

}  // namespace kelvane::platform
