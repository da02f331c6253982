#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "platform/platform.h"

namespace kelvane::platform {
namespace {

using Clock = std::chrono::steady_clock;

IPAddress fromV4(const void* four) {
  IPAddress a;
  a.bytes[10] = 0xff;
  a.bytes[11] = 0xff;
  std::memcpy(a.bytes.data() + 12, four, 4);
  a.v4 = true;
  return a;
}

std::unexpected<Error> dialError(const IPAddress& address, int port, int err) {
  return systemError("dial tcp " + address.bracketedText() + ":" + std::to_string(port), err);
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

std::string IPAddress::text() const {
  char out[INET6_ADDRSTRLEN] = {};
  if (const auto four = ipv4(); four && v4) {
    inet_ntop(AF_INET, four->data(), out, sizeof out);
  } else {
    inet_ntop(AF_INET6, bytes.data(), out, sizeof out);
  }
  return out;
}

Result<std::vector<IPAddress>> resolveHost(const std::string& host) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* list = nullptr;
  if (const int rc = getaddrinfo(host.c_str(), nullptr, &hints, &list); rc != 0) {
    return internal("lookup " + host + ": " + gai_strerror(rc));
  }
  std::vector<IPAddress> out;
  for (const addrinfo* a = list; a != nullptr; a = a->ai_next) {
    if (auto ip = IPAddress::fromSockaddr(a->ai_addr)) {
      if (std::find(out.begin(), out.end(), *ip) == out.end()) out.push_back(*ip);
    }
  }
  freeaddrinfo(list);
  return out;
}

Socket::~Socket() {
  if (native_ != kNone) ::close(static_cast<int>(native_));
}

Result<Socket> connectTCP(const IPAddress& address, int port, const ConnectOptions& options) {
  sockaddr_storage storage{};
  socklen_t length = 0;
  int family = AF_INET6;
  if (const auto four = address.ipv4(); four && address.v4) {
    auto* in = reinterpret_cast<sockaddr_in*>(&storage);
    in->sin_family = AF_INET;
    in->sin_port = htons(static_cast<std::uint16_t>(port));
    std::memcpy(&in->sin_addr, four->data(), 4);
    length = sizeof(sockaddr_in);
    family = AF_INET;
  } else {
    auto* in6 = reinterpret_cast<sockaddr_in6*>(&storage);
    in6->sin6_family = AF_INET6;
    in6->sin6_port = htons(static_cast<std::uint16_t>(port));
    std::memcpy(&in6->sin6_addr, address.bytes.data(), 16);
    length = sizeof(sockaddr_in6);
  }
  const int fd = ::socket(family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, IPPROTO_TCP);
  if (fd < 0) return dialError(address, port, errno);
  Socket owned(fd);
  int err = 0;
  if (::connect(fd, reinterpret_cast<sockaddr*>(&storage), length) != 0) {
    err = errno;
    if (err == EINPROGRESS) {
      err = ETIMEDOUT;
      const auto until = Clock::now() + options.timeout;
      while (Clock::now() < until && !(options.stop && options.stop())) {
        pollfd p{fd, POLLOUT, 0};
        const int rc = ::poll(&p, 1, 100);
        if (rc > 0) {
          socklen_t len = sizeof err;
          ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len);
          break;
        }
        if (rc < 0 && errno != EINTR) {
          err = errno;
          break;
        }
      }
    }
  }
  if (err != 0) return dialError(address, port, err);
  const int on = 1;
  if (options.keepAliveSeconds > 0) {
    ::setsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &on, sizeof on);
    ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPIDLE, &options.keepAliveSeconds,
                 sizeof options.keepAliveSeconds);
    ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPINTVL, &options.keepAliveSeconds,
                 sizeof options.keepAliveSeconds);
  }
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
  return owned;
}

}  // namespace kelvane::platform
