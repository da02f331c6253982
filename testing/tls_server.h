// TlsTestServer: an HTTPS server on 127.0.0.1 (port chosen by the system) for tests and the
// test harness, standing in for publishers, the directory and other outside services.
// Each test programs its routes: status, headers, body, redirects, slow or cut-short
// streams, byte ranges. One thread per connection; routes may be changed while it runs
// (safe for concurrent use). Boost stays inside the .cpp.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "testing/test_ca.h"

namespace kelvane::testing {

struct TestRequest {
  std::string method;
  std::string target;  // path and query as sent
  std::string path;
  std::string query;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;

  // The first value of `name` (any case), or "".
  [[nodiscard]] std::string header(std::string_view name) const;
  // The first value of query key `key`, percent- and plus-decoded, or nothing.
  [[nodiscard]] std::optional<std::string> param(std::string_view key) const;
};

struct TestReply {
  int status = 200;
  std::vector<std::pair<std::string, std::string>> headers;  // Content-Length is added
  std::string body;
  bool ranges = false;  // answer "Range: bytes=a-b" with 206 and Accept-Ranges
  // Stream shaping.
  std::chrono::milliseconds headerDelay{0};  // wait before the status line
  std::size_t chunkSize = 0;                 // 0: the body in one write
  std::chrono::milliseconds chunkDelay{0};   // wait between chunks
  std::optional<std::size_t> cutAfter;       // close after this many body bytes

  [[nodiscard]] static TestReply text(std::string body, std::string contentType, int status = 200);
  [[nodiscard]] static TestReply redirect(std::string location, int status = 302);
};

using TestHandler = std::function<TestReply(const TestRequest&)>;

class TlsTestServer {
 public:
  explicit TlsTestServer(const TestCA& ca);
  ~TlsTestServer();
  TlsTestServer(const TlsTestServer&) = delete;
  TlsTestServer& operator=(const TlsTestServer&) = delete;

  [[nodiscard]] int port() const;
  // stop() closes the listener and every open connection, so that connections are refused,
  // as from a publisher gone off the network; start() listens again on the same port.
  // Routes and counts are kept. Call them from one thread at a time.
  void stop();
  void start();
  // Answers requests for exactly `path` (without the query); unknown paths get 404.
  void route(const std::string& path, TestHandler handler);
  void clearRoutes();

  // What the server has seen so far.
  [[nodiscard]] int connections() const;
  // Replies whose client hung up while the server was still waiting to send them.
  [[nodiscard]] int abandoned() const;
  [[nodiscard]] std::vector<TestRequest> requests() const;

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace kelvane::testing
