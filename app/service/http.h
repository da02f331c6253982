// The service's own small HTTP vocabulary: what a route sees of a request and what it
// hands back. No socket or HTTP library appears here, so routes compile fast and are
// tested without a network. A Request is used by one thread at a time; a Response is a
// plain value owned by whoever built it.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "app/base/context.h"
#include "app/base/error.h"
#include "app/base/http_header.h"

namespace kelvane {
namespace platform {
class ReadFile;
}

// Where a request's body comes from. The connection reads it from the socket only when a
// route asks, so a route that refuses the request never waits for its body.
class BodySource {
 public:
  virtual ~BodySource() = default;
  // The whole body, or an invalid error when it holds more than `limit` bytes (nothing past
  // the limit is kept in memory).
  [[nodiscard]] virtual Result<std::string> readAll(std::size_t limit) = 0;
};

// A body already in memory; for tests and for callers that build requests themselves.
class StringBody final : public BodySource {
 public:
  explicit StringBody(std::string data) : data_(std::move(data)) {}
  [[nodiscard]] Result<std::string> readAll(std::size_t limit) override;

 private:
  std::string data_;
};

struct Request {
  std::string method;  // as received, e.g. "GET"
  std::string target;  // path and query as received
  std::string path;    // target before "?"
  std::string query;   // target after "?", without it
  std::vector<Header> headers;
  BodySource* body = nullptr;  // null: the request has no body
  std::int64_t bodyLimit = 0;  // set by the router from the route's declaration
  // Ends when the client drops the connection; outbound work for the request runs under it.
  Context context;

  // The first header of that name (case-insensitive), or "" when absent.
  [[nodiscard]] std::string_view header(std::string_view name) const;
  [[nodiscard]] bool hasHeader(std::string_view name) const;
  // The first value of query parameter `name`, percent-decoded; "" when absent.
  [[nodiscard]] std::string queryValue(std::string_view name) const;
  // The value of the first cookie called `name`, or nullopt.
  [[nodiscard]] std::optional<std::string> cookie(std::string_view name) const;
};

// Writes a streamed body to the client (media files, relays). Each call sends bytes at
// once; an error means the client is gone and the handler should stop.
class BodyWriter {
 public:
  virtual ~BodyWriter() = default;
  [[nodiscard]] virtual Status write(std::string_view bytes) = 0;
  // Sends `length` bytes of `file` from `offset`. A connection may hand them to the system
  // without copying (sendfile); this default reads and writes them in bounded chunks.
  [[nodiscard]] virtual Status writeFile(const platform::ReadFile& file, std::uint64_t offset,
                                         std::uint64_t length);
  // Sends the pieces one after another. A connection may gather them into few system calls;
  // this default writes each in turn.
  [[nodiscard]] virtual Status writePieces(std::span<const std::string_view> pieces);
};

struct Response {
  int status = 200;
  std::vector<Header> headers;
  std::string body;
  // A handler that streams sets `stream`; the connection sends the headers, then calls it.
  // With `streamLength` the reply carries that Content-Length, otherwise it is chunked.
  std::function<Status(BodyWriter&)> stream;
  std::optional<std::uint64_t> streamLength;
  bool close = false;  // end the connection after this reply
  // The gate turned the request away (wrong host, origin or session): the connection ends
  // after the reply and never counts as one of the pages'.
  bool refused = false;

  // Replaces every header of that name by one with `value`.
  void set(std::string_view name, std::string_view value);
  void add(std::string_view name, std::string_view value);
  // Sets the header only when the response does not carry it yet.
  void setDefault(std::string_view name, std::string_view value);
  [[nodiscard]] std::string_view header(std::string_view name) const;
};

using Handler = std::function<Response(Request&)>;

// A plain-text reply: the message and a newline, "text/plain; charset=utf-8".
[[nodiscard]] Response plainText(int status, std::string_view message);
// The headers every reply of the service carries, errors and pages included; added to
// `res` where it does not set them itself.
void addSecurityHeaders(Response& res);
// Percent-decoding of a query component ("+" is a blank); nullopt on a bad escape.
[[nodiscard]] std::optional<std::string> decodeQueryComponent(std::string_view text);

}  // namespace kelvane
