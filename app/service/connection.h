// One accepted connection, served on the calling thread until the client leaves, a
// deadline passes or the server cuts it off. Private to the server's two .cpp files.
#pragma once

#include <boost/asio/ip/tcp.hpp>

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

void serveConnection(boost::asio::ip::tcp::socket& socket, const Handler& handler,
                     const ServerLimits& limits, DropWatch& drops);

// Waits until `socket` can be read or `timeout` passes (negative: forever). False on
// timeout; true when readable, closed or in error (the next read tells which).
bool waitReadable(boost::asio::ip::tcp::socket::native_handle_type handle,
                  std::chrono::milliseconds timeout);

}  // namespace kelvane
