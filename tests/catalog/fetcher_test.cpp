/*
 * Tests the address rule on its own, then the Fetcher built on it, against a TLS server run by the
 * test. Options route made-up host names to that server's port, and resolver stubs stand in for
 * DNS where the answers matter. Refusals are checked twice over, by the error text and by the
 * server's count of connections or requests, since an error alone would not show that nothing was
 * dialled. Later tests cover redirects, body limits, streaming, cancellation and the wording of
 * transport errors.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <thread>

#include "app/catalog/address.h"
#include "app/catalog/fetcher.h"
#include "build_config.h"
#include "testing/fake_services.h"

namespace kelvane {
namespace {

using testing::FakePublisher;
using testing::TestNetwork;
using testing::TestReply;
using testing::TestRequest;

// Records a failure and returns a default address on bad text, because googletest's ASSERT macros
// cannot be used in a function that returns a value.
IPAddress ip(const char* text) {
  auto a = IPAddress::parse(text);
  EXPECT_TRUE(a.has_value()) << text;
  return a.value_or(IPAddress{});
}

TEST(Address, PublicRule) {
  struct Case {
    const char* address;
    bool isPublic;
  } cases[] = {
      {"8.8.8.8", true},
      {"203.0.113.7", true},
      {"172.32.0.1", true},
      {"100.63.255.255", true},
      {"100.128.0.1", true},
      {"2001:4860:4860::8888", true},
      {"::ffff:8.8.8.8", true},
      {"10.1.2.3", false},
      {"172.16.0.1", false},
      {"172.31.255.255", false},
      {"192.168.1.1", false},
      {"100.64.0.1", false},
      {"100.127.255.255", false},
      {"169.254.1.1", false},
      {"127.0.0.1", false},
      {"0.0.0.0", false},
      {"0.1.2.3", false},
      {"224.0.0.1", false},
      {"239.255.255.250", false},
      {"255.255.255.255", false},
      {"::1", false},
      {"::", false},
      {"fe80::1", false},
      {"ff02::1", false},
      {"ff0e::1", false},
      {"fc00::1", false},
      {"fd12:3456::1", false},
      {"::ffff:10.0.0.1", false},
      {"::ffff:100.64.0.1", false},
      {"::ffff:127.0.0.1", false},
      {"::ffff:169.254.9.9", false},
      // IPv6 forms carrying an IPv4 address are judged by it.
      {"64:ff9b::808:808", true},  // NAT64 of 8.8.8.8
      {"64:ff9b::a00:1", false},   // NAT64 of 10.0.0.1
      {"64:ff9b::7f00:1", false},
      {"64:ff9b::a9fe:101", false},
      {"64:ff9b:1::808:808", false},  // local-use NAT64 is never global
      {"64:ff9b:1:ffff::1", false},
      {"::808:808", true},  // IPv4-compatible
      {"::a00:1", false},
      {"::c0a8:101", false},
      {"::6440:1", false},
      {"2002:808:808::1", true},  // 6to4
      {"2002:c0a8:101::1", false},
      {"2002:7f00:1::", false},
      {"2002:a00:1:ffff::1", false},
      {"2001:0:4136:e378:8000:63bf:f7f7:f7f7", true},   // Teredo, client 8.8.8.8
      {"2001:0:4136:e378:8000:63bf:80ff:fffe", false},  // client 127.0.0.1
      {"2001:0:4136:e378:8000:63bf:3f57:fffe", false},  // client 192.168.0.1
      {"2001:0:a00:1:8000:63bf:f7f7:f7f7", false},      // server 10.0.0.1
      {"2001:db9::1", true},
      {"fec0::1", false},  // site-local
      {"feff:ffff::1", false},
      {"fe00::1", true},
  };
  for (const auto& c : cases) EXPECT_EQ(publicIP(ip(c.address)), c.isPublic) << c.address;
  // Parsing takes literal addresses only: host names are not looked up, and the brackets that a
  // URL puts around IPv6 must be removed first.
  EXPECT_FALSE(IPAddress::parse("example.com"));
  EXPECT_FALSE(IPAddress::parse("[::1]"));
}

// googletest builds a new fixture object for each test, so the publisher's request and connection
// counts are not shared between tests.
class FetcherTest : public ::testing::Test {
 protected:
  TestNetwork net;
  // Refers into net, so it must stay declared after it: members are initialised in the order they
  // are declared.
  FakePublisher& pub = net.publisher;

  // The default limit is 1 MiB, far above the bodies used here, so size matters only in tests that
  // pass their own.
  Result<std::string> get(const Fetcher& f, const std::string& url, std::size_t limit = 1 << 20) {
    return f.text(Context(), url, limit);
  }
  // The placeholder turns an unexpected success into a readable text mismatch instead of reading
  // an error that is not there.
  std::string errorOf(const Result<std::string>& r) { return r ? "(no error)" : r.error().message; }
};

TEST_F(FetcherTest, ReadsBodyWithUserAgentAndReusesConnection) {
  pub.feed("/feed.xml", "<rss/>");
  Fetcher f(net.fetcherOptions());
  // With value_or an error turns into "?", so the comparison fails without touching a missing
  // value.
  EXPECT_EQ(get(f, FakePublisher::url("/feed.xml")).value_or("?"), "<rss/>");
  EXPECT_EQ(get(f, FakePublisher::url("/feed.xml")).value_or("?"), "<rss/>");
  const auto seen = pub.server.requests();
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0].header("User-Agent"), std::string("KelvanePodcasts-") + build::kPlatformName + "/1.0.2");
  EXPECT_EQ(seen[0].header("Host"), "feeds.test");
  // Two requests over one connection. The connection belongs to the Fetcher, so the reuse depends
  // on both calls sharing f.
  EXPECT_EQ(pub.server.connections(), 1);
}

TEST_F(FetcherTest, RefusesAddressesThatAreNotPublicHTTPS) {
  Fetcher f(net.fetcherOptions());
  // Each entry breaks one rule: scheme, port, user name, fragment, empty text, missing scheme. The
  // host is a routed one where there is a host, so it is the form that is refused.
  for (const char* url :
       {"http://feeds.test/feed.xml", "https://feeds.test:8443/x", "https://u@feeds.test/x",
        "https://feeds.test/x#frag", "", "feeds.test/x"}) {
    EXPECT_EQ(errorOf(get(f, url)), "apenas endereços HTTPS públicos são aceites") << url;
  }
  EXPECT_EQ(pub.server.connections(), 0);
}

// The application's policy (publicIP) with a resolver stub: nothing non-public is ever
// dialled, and one bad address condemns the whole host before any connection.
TEST_F(FetcherTest, DefaultPolicyRefusesPrivateAnswers) {
  std::map<std::string, std::vector<IPAddress>> dns = {
      {"shared.test", {ip("100.64.0.1")}},
      {"linklocal.test", {ip("169.254.1.1")}},
      {"mapped.test", {ip("::ffff:192.168.1.10")}},
      {"loopback.test", {ip("127.0.0.1")}},
      {"mixed.test", {ip("203.0.113.7"), ip("10.0.0.1")}},
      {"empty.test", {}},
  };
  std::atomic<int> lookups = 0;
  FetcherOptions o;
  o.caPEM = net.ca.caPEM;
  // The routes supply a port but no address, so names still go to the resolver. The port is the
  // live server's, so a wrongly allowed loopback address would show up as a connection.
  for (const auto& [host, _] : dns) o.hostRoutes[host] = HostRoute{pub.server.port(), {}};
  o.resolve = [&](const std::string& host) -> Result<std::vector<IPAddress>> {
    ++lookups;
    // Answered before the map is used, because at() throws for a host that is not in it.
    if (host == "missing.test") return upstream("lookup missing.test: no such host");
    return dns.at(host);
  };
  Fetcher f(o);
  for (const char* host :
       {"shared.test", "linklocal.test", "mapped.test", "loopback.test", "mixed.test"}) {
    EXPECT_EQ(errorOf(get(f, std::string("https://") + host + "/")),
              "endereço de rede privada não permitido")
        << host;
  }
  // An empty answer has an error of its own, distinct from a refused address.
  EXPECT_EQ(errorOf(get(f, "https://empty.test/")), "endereço não disponível");
  EXPECT_EQ(errorOf(get(f, "https://missing.test/")), "lookup missing.test: no such host");
  // Address literals in the URL are judged directly, without a lookup.
  EXPECT_EQ(errorOf(get(f, "https://[::1]/")), "endereço de rede privada não permitido");
  EXPECT_EQ(errorOf(get(f, "https://127.0.0.1/")), "endereço de rede privada não permitido");
  // Five refused names, empty.test and missing.test make seven; the two literals add none.
  EXPECT_EQ(lookups.load(), 7);
  EXPECT_EQ(pub.server.connections(), 0);
}

// Addresses that tunnel or translate to a refused IPv4 address are refused before any
// connection, each form on its own.
TEST_F(FetcherTest, EmbeddedIPv4AnswersAreRefusedBeforeConnecting) {
  const std::map<std::string, const char*> dns = {
      {"nat64.test", "64:ff9b::7f00:1"},        {"nat64local.test", "64:ff9b:1::a00:1"},
      {"compatible.test", "::7f00:1"},          {"sixtofour.test", "2002:7f00:1::1"},
      {"teredo.test", "2001:0:4136:e378:8000:63bf:80ff:fffe"}, {"sitelocal.test", "fec0::1"},
  };
  FetcherOptions o;
  o.caPEM = net.ca.caPEM;
  for (const auto& [host, _] : dns) o.hostRoutes[host] = HostRoute{pub.server.port(), {}};
  o.resolve = [&](const std::string& host) -> Result<std::vector<IPAddress>> {
    return std::vector<IPAddress>{ip(dns.at(host))};
  };
  Fetcher f(o);
  for (const auto& [host, address] : dns) {
    EXPECT_EQ(errorOf(get(f, "https://" + host + "/")), "endereço de rede privada não permitido")
        << host << " " << address;
    // Repeats the check with the address written in the URL, a path that does not involve the
    // resolver.
    EXPECT_EQ(errorOf(get(f, std::string("https://[") + address + "]/")),
              "endereço de rede privada não permitido")
        << address;
  }
  EXPECT_EQ(pub.server.connections(), 0);
}

// DNS rebinding: the first answer is acceptable, the next one is not. The fetcher dials
// only what it vetted itself (curl never resolves on its own), and every hop, redirects
// included, is vetted again.
TEST_F(FetcherTest, ChangingAnswersNeverReachAPrivateAddress) {
  pub.feed("/ok", "fine");
  pub.redirect("/hop", "https://feeds.test/ok");
  std::mutex mu;
  std::vector<std::string> asked;
  auto o = testing::optionsFor(net.ca, {{"feeds.test", pub.server.port()}});
  o.hostRoutes["feeds.test"].addresses.clear();  // go through the resolver
  o.resolve = [&](const std::string& host) -> Result<std::vector<IPAddress>> {
    std::lock_guard lock(mu);
    asked.push_back(host);
    return std::vector<IPAddress>{ip(asked.size() % 2 == 1 ? "127.0.0.1" : "10.0.0.1")};
  };
  Fetcher f(o);
  EXPECT_EQ(get(f, "https://feeds.test/ok").value_or("?"), "fine");
  // Second lookup. The connection from the first call is still open, but the new answer is judged
  // first, so the request is refused rather than sent over it.
  EXPECT_EQ(errorOf(get(f, "https://feeds.test/ok")), "endereço de rede privada não permitido");
  EXPECT_EQ(errorOf(get(f, "https://feeds.test/hop")),
            "endereço de rede privada não permitido");  // 3rd: ok
  EXPECT_EQ(asked.size(), 4u);                          // one lookup per hop, none by curl
  // Only the first /ok and the /hop were served; the redirect's target was refused on the fourth
  // lookup. Both requests shared one connection.
  EXPECT_EQ(pub.server.requests().size(), 2u);
  EXPECT_EQ(pub.server.connections(), 1);
}

// The rule is asked again as the socket opens; a verdict that changed since the address was
// vetted stops the connection before it is made.
TEST_F(FetcherTest, AddressRuleIsCheckedAgainAtConnectTime) {
  pub.feed("/ok", "fine");
  auto o = net.fetcherOptions();
  std::atomic<int> asked = 0;
  // Allows a loopback address on the first question only. The counter moves only for loopback, so
  // other addresses do not use up that one approval.
  o.allowAddress = [&](std::string_view, const IPAddress& a) { return a.loopback() && ++asked == 1; };
  Fetcher f(o);
  EXPECT_EQ(errorOf(get(f, FakePublisher::url("/ok"))), "endereço de rede privada não permitido");
  // One question while vetting and one as the socket opens. A higher count would mean that the
  // rule is asked at some further point.
  EXPECT_EQ(asked.load(), 2);
  EXPECT_EQ(pub.server.connections(), 0);
}

TEST_F(FetcherTest, FollowsEightRedirectsAndRefusesTheNinth) {
  for (int i = 1; i <= 9; ++i) {
    // Alternate hosts and relative forms; each hop is vetted on its own.
    const std::string next = "/r" + std::to_string(i + 1);
    // Odd steps name the other host in full and even ones give only a path, which must be resolved
    // against the current host. Steps 3, 6 and 9 use 301, the rest 307.
    pub.redirect("/r" + std::to_string(i),
                 i % 2 == 0 ? next : std::string("https://") + FakePublisher::kOtherHost + next,
                 i % 3 == 0 ? 301 : 307);
  }
  pub.feed("/r10", "arrived");
  Fetcher f(net.fetcherOptions());
  EXPECT_EQ(get(f, FakePublisher::url("/r2")).value_or("?"),
            "arrived");  // r2..r9 then r10: 8 redirects
  EXPECT_EQ(errorOf(get(f, FakePublisher::url("/r1"))),
            "redirecionamento não seguro");  // 9 redirects
}

TEST_F(FetcherTest, RefusesRedirectsToUnacceptableTargets) {
  pub.redirect("/to-http", "http://feeds.test/feed.xml");
  pub.redirect("/to-port", "https://feeds.test:8443/feed.xml");
  pub.redirect("/to-user", "https://user@feeds.test/feed.xml");
  Fetcher f(net.fetcherOptions());
  for (const char* path : {"/to-http", "/to-port", "/to-user"}) {
    // The message differs from the one for a bad starting address, so a caller can tell that the
    // podcast's server caused it.
    EXPECT_EQ(errorOf(get(f, FakePublisher::url(path))), "redirecionamento não seguro") << path;
  }
  // One request per redirect, so none of the targets was asked for.
  EXPECT_EQ(pub.server.requests().size(), 3u);
}

TEST_F(FetcherTest, BodyLimitIsExact) {
  pub.feed("/exact", std::string(1000, 'x'));
  Fetcher f(net.fetcherOptions());
  // The limit is inclusive: a body of 1000 bytes passes at 1000 and fails at 999. Zero is a real
  // limit too, not a way of asking for no limit.
  EXPECT_EQ(get(f, FakePublisher::url("/exact"), 1000).value_or("?").size(), 1000u);
  EXPECT_EQ(errorOf(get(f, FakePublisher::url("/exact"), 999)), "resposta demasiado grande");
  EXPECT_EQ(get(f, FakePublisher::url("/exact"), 0).has_value(), false);
}

TEST_F(FetcherTest, StatusOutsideSuccessFails) {
  pub.server.route("/status", [](const TestRequest& r) {
    return TestReply::text("no", "text/plain", std::stoi(r.param("code").value_or("500")));
  });
  Fetcher f(net.fetcherOptions());
  // A 302 without a target cannot be followed, so it is reported by its status like the others.
  for (int code : {404, 500, 304, 302}) {
    const auto r = get(f, FakePublisher::url("/status?code=" + std::to_string(code)));
    EXPECT_EQ(errorOf(r), "servidor do podcast respondeu HTTP " + std::to_string(code));
  }
  // Success is not limited to 200; 203 delivers its body as usual.
  EXPECT_EQ(get(f, FakePublisher::url("/status?code=203")).value_or("?"), "no");
}

TEST_F(FetcherTest, StreamsHeadThenChunksWithExtraHeaders) {
  pub.media("/a.mp3", std::string(100'000, 'a') + std::string(100'000, 'b'));
  Fetcher f(net.fetcherOptions());
  ResponseHead head;
  std::string body;
  int chunks = 0;
  // Both ends of a byte range are included, so 99990-100009 is 20 bytes: the last ten "a" and the
  // first ten "b". A range shifted by one would change the counts.
  const Status s = f.stream(
      Context(), FakePublisher::url("/a.mp3"), {{"Range", "bytes=99990-100009"}},
      [&](const ResponseHead& h) -> Status {
        head = h;
        return {};
      },
      [&](std::string_view c) -> Status {
        EXPECT_NE(head.status, 0) << "head comes first";
        body.append(c);
        ++chunks;
        return {};
      });
  ASSERT_TRUE(s) << s.error().message;
  EXPECT_EQ(head.status, 206);
  EXPECT_EQ(headerValue(head.headers, "content-range"), "bytes 99990-100009/200000");
  EXPECT_EQ(body, std::string(10, 'a') + std::string(10, 'b'));

  // A handler's error ends the transfer and comes back as it is.
  const Status stop = f.stream(
      Context(), FakePublisher::url("/a.mp3"), {}, [](const ResponseHead&) -> Status { return {}; },
      [](std::string_view) -> Status { return invalid("disco cheio"); });
  ASSERT_FALSE(stop);
  EXPECT_EQ(stop.error().message, "disco cheio");
}

TEST_F(FetcherTest, ShortStreamIsAnError) {
  pub.server.route("/short", [](const TestRequest&) {
    TestReply r = TestReply::text(std::string(50'000, 'x'), "audio/mpeg");
    // The reply breaks off after 20,000 of its 50,000 bytes. The part already received must not be
    // returned as if it were the whole body.
    r.cutAfter = 20'000;
    return r;
  });
  Fetcher f(net.fetcherOptions());
  const auto r = get(f, FakePublisher::url("/short"));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, ErrorKind::upstream);
}

TEST_F(FetcherTest, CancellationAndDeadlineStopASlowServer) {
  pub.server.route("/slow", [](const TestRequest&) {
    TestReply r = TestReply::text("late", "text/plain");
    r.headerDelay = std::chrono::seconds(20);
    return r;
  });
  Fetcher f(net.fetcherOptions());
  Context ctx;
  // The fetch blocks this thread, so the cancel has to come from another one while the call is
  // waiting for the reply.
  std::thread canceller([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    ctx.cancel();
  });
  const auto cancelled = f.text(ctx, FakePublisher::url("/slow"), 100);
  // Joined before the assertions because a failed ASSERT leaves the function, and destroying a
  // thread that is still joinable ends the program.
  canceller.join();
  ASSERT_FALSE(cancelled);
  EXPECT_EQ(cancelled.error().kind, ErrorKind::cancelled);

  const auto late = f.text(Context().withTimeout(std::chrono::milliseconds(300)),
                           FakePublisher::url("/slow"), 100);
  ASSERT_FALSE(late);
  // Running out of time counts as the server's fault and has a different kind from a cancel, so
  // callers can tell the two apart.
  EXPECT_EQ(late.error().kind, ErrorKind::upstream);
  EXPECT_NE(late.error().message.find("timed out"), std::string::npos) << late.error().message;
}

TEST_F(FetcherTest, TransportErrorsKeepTheirText) {
  // A certificate from an unknown authority.
  FetcherOptions untrusted = net.fetcherOptions();
  // Only the trusted authority is swapped. The server still presents a certificate from net.ca, so
  // the handshake fails on trust.
  untrusted.caPEM = testing::makeTestCA({"other.test"}).caPEM;
  pub.feed("/feed.xml", "<rss/>");
  const auto tls = get(Fetcher(untrusted), FakePublisher::url("/feed.xml"));
  ASSERT_FALSE(tls);
  // Looks for one word, because the rest of the sentence comes from the TLS library and may vary.
  EXPECT_NE(tls.error().message.find("certificate"), std::string::npos) << tls.error().message;

  // Nobody listening.
  int closedPort = 0;
  {
    // The inner block ends the server's life, leaving a port that was valid a moment ago and has
    // nobody listening on it.
    testing::TlsTestServer gone(net.ca);
    closedPort = gone.port();
  }
  const auto refused = get(Fetcher(testing::optionsFor(net.ca, {{"feeds.test", closedPort}})),
                           FakePublisher::url("/feed.xml"));
  EXPECT_EQ(errorOf(refused),
            "dial tcp 127.0.0.1:" + std::to_string(closedPort) + ": Connection refused");
}

}  // namespace
}  // namespace kelvane
