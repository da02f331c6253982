// TlsTestServer: an HTTPS server on 127.0.0.1 (port chosen by the system) for tests and the
// test harness, standing in for publishers, the directory, media hosts and other outside
// services. Each test programs its routes: status, headers, body, redirects, slow or
// cut-short streams, byte ranges, false or missing lengths, bodies made while they are sent,
// bodies held back by a gate and connections closed unanswered. One thread per connection;
// routes may be changed while it runs (safe for concurrent use). Boost stays inside the .cpp.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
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

// Holds reply bodies back until opened (the reply's head is sent at once). A server being
// destroyed opens the gates it waits on.
class Gate {
 public:
  void open();
  void wait();

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool open_ = false;  // guarded by mu_
};

// A body made while it is sent, for bodies too big to hold (gigabytes) or made in blocks.
// `read` gives at least one and at most `max` bytes from `offset` (below `size`); the view
// stays valid until the next call. Called on the connection's thread.
struct BodySource {
  std::uint64_t size = 0;
  std::function<std::string_view(std::uint64_t offset, std::size_t max)> read;

  // `bytes` held once and shared by every reply given this source (no copy per request).
  [[nodiscard]] static BodySource of(std::string bytes);
};

struct TestReply {
  int status = 200;
  std::vector<std::pair<std::string, std::string>>
      headers;  // Content-Length is added (or Connection: close)
  std::string body;
  std::optional<BodySource> source;  // in place of `body`
  bool ranges = false;  // answer "Range: bytes=a-b" with 206, Content-Range and Accept-Ranges
  // What the head says of the length, when not the body's own (a 206 always tells the truth).
  std::optional<std::uint64_t> announced;  // this Content-Length, whatever is sent
  bool noLength = false;  // no Content-Length: the body ends when the connection closes
  // Stream shaping.
  std::chrono::milliseconds headerDelay{0};  // wait before the status line
  std::shared_ptr<Gate> gate;                // wait for it between the head and the body
  std::size_t chunkSize = 0;                 // 0: a held body in one write, a source's in 1 MiB
  std::chrono::milliseconds chunkDelay{0};   // wait between chunks
  std::optional<std::uint64_t> cutAfter;     // close after this many body bytes
  bool hangUp = false;                       // close the connection without answering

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
  // The same reply to every request for `path`.
  void route(const std::string& path, TestReply reply);
  void clearRoutes();

  // What the server has seen so far.
  [[nodiscard]] int connections() const;
  // Replies whose client hung up while the server was still waiting to send them.
  [[nodiscard]] int abandoned() const;
  // Replies being sent now.
  [[nodiscard]] int active() const;
  [[nodiscard]] std::vector<TestRequest> requests() const;
  // Drops the requests seen so far (a long run keeps memory flat).
  void forgetRequests();

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace kelvane::testing
