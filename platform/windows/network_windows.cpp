// clang-format off
#include <winsock2.h>
#include <ws2tcpip.h>
#include <mstcpip.h>
// clang-format on

#include <algorithm>
#include <cstring>
#include <mutex>

#include "platform/platform.h"
#include "platform/windows/win32.h"

namespace kelvane::platform {
namespace {

using Clock = std::chrono::steady_clock;

// Winsock must be started before its first use; it stays started until the process ends,
// since sockets handed on to their next owner outlive any caller here.
int startWinsock() {
  static std::once_flag once;
  static int result = 0;
  std::call_once(once, [] {
    WSADATA data{};
    result = ::WSAStartup(MAKEWORD(2, 2), &data);
  });
  return result;
}

IPAddress fromV4(const void* four) {
  IPAddress a;
  a.bytes[10] = 0xff;
  a.bytes[11] = 0xff;
  std::memcpy(a.bytes.data() + 12, four, 4);
  a.v4 = true;
  return a;
}

std::unexpected<Error> dialError(const IPAddress& address, int port, int code) {
  return win::windowsError("dial tcp " + address.bracketedText() + ":" + std::to_string(port),
                           static_cast<DWORD>(code));
}

}  // namespace

std::optional<IPAddress> IPAddress::parse(std::string_view text) {
  if (text.empty() || text.size() > INET6_ADDRSTRLEN) return std::nullopt;
  const std::string copy(text);
  unsigned char buf[16];
  if (::inet_pton(AF_INET, copy.c_str(), buf) == 1) return fromV4(buf);
  if (::inet_pton(AF_INET6, copy.c_str(), buf) == 1) {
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
    ::inet_ntop(AF_INET, four->data(), out, sizeof out);
  } else {
    ::inet_ntop(AF_INET6, bytes.data(), out, sizeof out);
  }
  return out;
}

Result<std::vector<IPAddress>> resolveHost(const std::string& host) {
  const std::string what = "lookup " + host;
  if (const int rc = startWinsock(); rc != 0) return win::windowsError(what, rc);
  auto name = win::widen(host);
  if (!name) return internal(what + ": " + name.error().message);
  ADDRINFOW hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  ADDRINFOW* list = nullptr;
  if (const int rc = ::GetAddrInfoW(name->c_str(), nullptr, &hints, &list); rc != 0) {
    return win::windowsError(what, static_cast<DWORD>(rc));
  }
  std::vector<IPAddress> out;
  for (const ADDRINFOW* a = list; a != nullptr; a = a->ai_next) {
    if (auto ip = IPAddress::fromSockaddr(a->ai_addr)) {
      if (std::find(out.begin(), out.end(), *ip) == out.end()) out.push_back(*ip);
    }
  }
  ::FreeAddrInfoW(list);
  return out;
}

Socket::~Socket() {
  if (native_ != kNone) ::closesocket(static_cast<SOCKET>(native_));
}

Result<Socket> connectTCP(const IPAddress& address, int port, const ConnectOptions& options) {
  if (const int rc = startWinsock(); rc != 0) return dialError(address, port, rc);
  sockaddr_storage storage{};
  int length = 0;
  int family = AF_INET6;
  if (const auto four = address.ipv4(); four && address.v4) {
    auto* in = reinterpret_cast<sockaddr_in*>(&storage);
    in->sin_family = AF_INET;
    in->sin_port = ::htons(static_cast<u_short>(port));
    std::memcpy(&in->sin_addr, four->data(), 4);
    length = sizeof(sockaddr_in);
    family = AF_INET;
  } else {
    auto* in6 = reinterpret_cast<sockaddr_in6*>(&storage);
    in6->sin6_family = AF_INET6;
    in6->sin6_port = ::htons(static_cast<u_short>(port));
    std::memcpy(&in6->sin6_addr, address.bytes.data(), 16);
    length = sizeof(sockaddr_in6);
  }
  const SOCKET s = ::WSASocketW(family, SOCK_STREAM, IPPROTO_TCP, nullptr, 0,
                                WSA_FLAG_OVERLAPPED | WSA_FLAG_NO_HANDLE_INHERIT);
  if (s == INVALID_SOCKET) return dialError(address, port, ::WSAGetLastError());
  Socket owned(static_cast<Socket::Native>(s));
  u_long nonBlocking = 1;
  if (::ioctlsocket(s, FIONBIO, &nonBlocking) != 0) {
    return dialError(address, port, ::WSAGetLastError());
  }
  int err = 0;
  if (::connect(s, reinterpret_cast<const sockaddr*>(&storage), length) != 0) {
    err = ::WSAGetLastError();
    if (err == WSAEWOULDBLOCK) {
      err = WSAETIMEDOUT;
      const auto until = Clock::now() + options.timeout;
      while (Clock::now() < until && !(options.stop && options.stop())) {
        // A refused connection shows in the exception set, a made one in the write set.
        fd_set writable;
        fd_set failed;
        FD_ZERO(&writable);
        FD_ZERO(&failed);
        FD_SET(s, &writable);
        FD_SET(s, &failed);
        timeval wait{0, 100'000};
        const int rc = ::select(0, nullptr, &writable, &failed, &wait);
        if (rc > 0) {
          int soError = 0;
          int len = sizeof soError;
          ::getsockopt(s, SOL_SOCKET, SO_ERROR, reinterpret_cast<char*>(&soError), &len);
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
    const auto millis = static_cast<u_long>(options.keepAliveSeconds) * 1000u;
    tcp_keepalive keepAlive{1, millis, millis};
    DWORD returned = 0;
    ::WSAIoctl(s, SIO_KEEPALIVE_VALS, &keepAlive, sizeof keepAlive, nullptr, 0, &returned,
               nullptr, nullptr);
  }
  const BOOL on = TRUE;
  ::setsockopt(s, IPPROTO_TCP, TCP_NODELAY, reinterpret_cast<const char*>(&on), sizeof on);
  return owned;
}

}  // namespace kelvane::platform
