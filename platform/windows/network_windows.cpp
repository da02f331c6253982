// Winsock's headers come first: mstcpip.h builds on them.
#include "platform/socket_address.h"

#include <mstcpip.h>

#include <mutex>

#include "platform/windows/win32.h"

namespace kelvane::platform {
namespace {

using Clock = std::chrono::steady_clock;

// Winsock must be started before its first use; it stays started until the process ends,
// since sockets handed on to their next owner outlive any caller here.
int startWinsock() {
  // The flag and the result are shared by the whole process. A failed start is remembered too, so
  // later callers get the same code without another try.
  static std::once_flag once;
  static int result = 0;
  std::call_once(once, [] {
    WSADATA data{};
    result = ::WSAStartup(MAKEWORD(2, 2), &data);
  });
  return result;
}

std::unexpected<Error> dialError(const IPAddress& address, int port, int code) {
  return win::windowsError("dial tcp " + address.bracketedText() + ":" + std::to_string(port),
                           static_cast<DWORD>(code));
}

}  // namespace

Result<std::vector<IPAddress>> resolveHost(const std::string& host) {
  const std::string what = "lookup " + host;
  if (const int rc = startWinsock(); rc != 0) return win::windowsError(what, rc);
  auto name = win::widen(host);
  if (!name) return internal(what + ": " + name.error().message);
  ADDRINFOW hints{};
  // Both IPv4 and IPv6 are asked for. Naming the stream type keeps the resolver from listing an
  // address once per socket type.
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  ADDRINFOW* list = nullptr;
  if (const int rc = ::GetAddrInfoW(name->c_str(), nullptr, &hints, &list); rc != 0) {
    return win::windowsError(what, static_cast<DWORD>(rc));
  }
  std::vector<IPAddress> out;
  for (const ADDRINFOW* a = list; a != nullptr; a = a->ai_next) addAddress(out, a->ai_addr);
  ::FreeAddrInfoW(list);
  return out;
}

Socket::~Socket() {
  if (native_ != kNone) ::closesocket(static_cast<SOCKET>(native_));
}

Result<Socket> connectTCP(const IPAddress& address, int port, const ConnectOptions& options) {
  if (const int rc = startWinsock(); rc != 0) return dialError(address, port, rc);
  const SocketAddress to = socketAddress(address, port);
  const SOCKET s = ::WSASocketW(to.family, SOCK_STREAM, IPPROTO_TCP, nullptr, 0,
                                WSA_FLAG_OVERLAPPED | WSA_FLAG_NO_HANDLE_INHERIT);
  if (s == INVALID_SOCKET) return dialError(address, port, ::WSAGetLastError());
  // Ownership is taken at once, so each error return below closes the socket.
  Socket owned(static_cast<Socket::Native>(s));
  u_long nonBlocking = 1;
  if (::ioctlsocket(s, FIONBIO, &nonBlocking) != 0) {
    return dialError(address, port, ::WSAGetLastError());
  }
  int err = 0;
  if (::connect(s, reinterpret_cast<const sockaddr*>(&to.storage), to.length) != 0) {
    err = ::WSAGetLastError();
    if (err == WSAEWOULDBLOCK) {
      // Preset for a loop that ends without an answer: running out of time and a stop request both
      // report a timeout.
      err = WSAETIMEDOUT;
      const auto until = Clock::now() + options.timeout;
      while (Clock::now() < until && !(options.stop && options.stop())) {
        // A refused connection shows in the exception set, a made one in the write set.
        fd_set writable;
        fd_set failed;
        // select overwrites both sets with what it found, so they are filled again on each round.
        FD_ZERO(&writable);
        FD_ZERO(&failed);
        FD_SET(s, &writable);
        FD_SET(s, &failed);
        // Waits in slices of 100 ms so that a stop request is noticed soon. With a timeout of 250
        // ms the third slice starts at about 200 ms and may run to 300 ms.
        timeval wait{0, 100'000};
        const int rc = ::select(0, nullptr, &writable, &failed, &wait);
        if (rc > 0) {
          int soError = 0;
          int len = sizeof soError;
          ::getsockopt(s, SOL_SOCKET, SO_ERROR, reinterpret_cast<char*>(&soError), &len);
          // Zero here means the connection was made, unless the exception set says otherwise; the
          // next line then supplies an error, so a failed attempt is not taken for success.
          err = soError;
          if (err == 0 && FD_ISSET(s, &failed)) err = WSAECONNREFUSED;
          break;
        }
        if (rc == SOCKET_ERROR) {
          err = ::WSAGetLastError();
          break;
        }
      }
    }
  }
  if (err != 0) return dialError(address, port, err);
  if (options.keepAliveSeconds > 0) {
    // The system wants milliseconds, used both for the idle time before the first probe and for
    // the gap between probes: 30 seconds becomes 30000 for each.
    const auto millis = static_cast<u_long>(options.keepAliveSeconds) * 1000u;
    tcp_keepalive keepAlive{1, millis, millis};
    DWORD returned = 0;
    ::WSAIoctl(s, SIO_KEEPALIVE_VALS, &keepAlive, sizeof keepAlive, nullptr, 0, &returned, nullptr,
               nullptr);
  }
  // Small writes go out at once instead of waiting to be merged. This and the keep-alive are best
  // effort: their results are ignored. The socket is handed over still non-blocking.
  const BOOL on = TRUE;
  ::setsockopt(s, IPPROTO_TCP, TCP_NODELAY, reinterpret_cast<const char*>(&on), sizeof on);
  return owned;
}

}  // namespace kelvane::platform
