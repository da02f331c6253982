// The HTTP server: a listener on the loopback interface and one thread per connection,
// capped. The limits and deadlines of a connection live in connection.cpp. `serve` runs
// on the caller's thread until `close`; `close` is safe from any thread, at any time.
// The server holds the handler by reference to what it captures: keep that alive until
// `serve` has returned.
#pragma once

#include <chrono>
#include <cstddef>
#include <memory>
#include <string>

#include "app/base/error.h"
#include "app/service/http.h"

namespace kelvane {

struct ServerLimits {
  std::chrono::milliseconds headerTimeout{10'000};  // a request's header must arrive in this time
  std::chrono::milliseconds idleTimeout{120'000};   // a kept-alive connection may wait this long
  std::size_t maxHeaderBytes = 32'768;
  // Past this, a new connection takes the place of the longest-idle one that no request
  // has passed the gate on; when all belong to the pages, the new one is closed at once.
  std::size_t maxConnections = 256;
};

class Server {
 public:
  // Opens a listener on "127.0.0.1" with a port chosen by the system.
  [[nodiscard]] static Result<std::unique_ptr<Server>> listenLoopback(ServerLimits limits = {});
  ~Server();  // closes the listener
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // "127.0.0.1:port", the address the listener actually has.
  [[nodiscard]] const std::string& host() const;
  // Accepts and serves connections until `close`; then cancels the requests in progress,
  // cuts off open connections and returns once their threads have ended. A server ended by `close` returns no error.
  [[nodiscard]] Status serve(Handler handler);
  void close();

  struct Impl;

 private:
  explicit Server(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace kelvane
