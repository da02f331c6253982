// FakeMedia: a publisher's media host for download and relay tests and benchmarks, an
// HTTPS server on 127.0.0.1 with a certificate of a TestCA. Bodies are generated, not
// stored, so a reply may announce a length it never sends (2 GiB and more), send more or
// fewer bytes than it announces, hold its body until a gate opens, or stream hundreds of
// megabytes at full speed. Routes may change while it runs; safe for concurrent use.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "testing/test_ca.h"
#include "testing/tls_server.h"

namespace kelvane::testing {

// The byte at `offset` of every generated body, and `n` of them from `offset`.
[[nodiscard]] char mediaByte(std::uint64_t offset);
[[nodiscard]] std::string mediaBytes(std::uint64_t offset, std::size_t n);

// Holds bodies back until opened (a reply's head is sent at once).
class Gate {
 public:
  void open();
  void wait();

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool open_ = false;
};

struct MediaReply {
  int status = 200;
  std::string contentType = "audio/mpeg";  // empty: no Content-Type
  std::uint64_t bytes = 0;                 // body bytes actually sent
  // Content-Length sent: `bytes` when unset; lengthless replies end by closing.
  std::optional<std::uint64_t> announced{};
  bool noLength = false;
  bool ranges = false;  // answer "Range: bytes=a-b" with 206, Content-Range, Accept-Ranges
  std::size_t chunkSize = 256 * 1024;
  std::chrono::milliseconds chunkDelay{0};
  std::shared_ptr<Gate> gate{};  // wait for it before the body
  std::vector<std::pair<std::string, std::string>> headers{};
};

class FakeMedia {
 public:
  static constexpr char kHost[] = "media.test";
  [[nodiscard]] static std::string url(const std::string& pathAndQuery) {
    return std::string("https://") + kHost + pathAndQuery;
  }

  explicit FakeMedia(const TestCA& ca);
  ~FakeMedia();
  FakeMedia(const FakeMedia&) = delete;
  FakeMedia& operator=(const FakeMedia&) = delete;

  [[nodiscard]] int port() const;
  void route(const std::string& path, MediaReply reply);
  // Requests seen so far (headers included), and how many asked for `path`.
  [[nodiscard]] std::vector<TestRequest> requests() const;
  [[nodiscard]] int hits(const std::string& path) const;
  // Connections whose reply is still being sent.
  [[nodiscard]] int active() const;

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace kelvane::testing
