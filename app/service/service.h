// The local service wired as the application runs it: a loopback listener, the App over
// the given store and fetcher, and the server with the service's limits. The start-up code,
// the test harness and the tests build it through `openService`, so all run the same
// wiring. `serve` runs on the caller's thread; `close` is safe from any thread.
#pragma once

#include <memory>
#include <string>

#include "app/service/app.h"
#include "app/service/server.h"

namespace kelvane {

class Service {
 public:
  Service(std::unique_ptr<Server> server, std::unique_ptr<App> app)
      : server_(std::move(server)), app_(std::move(app)) {}
  ~Service() { close(); }

  [[nodiscard]] App& app() { return *app_; }
  [[nodiscard]] const std::string& host() const { return server_->host(); }
  // "http://" + host + "/?t=" + token: the page address that trades the token for a session.
  [[nodiscard]] std::string entryAddress() const { return "http://" + host() + "/?t=" + app_->token; }
  // Serves until closed (by `close` or the App's shutdown action, which starts as `close`).
  [[nodiscard]] Status serve();
  void close() { server_->close(); }

 private:
  // Destroyed in reverse: the App first (it waits for a pending exit request, which closes
  // the server), then the server and its listener. `serve` must have returned by then.
  std::unique_ptr<Server> server_;
  std::unique_ptr<App> app_;
};

struct ServiceOptions {
  ServerLimits limits;
  PageSet pages = productPages();
  PairOptions pairing;  // the account backend's seams, for tests and the harness
};

[[nodiscard]] Result<std::unique_ptr<Service>> openService(Store& store, Fetcher* fetch,
                                                           ServiceOptions options = {});

}  // namespace kelvane
