// A minimal blocking HTTP/1.1 client for the media benchmarks: one kept-alive connection
// to 127.0.0.1, bodies read into one reused buffer and discarded. The same client measures
// the product and its baseline. Not safe for concurrent use.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <string>
#include <vector>

namespace kelvane::bench {

class BenchClient {
 public:
  explicit BenchClient(int port) : port_(port), buffer_(1 << 20) {}
  ~BenchClient() { drop(); }

  // Sends a GET with `headers` (each ending in \r\n) and reads the reply; returns the body size.
  std::uint64_t get(const std::string& target, const std::string& headers, int* status = nullptr) {
    if (fd_ < 0) connectNow();
    const std::string req = "GET " + target + " HTTP/1.1\r\n" + headers + "\r\n";
    for (std::size_t sent = 0; sent < req.size();) {
      const ssize_t n = ::send(fd_, req.data() + sent, req.size() - sent, MSG_NOSIGNAL);
      if (n <= 0) throw std::runtime_error("send");
      sent += static_cast<std::size_t>(n);
    }
    // Header.
    std::string head = std::move(rest_);
    rest_.clear();
    std::size_t end;
    while ((end = head.find("\r\n\r\n")) == std::string::npos) {
      const ssize_t n = ::recv(fd_, buffer_.data(), buffer_.size(), 0);
      if (n <= 0) throw std::runtime_error("recv header");
      head.append(buffer_.data(), static_cast<std::size_t>(n));
    }
    if (status) *status = std::atoi(head.c_str() + 9);
    std::uint64_t length = 0;
    for (const char* name : {"Content-Length: ", "content-length: "}) {
      if (const auto at = head.find(name); at != std::string::npos && at < end) {
        length = std::strtoull(head.c_str() + at + std::strlen(name), nullptr, 10);
      }
    }
    std::uint64_t have = head.size() - end - 4;
    if (have > length) rest_ = head.substr(end + 4 + length);
    while (have < length) {
      const std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(buffer_.size(), length - have));
      const ssize_t n = ::recv(fd_, buffer_.data(), want, 0);
      if (n <= 0) throw std::runtime_error("recv body");
      have += static_cast<std::uint64_t>(n);
    }
    return length;
  }

  void drop() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
    rest_.clear();
  }

 private:
  void connectNow() {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<std::uint16_t>(port_));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) throw std::runtime_error("connect");
    const int on = 1;
    setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
  }

  int port_;
  int fd_ = -1;
  std::vector<char> buffer_;
  std::string rest_;
};

// A free TCP port on 127.0.0.1 (closed again; a race with other programs is unlikely).
inline int freePort() {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  ::close(fd);
  return ntohs(addr.sin_port);
}

}  // namespace kelvane::bench
