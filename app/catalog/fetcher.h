// Fetcher: the one outbound HTTP client for publishers and the podcast directory.
// It reaches public HTTPS addresses only: it resolves hosts itself, refuses any host with
// a non-public address, pins the vetted addresses for the connection, re-checks them when
// the socket is opened and follows at most 8 redirects, each to an https target.
// Safe for concurrent use; created once by the entry point and passed by reference.
// Results are owned by the caller.
#pragma once

#include <cstddef>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "app/base/context.h"
#include "app/base/error.h"
#include "app/base/http_header.h"
#include "app/catalog/address.h"

namespace kelvane {

struct FeedResult;
struct Podcast;

// Status line and headers of the final response (after redirects).
struct ResponseHead {
  int status = 0;
  std::string url;  // the address that answered
  Headers headers;
};

// Where a host is reached instead of the system resolver and the URL's port.
struct HostRoute {
  int port = 0;                      // 0: the URL's port
  std::vector<IPAddress> addresses;  // empty: resolve the host as usual
};

// Seams for tests and the test harness only. The application always uses the defaults
// (system trust store, public addresses only, system resolver) and never fills these
// from the environment or the command line.
struct FetcherOptions {
  std::string caPEM;  // trust anchors in PEM; empty: the system's store
  // Decides whether `address`, found for `host`, may be contacted. Empty: publicIP.
  std::function<bool(std::string_view host, const IPAddress& address)> allowAddress;
  std::map<std::string, HostRoute, std::less<>> hostRoutes;  // keyed by lower-case host
  // Resolves a host to all of its addresses, in order. Empty: the system resolver.
  std::function<Result<std::vector<IPAddress>>(const std::string& host)> resolve;
};

class Fetcher {
 public:
  explicit Fetcher(FetcherOptions options = {});
  ~Fetcher();
  Fetcher(const Fetcher&) = delete;
  Fetcher& operator=(const Fetcher&) = delete;

  using HeadHandler = std::function<Status(const ResponseHead& head)>;
  using BodyHandler = std::function<Status(std::string_view chunk)>;

  // One validated GET, streamed: `onHead` sees the status and headers of a 2xx response,
  // then `onBody` gets the body in chunks as it arrives. An error from either handler ends
  // the transfer and is returned. `extra` is added to the request (a Range header, say).
  // The body is passed on as sent (no content decoding), so byte ranges keep their meaning.
  [[nodiscard]] Status stream(const Context& ctx, std::string_view url, const Headers& extra,
                              const HeadHandler& onHead, const BodyHandler& onBody) const;

  // The whole body of a GET, at most `limit` bytes, within 35 s (or the caller's
  // earlier deadline).
  [[nodiscard]] Result<std::string> text(const Context& ctx, std::string_view url,
                                         std::size_t limit) const;

  // The feed at `url`, read (16 MiB at most) and parsed. Defined with the RSS reader.
  [[nodiscard]] Result<FeedResult> feed(const Context& ctx, std::string_view url) const;

  // Podcasts of the directory matching `term` in `country`'s catalogue. Defined with
  // the directory search.
  [[nodiscard]] Result<std::vector<Podcast>> search(const Context& ctx, std::string_view term,
                                                    std::string_view country) const;

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace kelvane
