#include <gtest/gtest.h>

#include <algorithm>
#include <set>
#include <thread>

#include "app/account/backend_channel.h"
#include "build_config.h"
#include "testing/tls_server.h"

namespace kelvane {
namespace {

using testing::TestReply;
using testing::TestRequest;

// The host of the backend origin, as the build setting names it.
std::string backendHost() {
  std::string host = build::kBackendURL;
  host = host.substr(host.find("://") + 3);
  return host.substr(0, host.find_first_of(":/"));
}

class BackendChannelTest : public ::testing::Test {
 protected:
  testing::TestCA ca = testing::makeTestCA({backendHost()});
  // Declared after `ca` because members are built in this order and the server takes its
  // certificate from it.
  testing::TlsTestServer server{ca};
  BackendOptions options;

  void SetUp() override {
    options.caPEM = ca.caPEM;
    options.hostRoutes[backendHost()] =
        HostRoute{server.port(), {*IPAddress::parse("127.0.0.1")}};
  }
  Result<PairResponse> call(std::string_view path, PairResponse* failed = nullptr,
                            const Context& ctx = Context()) {
    // `path` is the last part alone: "poll" arrives at the server as
    // /functions/v1/podcasts-pairing/poll.
    return pairRPC(ctx, path, "tok", {{"code", "ABC"}}, options, failed);
  }
  static std::string errorOf(const Result<PairResponse>& r) {
    return r ? "(no error)" : r.error().message;
  }
};

TEST_F(BackendChannelTest, SendsOnePostWithItsTwoHeaders) {
  server.route("/functions/v1/podcasts-pairing/poll",
               TestReply::text(R"({"status":"approved","identity":12,"extra":true})",
                               "application/json"));
  auto r = call("poll");
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_EQ(r->status, "approved");
  EXPECT_EQ(r->identity, 12);
  const auto seen = server.requests();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].method, "POST");
  EXPECT_EQ(seen[0].header("Content-Type"), "application/json");
  EXPECT_EQ(seen[0].header("Authorization"), "Bearer tok");
  // Compared as parsed JSON, so spacing and member order do not matter.
  EXPECT_EQ(nlohmann::json::parse(seen[0].body), (nlohmann::json{{"code", "ABC"}}));
  // Besides the two of its own, only what HTTP itself needs.
  std::set<std::string> names;
  for (const auto& [name, value] : seen[0].headers) {
    // Header names have no fixed case in HTTP, so they are lowered before the comparison.
    std::string lower = name;
    std::transform(lower.begin(), lower.end(), lower.begin(), ::tolower);
    names.insert(lower);
  }
  EXPECT_EQ(names, (std::set<std::string>{"host", "content-type", "authorization",
                                          "content-length"}));
}

