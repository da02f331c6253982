/*
 * Stands in for the publisher and directory hosts a fetcher talks to, and wires them into one test
 * network. FakePublisher and FakeDirectory turn canned content into routes on their TLS servers.
 * TestNetwork issues one certificate authority for all the hosts, and optionsFor builds fetcher
 * options that send those host names to the local ports.
 */
#include "testing/fake_services.h"

#include <set>

#include "app/base/json_text.h"
#include "build_config.h"

namespace kelvane::testing {

void FakePublisher::feed(const std::string& path, std::string xml) {
  server.route(path, [xml = std::move(xml)](const TestRequest&) {
    return TestReply::text(xml, "application/rss+xml; charset=utf-8");
  });
}

void FakePublisher::chapters(const std::string& path, std::string json) {
  server.route(path, [json = std::move(json)](const TestRequest&) {
    return TestReply::text(json, "application/json+chapters");
  });
}

void FakePublisher::media(const std::string& path, std::string bytes, std::string contentType,
                          bool ranges) {
  TestReply r;
  r.headers.emplace_back("Content-Type", std::move(contentType));
  r.source = BodySource::of(std::move(bytes));
  r.ranges = ranges;
  server.route(path, std::move(r));
}

void FakePublisher::redirect(const std::string& path, std::string location, int status) {
  server.route(path, [location = std::move(location), status](const TestRequest&) {
    return TestReply::redirect(location, status);
  });
}

namespace {
// Drops the scheme if there is one, then cuts at the first slash or colon: from host.test:8443/x
// it keeps host.test. With neither present, the whole rest is the host.
std::string hostOf(std::string_view origin) {
  if (const auto scheme = origin.find("://"); scheme != std::string_view::npos)
    origin.remove_prefix(scheme + 3);
  return std::string(origin.substr(0, origin.find_first_of("/:")));
}
}  // namespace

std::string directoryHost() { return hostOf(build::kDirectoryURL); }

std::string backendHost() { return hostOf(build::kBackendURL); }

// Installs an empty result list at once, so a search gets a well-formed reply before a test has
// set anything.
FakeDirectory::FakeDirectory(const TestCA& ca) : server(ca) { results(nlohmann::json::array()); }

namespace {
TestReply searchReply(nlohmann::json results) {
  // Braced initializers are evaluated left to right, so the size is read before `results` is moved
  // from; swapping the two members would break the count.
  const nlohmann::json reply = {{"resultCount", results.size()}, {"results", std::move(results)}};
  return TestReply::text(reply.dump(), "text/javascript; charset=utf-8");
}
}  // namespace

void FakeDirectory::results(nlohmann::json results) {
  server.route("/search", searchReply(std::move(results)));
}

// `lookup` runs anew for each request, so results can depend on the term; a request without one
// passes "".
void FakeDirectory::resultsFor(std::function<nlohmann::json(const std::string& term)> lookup) {
  server.route("/search", [lookup = std::move(lookup)](const TestRequest& r) {
    return searchReply(lookup(r.param("term").value_or("")));
  });
}

std::vector<TestRequest> FakeDirectory::searches() const {
  std::vector<TestRequest> out;
  for (auto& r : server.requests()) {
    if (r.path == "/search") out.push_back(r);
  }
  return out;
}

// The certificate also covers the backend's host, although fetcherOptions() routes no traffic
// there; a FakeAccount given this `ca` needs that name.
TestNetwork::TestNetwork()
    : ca(makeTestCA(
          {FakePublisher::kHost, FakePublisher::kOtherHost, directoryHost(), backendHost()})),
      publisher(ca),
      directory(ca) {}

// Both publisher host names lead to the same server and port, so a test can cross hosts without a
// second server.
FetcherOptions TestNetwork::fetcherOptions() const {
  return optionsFor(ca, {{FakePublisher::kHost, publisher.server.port()},
                         {FakePublisher::kOtherHost, publisher.server.port()},
                         {directoryHost(), directory.server.port()}});
}

FetcherOptions optionsFor(const TestCA& ca,
                          const std::vector<std::pair<std::string, int>>& hostPorts) {
  FetcherOptions o;
  o.caPEM = ca.caPEM;
  std::set<std::string, std::less<>> testHosts;
  for (const auto& [host, port] : hostPorts) {
    o.hostRoutes[host] = HostRoute{port, {*IPAddress::parse("127.0.0.1")}};
    testHosts.insert(host);
  }
  o.allowAddress = [testHosts](std::string_view host, const IPAddress& ip) {
    return publicIP(ip) || (ip.loopback() && testHosts.contains(host));
  };
  return o;
}

}  // namespace kelvane::testing
