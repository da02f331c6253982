/*
 * Resolves host names and opens TCP connections with a time limit and a way to stop early.
 * resolveHost gives the addresses and connectTCP tries exactly one of them, so going on to the
 * next after a failure is up to the caller. Both report failures as results, and an open
 * descriptor belongs to a Socket, which closes it.
 */
#include <netdb.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <unistd.h>

#include <cerrno>

#include "platform/socket_address.h"

namespace kelvane::platform {
namespace {

using Clock = std::chrono::steady_clock;

std::unexpected<Error> dialError(const IPAddress& address, int port, int err) {
  return systemError("dial tcp " + address.bracketedText() + ":" + std::to_string(port), err);
}

}  // namespace

Result<std::vector<IPAddress>> resolveHost(const std::string& host) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  // Without a socket type, getaddrinfo may list the same address once for each type.
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* list = nullptr;
  if (const int rc = ::getaddrinfo(host.c_str(), nullptr, &hints, &list); rc != 0) {
    return internal("lookup " + host + ": " + ::gai_strerror(rc));
  }
  std::vector<IPAddress> out;
  for (const addrinfo* a = list; a != nullptr; a = a->ai_next) addAddress(out, a->ai_addr);
  ::freeaddrinfo(list);
  return out;
}

Socket::~Socket() {
  if (native_ != kNone) ::close(static_cast<int>(native_));
}

Result<Socket> connectTCP(const IPAddress& address, int port, const ConnectOptions& options) {
  const SocketAddress to = socketAddress(address, port);
  const int fd = ::socket(to.family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, IPPROTO_TCP);
  if (fd < 0) return dialError(address, port, errno);
  // Takes ownership at once, so each error return below closes the descriptor.
  Socket owned(fd);
  int err = 0;
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&to.storage),
                static_cast<socklen_t>(to.length)) != 0) {
    err = errno;
    if (err == EINPROGRESS) {
      // Assumed until poll reports an outcome, so running out of time and being stopped both end
      // as ETIMEDOUT.
      err = ETIMEDOUT;
      const auto until = Clock::now() + options.timeout;
      while (Clock::now() < until && !(options.stop && options.stop())) {
        pollfd p{fd, POLLOUT, 0};
        // Waits in slices of 100 ms so that stop is asked regularly. The limit can be overrun by
        // up to one slice: a timeout of 250 ms may end near 300.
        const int rc = ::poll(&p, 1, 100);
        // Writable only means the attempt is over. SO_ERROR tells how it went and overwrites err,
        // with 0 on success.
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