TEST_F(BackendChannelTest, FailureTable) {
  // The JSON around the name takes 15 bytes, 13 before it and 2 after, so the body is exactly
  // kPairReplyLimit bytes long. The table sends it as it is and with one space more.
  const std::string body1300000 =
      R"({"username":")" + std::string(kPairReplyLimit - 15, 'a') + R"("})";
  ASSERT_EQ(body1300000.size(), kPairReplyLimit);
  struct Case {
    const char* what;
    TestReply reply;
    std::string error;  // "" for success
  } cases[] = {
      {"backend code before the status",
       TestReply::text(R"({"error":"session_expired"})", "application/json", 401),
       "session_expired"},
      {"backend code on 200", TestReply::text(R"({"error":"pair_expired"})", "application/json"),
       "pair_expired"},
      {"HTML error page", TestReply::text("<html><body>Bad gateway</body></html>", "text/html", 500),
       kPairUnavailable},
      {"204 with {}", TestReply::text("{}", "application/json", 204), "serviço HTTP 204"},
      {"204 without a body", TestReply::text("", "application/json", 204), "serviço HTTP 204"},
      {"503 with {}", TestReply::text("{}", "application/json", 503), "serviço HTTP 503"},
      {"200 without a body", TestReply::text("", "application/json"), kPairUnavailable},
      {"exactly the limit", TestReply::text(body1300000, "application/json"), ""},
      {"one byte past the limit", TestReply::text(body1300000 + " ", "application/json"),
       kPairUnavailable},
      {"members of the wrong type", TestReply::text(R"({"identity":"12"})", "application/json"),
       kPairUnavailable},
      {"redirect", TestReply::redirect("/functions/v1/podcasts-pairing/elsewhere"),
       kRedirectRefused},
      {"redirect with a backend code",
       [] {
         // The refusal of the redirect must win over the error code in its body.
         auto r = TestReply::redirect("/functions/v1/podcasts-pairing/elsewhere", 307);
         r.body = R"({"error":"x"})";
         return r;
       }(),
       kRedirectRefused},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    server.clearRoutes();
    server.route("/functions/v1/podcasts-pairing/start", c.reply);
    // The redirect's target would answer with success, so a client that followed it would fail
    // both the error check and the request count.
    server.route("/functions/v1/podcasts-pairing/elsewhere",
                 TestReply::text(R"({"status":"approved"})", "application/json"));
    // The server's list of requests grows over the whole table, so each case counts from here.
    const std::size_t before = server.requests().size();
    PairResponse failed;
    auto r = call("start", &failed);
    EXPECT_EQ(r ? "" : r.error().message, c.error);
    if (!r) {
      EXPECT_EQ(r.error().kind, ErrorKind::upstream);
    }
    // A backend code comes with the record it arrived in.
    if (c.error.ends_with("_expired")) {
      // Both backend codes in the table, session_expired and pair_expired, end this way.
      EXPECT_EQ(failed.error, c.error);
    }
    EXPECT_EQ(server.requests().size(), before + 1) << "one request, no redirect followed";
  }
}

TEST_F(BackendChannelTest, TimeLimitCancellationAndTransportErrors) {
  auto silent = TestReply::text("{}", "application/json");
  // Far longer than the limits used below, so a call that returns early was ended by its own limit
  // or context and not by the reply.
  silent.headerDelay = std::chrono::seconds(20);
  server.route("/functions/v1/podcasts-pairing/poll", silent);

  options.timeLimit = std::chrono::milliseconds(300);
  const auto start = std::chrono::steady_clock::now();
  auto r = call("poll");
  const auto took = std::chrono::steady_clock::now() - start;
  EXPECT_EQ(errorOf(r), "tempo limite esgotado");
  // Leaves room for a slow machine but stays well under the 20 second delay.
  EXPECT_LT(took, std::chrono::seconds(5));

  // The caller's context ends the call too.
  options.timeLimit = {};
  Context ctx;
  std::thread cancel([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    ctx.cancel();
  });
  r = call("poll", nullptr, ctx);
  cancel.join();
  EXPECT_EQ(errorOf(r), "pedido cancelado");
  // A context that runs out of time gives the same message as the time limit; an explicit cancel
  // has its own.
  r = call("poll", nullptr, Context().withTimeout(std::chrono::milliseconds(200)));
  EXPECT_EQ(errorOf(r), "tempo limite esgotado");

  // An untrusted certificate and a refused connection are the transport's own errors.
  options.caPEM = testing::makeTestCA({backendHost()}).caPEM;
  // The new CA covers the same host name, so the name is not what fails.
  r = call("poll");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, ErrorKind::upstream);
  EXPECT_NE(r.error().message.find("certificate"), std::string::npos) << r.error().message;
  // Trust is restored first, so that the next failure comes from the closed port.
  options.caPEM = ca.caPEM;
  server.stop();
  r = call("poll");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, ErrorKind::upstream);

  // A token that would break the header line is never sent.
  server.start();
  // The line break would end the Authorization line and start a header of its own. The server
  // listens again by now, so a closed port cannot be the cause of the failure.
  auto bad = pairRPC(Context(), "poll", "tok\r\nX-Other: 1", nlohmann::json::object(), options);
  EXPECT_FALSE(bad);
}

}  // namespace
}  // namespace kelvane
