// The outside world of the catalogue as tests and the test harness meet it: a fake podcast
// publisher (feeds, chapter files, media) and a fake podcast directory (the iTunes Search
// API's JSON), each an HTTPS server on 127.0.0.1 with a certificate from one test CA, and
// the FetcherOptions that route the product's fetcher to them. Tests program replies per
// case; everything is safe for concurrent use like TlsTestServer.
#pragma once

#include <functional>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "app/catalog/fetcher.h"
#include "testing/test_ca.h"
#include "testing/tls_server.h"

namespace kelvane::testing {

// A publisher reachable as https://feeds.test and https://cdn.test (one server).
class FakePublisher {
 public:
  static constexpr char kHost[] = "feeds.test";
  static constexpr char kOtherHost[] = "cdn.test";

  explicit FakePublisher(const TestCA& ca) : server(ca) {}

  // "https://feeds.test" + path.
  [[nodiscard]] static std::string url(const std::string& path) {
    return std::string("https://") + kHost + path;
  }

  void feed(const std::string& path, std::string xml);
  void chapters(const std::string& path, std::string json);
  // Media with byte ranges (or without, when `ranges` is false).
  void media(const std::string& path, std::string bytes, std::string contentType = "audio/mpeg",
             bool ranges = true);
  void redirect(const std::string& path, std::string location, int status = 302);

  TlsTestServer server;
};

// The directory, reached at the host of the build's directory origin.
class FakeDirectory {
 public:
  explicit FakeDirectory(const TestCA& ca);

  // Replies {"resultCount": n, "results": results} to every search.
  void results(nlohmann::json results);
  // The same reply with the results `lookup` gives for each search's term (its `term`).
  void resultsFor(std::function<nlohmann::json(const std::string& term)> lookup);
  // The search requests received so far.
  [[nodiscard]] std::vector<TestRequest> searches() const;

  TlsTestServer server;
};

// The host name of the build's directory origin ("itunes.apple.com").
[[nodiscard]] std::string directoryHost();
// The host name of the build's account backend origin ("account.kelvane.app").
[[nodiscard]] std::string backendHost();

// One CA (also good for the account backend's host), a publisher and a directory, plus
// options that reach them: the CA as the only trust anchor, their host names routed to 127.0.0.1 and loopback allowed for those hosts
// only (every other host still needs public addresses).
struct TestNetwork {
  TestNetwork();

  [[nodiscard]] FetcherOptions fetcherOptions() const;

  TestCA ca;
  FakePublisher publisher;
  FakeDirectory directory;
};

// Options reaching the given servers under the given host names (tests with their own servers).
[[nodiscard]] FetcherOptions optionsFor(const TestCA& ca,
                                        const std::vector<std::pair<std::string, int>>& hostPorts);

}  // namespace kelvane::testing
