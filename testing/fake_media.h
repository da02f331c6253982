// FakeMedia: a publisher's media host for download and relay tests and benchmarks, a
// TlsTestServer whose routes answer with generated bodies. Bodies are made while they are
// sent, not stored, so a reply may announce a length it never sends (2 GiB and more), send
// more or fewer bytes than it announces, hold its body until a gate opens, or stream
// hundreds of megabytes at full speed. Routes may change while it runs; safe for concurrent
// use.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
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

// A generated body of `size` bytes, served in blocks straight from one shared pattern.
[[nodiscard]] BodySource mediaSource(std::uint64_t size);

// A media reply in a few words; see TestReply for what each field does to the stream.
struct MediaReply {
  int status = 200;
  std::string contentType = "audio/mpeg";  // empty: no Content-Type
  std::uint64_t bytes = 0;                 // body bytes actually sent
  // Content-Length sent: `bytes` when unset; lengthless replies end by closing.
  std::optional<std::uint64_t> announced{};
  bool noLength = false;
  bool ranges = false;
  std::size_t chunkSize = 256 * 1024;  // at most 1 MiB
  std::chrono::milliseconds chunkDelay{0};
  std::shared_ptr<Gate> gate{};
  std::vector<std::pair<std::string, std::string>> headers{};
};

class FakeMedia {
 public:
  static constexpr char kHost[] = "media.test";
  [[nodiscard]] static std::string url(const std::string& pathAndQuery) {
    return std::string("https://") + kHost + pathAndQuery;
  }

  explicit FakeMedia(const TestCA& ca) : server_(ca) {}

  [[nodiscard]] int port() const { return server_.port(); }
  void route(const std::string& path, const MediaReply& reply);
  // Requests seen so far (headers included), and how many asked for `path`.
  [[nodiscard]] std::vector<TestRequest> requests() const { return server_.requests(); }
  void forgetRequests() { server_.forgetRequests(); }
  [[nodiscard]] int hits(const std::string& path) const;
  // Replies still being sent.
  [[nodiscard]] int active() const { return server_.active(); }

 private:
  TlsTestServer server_;
};

}  // namespace kelvane::testing
