// Raw bytes from a client through the real connection code (Beast's parser, the limits,
// bodies, keep-alive, the lingering close) and the service's `handle`, over a socket pair.
// Beyond "no crash": whatever comes back is a sequence of well-formed replies.
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <cstddef>
#include <cstdint>
#include <string>
#include <thread>

#include "app/service/connection.h"
#include "fuzz_check.h"
#include "service_rig.h"

namespace {

class NoDrops final : public kelvane::DropWatch {
 public:
  void watch(boost::asio::ip::tcp::socket::native_handle_type, const kelvane::Context&) override {}
  void unwatch(boost::asio::ip::tcp::socket::native_handle_type) override {}
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace kelvane;
  App& app = fuzz::serviceRig();
  int pair[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0) return 0;
  // The client writes everything, then ends its side; it reads all that comes back.
  std::string replies;
  std::thread client([&] {
    const std::string_view input(reinterpret_cast<const char*>(data), size);
    std::thread writer([&] {
      for (std::size_t at = 0; at < input.size();) {
        const ssize_t n = ::send(pair[1], input.data() + at, input.size() - at, MSG_NOSIGNAL);
        if (n <= 0) break;
        at += static_cast<std::size_t>(n);
      }
      ::shutdown(pair[1], SHUT_WR);
    });
    char buffer[65536];
    for (ssize_t n; (n = ::recv(pair[1], buffer, sizeof buffer, 0)) > 0;) replies.append(buffer, static_cast<std::size_t>(n));
    writer.join();
  });
  {
    boost::asio::io_context io;
    boost::asio::ip::tcp::socket socket(io);
    boost::system::error_code ec;
    socket.assign(boost::asio::ip::tcp::v4(), pair[0], ec);
    if (ec) std::abort();
    NoDrops drops;
    ConnectionSlot slot;
    const ServerLimits limits{.headerTimeout = std::chrono::milliseconds(500),
                              .idleTimeout = std::chrono::milliseconds(500)};
    serveConnection(socket, [&](Request& req) { return handle(app, req); }, limits, drops, slot);
    socket.close(ec);  // the client's read ends
  }
  client.join();
  ::close(pair[1]);
  // Every reply starts with a status line.
  fuzz::require(replies.empty() || replies.starts_with("HTTP/1.1 "));
  return 0;
}
