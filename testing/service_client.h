// Test utilities for the local service: `TestService` runs the real service on 127.0.0.1
// over a fresh temporary data folder, and `HttpClient` speaks HTTP/1.1 to it on one
// kept-alive connection, with the Host, Origin and session cookie a page would send.
// Each object is used by one thread at a time; the service itself serves many.
#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "app/base/clock.h"
#include "app/base/error.h"
#include "app/account/pair.h"
#include "app/service/http.h"
#include "app/service/pages.h"
#include "app/service/server.h"

namespace kelvane {

class App;
class Service;
class Store;

struct HttpReply {
  int status = 0;
  std::vector<Header> headers;
  std::string body;
  bool closed = false;  // the server ended the connection after this reply

  [[nodiscard]] std::string_view header(std::string_view name) const;
  [[nodiscard]] bool has(std::string_view name) const;
};

class HttpClient {
 public:
  explicit HttpClient(std::string host);  // "127.0.0.1:port"
  ~HttpClient();
  HttpClient(const HttpClient&) = delete;
  HttpClient& operator=(const HttpClient&) = delete;

  // One request exactly as given (no header is added but Content-Length for a body);
  // connects first when no connection is open.
  [[nodiscard]] Result<HttpReply> send(std::string_view method, std::string_view target,
                                       const std::vector<Header>& headers, std::string_view body = {});
  // Raw bytes on the connection (connecting first), and a raw read of whatever comes back
  // until the server closes or `timeout` passes.
  [[nodiscard]] Status sendRaw(std::string_view bytes);
  [[nodiscard]] std::string readUntilClosed(std::chrono::milliseconds timeout);
  // True when the server has closed the connection (waits up to `timeout` to tell).
  [[nodiscard]] bool closedByServer(std::chrono::milliseconds timeout);
  void disconnect();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

class TestService {
 public:
  // `dataDir` empty: a new temporary folder, removed at the end.
  // `pairing` reaches the account backend (a double) for the pairing routes.
  explicit TestService(ServerLimits limits = {}, PageSet pages = productPages(),
                       std::filesystem::path dataDir = {}, PairOptions pairing = {});
  ~TestService();
  TestService(const TestService&) = delete;
  TestService& operator=(const TestService&) = delete;

  [[nodiscard]] const std::string& host() const;
  [[nodiscard]] const std::string& token() const;
  [[nodiscard]] App& app();
  [[nodiscard]] Store& store();
  [[nodiscard]] const std::filesystem::path& dataDir() const { return dir_; }
  [[nodiscard]] bool serving() const;  // false once the service has stopped

  // What the window's pages send: Host and cookie, and Origin for anything but GET/HEAD.
  [[nodiscard]] std::vector<Header> pageHeaders(std::string_view method) const;
  // A request as the pages make it, on the given client (or a fresh connection).
  [[nodiscard]] HttpReply request(HttpClient& client, std::string_view method, std::string_view target,
                                  std::string_view body = {}) const;
  [[nodiscard]] HttpReply get(std::string_view target) const;
  [[nodiscard]] HttpReply post(std::string_view target, std::string_view body) const;

 private:
  std::filesystem::path dir_;
  bool ownDir_ = false;
  SystemClock clock_;
  std::unique_ptr<Store> store_;
  std::unique_ptr<Service> service_;
  std::thread serving_;
  std::shared_ptr<std::atomic<bool>> running_;
};

// A fresh folder under the system's temporary folder.
[[nodiscard]] std::filesystem::path makeTempFolder(std::string_view stem);

}  // namespace kelvane
