// One accepted connection, served on the calling thread until the client leaves, a
// deadline passes or the server cuts it off. Private to the server's two .cpp files.
#pragma once

#include <atomic>
#include <boost/asio/ip/tcp.hpp>
#include <chrono>

#include "app/service/http.h"
#include "app/service/server.h"

namespace kelvane {

// Told when a request's handler starts and ends, so that a client that goes away while
// its request runs cancels the request's context.
class DropWatch {
 public:
  virtual ~DropWatch() = default;
  virtual void watch(boost::asio::ip::tcp::socket::native_handle_type handle, const Context& context) = 0;
  virtual void unwatch(boost::asio::ip::tcp::socket::native_handle_type handle) = 0;
};

// What the server knows of one open connection, kept up to date by the connection's
// thread and read by the accepting thread when it must make room.
struct ConnectionSlot {
  std::atomic<bool> busy{false};     // a request's header has arrived and its reply is not out
  std::atomic<bool> trusted{false};  // a request on it passed the gate
  std::atomic<std::chrono::steady_clock::rep> idleSince{std::chrono::steady_clock::now().time_since_epoch().count()};
};

void serveConnection(boost::asio::ip::tcp::socket& socket, const Handler& handler,
                     const ServerLimits& limits, DropWatch& drops, ConnectionSlot& slot);

// Waits until `socket` can be read or `timeout` passes (negative: forever). False on
// timeout; true when readable, closed or in error (the next read tells which).
bool waitReadable(boost::asio::ip::tcp::socket::native_handle_type handle,
                  std::chrono::milliseconds timeout);

}  // namespace kelvane
