// The service's pure logic without sockets: the gate's decisions, byte ranges, query and
// cookie reading, body decoding, the dispatcher's common rules and the page files.
#include <gtest/gtest.h>

#include "app/base/clock.h"
#include "app/library/model.h"
#include "app/service/api.h"
#include "app/service/app.h"
#include "app/service/byte_range.h"
#include "app/service/gate.h"
#include "app/service/pages.h"
#include "testing/service_client.h"

namespace kelvane {
// Declared outside the unnamed namespace so that it names a function of namespace kelvane. The
// tests below lean on its content: index.html, style.css, app.js, logo.png and logo.svg are
// present, notes.txt is not, and style.css is 25 bytes long and starts with "body".
PageSet fixturePages();

namespace {

constexpr std::string_view kHost = "127.0.0.1:4242";
// Parentheses matter here: braces would build a two-character string from 64 and 'a' instead of 64
// letters. The wrong-cookie case uses 64 letters 'b', so it differs in content and not in length.
const std::string kToken(64, 'a');

// Splits the target at its first '?' and decodes nothing: "/index.html?t=x" gives the path
// "/index.html" and the query "t=x". Without a '?' the search yields npos, so substr takes the
// whole target as the path and the query stays empty. The body is left for the caller to set.
Request makeRequest(std::string method, std::string target, std::vector<Header> headers) {
  Request req;
  req.method = std::move(method);
  req.target = std::move(target);
  const auto q = req.target.find('?');
  req.path = req.target.substr(0, q);
  if (q != std::string::npos) req.query = req.target.substr(q + 1);
  req.headers = std::move(headers);
  return req;
}

// Pins which check wins when several could fail. A POST with neither Origin nor cookie must report
// the origin, and a GET of "/" with the token must be exchanged although no session cookie exists
// yet.
TEST(Gate, DecidesInOrder) {
  const std::string cookie = "kelvane_session=" + kToken;
  const std::string origin = "http://" + std::string(kHost);
  struct Case {
    const char* label;
    const char* method;
    std::string target;
    std::vector<Header> headers;
    GateStep want;
  };
  const std::string goodHost(kHost);
  // A row that tests one refusal mostly keeps the other headers valid, so the refusal can have one
  // cause. In "/?t=x&t=<token>" the first value is x, so the token behind it does not count and
  // the missing cookie decides. With a valid cookie a wrong token does no harm: "/?t=abc" is then
  // served as a page.
  const Case cases[] = {
      {"localhost with the right port", "GET", "/api/state", {{"Host", "localhost:4242"}, {"Cookie", cookie}}, GateStep::refuseHost},
      {"another port", "GET", "/", {{"Host", "127.0.0.1:4243"}, {"Cookie", cookie}}, GateStep::refuseHost},
      {"no Host", "GET", "/", {{"Cookie", cookie}}, GateStep::refuseHost},
      {"Host in another case", "GET", "/", {{"Host", "127.0.0.1:4242 "}}, GateStep::refuseHost},
      {"POST without Origin, before the cookie", "POST", "/api/entry", {{"Host", goodHost}}, GateStep::refuseOrigin},
      {"POST with localhost Origin", "POST", "/api/entry", {{"Host", goodHost}, {"Origin", "http://localhost:4242"}, {"Cookie", cookie}}, GateStep::refuseOrigin},
      {"PUT without Origin", "PUT", "/", {{"Host", goodHost}, {"Cookie", cookie}}, GateStep::refuseOrigin},
      {"GET with the token", "GET", "/?t=" + kToken, {{"Host", goodHost}}, GateStep::exchangeToken},
      {"GET with the token, first value counts", "GET", "/?t=" + kToken + "&t=x", {{"Host", goodHost}}, GateStep::exchangeToken},
      {"GET with the token second", "GET", "/?t=x&t=" + kToken, {{"Host", goodHost}}, GateStep::refuseSession},
      {"GET with the token elsewhere", "GET", "/index.html?t=" + kToken, {{"Host", goodHost}}, GateStep::refuseSession},
      {"HEAD with the token", "HEAD", "/?t=" + kToken, {{"Host", goodHost}}, GateStep::refuseSession},
      {"wrong token, no cookie", "GET", "/?t=abc", {{"Host", goodHost}}, GateStep::refuseSession},
      {"wrong token, cookie", "GET", "/?t=abc", {{"Host", goodHost}, {"Cookie", cookie}}, GateStep::page},
      {"wrong cookie", "GET", "/api/state", {{"Host", goodHost}, {"Cookie", "kelvane_session=" + std::string(64, 'b')}}, GateStep::refuseSession},
      {"cookie among others", "GET", "/api/state", {{"Host", goodHost}, {"Cookie", "a=1; " + cookie + "; b=2"}}, GateStep::api},
      {"api route", "POST", "/api/entry", {{"Host", goodHost}, {"Origin", origin}, {"Cookie", cookie}}, GateStep::api},
      {"api with any method", "DELETE", "/api/x", {{"Host", goodHost}, {"Origin", origin}, {"Cookie", cookie}}, GateStep::api},
      {"/api without slash is a page", "GET", "/api", {{"Host", goodHost}, {"Cookie", cookie}}, GateStep::page},
      {"POST on a page path", "POST", "/style.css", {{"Host", goodHost}, {"Origin", origin}, {"Cookie", cookie}}, GateStep::refuseMethod},
  };
  for (const auto& c : cases) {
    const Request req = makeRequest(c.method, c.target, c.headers);
    // All rows share this line, so the label is what identifies a failing one.
    EXPECT_EQ(decideGate(kHost, kToken, req), c.want) << c.label;
  }
}

TEST(Gate, TokenExchangeSetsTheSessionCookie) {
  // The 303 makes the browser follow with a GET of "/", an address without the query, so the token
  // does not stay in the address bar.
  const Response res = gateResponse(GateStep::exchangeToken, kToken);
  EXPECT_EQ(res.status, 303);
  EXPECT_EQ(res.header("Location"), "/");
  // The whole header is compared, attributes included. HttpOnly keeps the cookie from page scripts
  // and SameSite=Strict keeps it off requests that come from other sites. Without an expiry it is
  // a session cookie.
  EXPECT_EQ(res.header("Set-Cookie"), "kelvane_session=" + kToken + "; Path=/; HttpOnly; SameSite=Strict");
  const Response refused = gateResponse(GateStep::refuseSession, kToken);
  EXPECT_EQ(refused.status, 401);
  EXPECT_EQ(refused.body, "Abre a aplicação através do executável Kelvane Podcasts.\n");
  EXPECT_EQ(refused.header("Content-Type"), "text/plain; charset=utf-8");
}

TEST(Request, QueryAndCookies) {
  // The query mixes the forms the reader must handle: percent escapes, '+' as a space, a broken
  // escape and a key without '='. The cookies are spread over two headers whose names differ in
  // case, and one value is quoted.
  Request req = makeRequest("GET", "/x?a=1&url=https%3A%2F%2Fe.x%2Ff%3Fq%3D1&q=hello+world&bad=%zz&bad=ok&empty", {{"Cookie", "x=1;y=\"2\""}, {"cookie", "z=3"}});
  EXPECT_EQ(req.queryValue("a"), "1");
  EXPECT_EQ(req.queryValue("url"), "https://e.x/f?q=1");
  EXPECT_EQ(req.queryValue("q"), "hello world");
  // The first "bad" holds %zz, which cannot be decoded, so that pair is passed over and the second
  // one supplies the value.
  EXPECT_EQ(req.queryValue("bad"), "ok");
  EXPECT_EQ(req.queryValue("empty"), "");
  // A missing key and an empty value both read as "", so a caller of queryValue cannot tell them
  // apart. A missing cookie is different: it gives nullopt.
  EXPECT_EQ(req.queryValue("missing"), "");
  EXPECT_EQ(req.cookie("y"), "2");
  EXPECT_EQ(req.cookie("z"), "3");
  EXPECT_EQ(req.cookie("w"), std::nullopt);
}

TEST(ByteRange, Decisions) {
  using K = RangeDecision;
  // Expected values for a content of 10 bytes. For whole and unsatisfiable the zeros in first and
  // length are fillers that are not compared.
  struct Case {
    const char* header;
    K::Kind kind;
    std::uint64_t first, length;
  };
  // Both ends of a range are inclusive, so 2-5 has 5 - 2 + 1 = 4 bytes. A suffix counts from the
  // end: -3 starts at 10 - 3 = 7, and -30 is cut to all 10 bytes but stays partial. 8-100 ends at
  // byte 9, which leaves 2 bytes. In a list, ranges past the end are dropped first: one survivor
  // is served, while two give the whole content.
  const Case cases[] = {
      {"", K::whole, 0, 0},
      {"bytes=0-0", K::partial, 0, 1},
      {"bytes=2-5", K::partial, 2, 4},
      {"bytes=5-", K::partial, 5, 5},
      {"bytes=-3", K::partial, 7, 3},
      {"bytes=-30", K::partial, 0, 10},
      {"bytes=8-100", K::partial, 8, 2},
      {"BYTES=0-1", K::partial, 0, 2},  // the unit is case-insensitive
      {"Bytes=2-5", K::partial, 2, 4},
      {"bytes=10-", K::unsatisfiable, 0, 0},  // the first byte past the end
      {"bytes=10-20, 12-", K::unsatisfiable, 0, 0},
      {"bytes=-0", K::unsatisfiable, 0, 0},
      // Anything that cannot be read is ignored: the whole content.
      {"bytes=5-2", K::whole, 0, 0},
      {"bytes=x-2", K::whole, 0, 0},
      {"bytes=5", K::whole, 0, 0},
      {"bytes=", K::whole, 0, 0},
      {"items=0-1", K::whole, 0, 0},
      {"bytes=0-1,4-5", K::whole, 0, 0},
      {"bytes=20-30, 2-3", K::partial, 2, 2},
  };
  for (const auto& c : cases) {
    const RangeDecision d = decideRange(c.header, 10);
    EXPECT_EQ(d.kind, c.kind) << c.header;
    if (c.kind == K::partial) {
      EXPECT_EQ(d.first, c.first) << c.header;
      EXPECT_EQ(d.length, c.length) << c.header;
    }
  }
}

TEST(Pages, ServesEmbeddedFilesByName) {
  const PageSet pages = fixturePages();
  // An assertion that stops the test, since the rows below need the fixture to hold its pages.
  ASSERT_NE(findPage(pages, "index.html"), nullptr);
  EXPECT_EQ(findPage(pages, "notes.txt"), nullptr) << "only page kinds are embedded";

  struct Case {
    const char* path;
    int status;
    const char* type;
  };
  // Paths are matched literally: a trailing slash or a ".." segment gives 404 and is not
  // normalised into a page name. The index page has "/" as its address, and its file name
  // redirects there.
  const Case cases[] = {
      {"/", 200, "text/html; charset=utf-8"},
      {"/style.css", 200, "text/css; charset=utf-8"},
      {"/app.js", 200, "text/javascript; charset=utf-8"},
      {"/logo.png", 200, "image/png"},
      {"/logo.svg", 200, "image/svg+xml"},
      {"/index.html", 301, ""},
      {"/notes.txt", 404, "text/plain; charset=utf-8"},
      {"/style.css/", 404, "text/plain; charset=utf-8"},
      {"/../style.css", 404, "text/plain; charset=utf-8"},
  };
  for (const auto& c : cases) {
    const Response res = servePage(pages, makeRequest("GET", c.path, {}));
    EXPECT_EQ(res.status, c.status) << c.path;
    EXPECT_EQ(res.header("Content-Type"), c.type) << c.path;
  }
  // The relative target resolves against /index.html to "/", whatever host and port the browser
  // used.
  EXPECT_EQ(servePage(pages, makeRequest("GET", "/index.html", {})).header("Location"), "./");
  EXPECT_EQ(servePage(pages, makeRequest("GET", "/nope", {})).body, "404 page not found\n");
  // Bytes 0 to 3 are four bytes, and the 25 in Content-Range is the size of the whole file. A
  // range that starts at 99 lies past that end and gives 416.
  const Response part = servePage(pages, makeRequest("GET", "/style.css", {{"Range", "bytes=0-3"}}));
  EXPECT_EQ(part.status, 206);
  EXPECT_EQ(part.body, "body");
  EXPECT_EQ(part.header("Content-Range"), "bytes 0-3/25");
  EXPECT_EQ(servePage(pages, makeRequest("GET", "/style.css", {{"Range", "bytes=99-"}})).status, 416);
}

// A body that must not be read.
class UntouchedBody final : public BodySource {
 public:
  // Returns valid JSON, so a dispatcher that did read the body would meet no error from it. The
  // flag is what gives the read away.
  Result<std::string> readAll(std::size_t) override {
    read = true;
    return std::string("{}");
  }
  bool read = false;
};

struct Sample {
  std::string name;
  int count = 0;
};
// The JSON library finds this by argument-dependent lookup, so it must stay in the same namespace
// as Sample. A missing key leaves the default, while a value of the wrong type, such as 5 for
// name, makes get_to throw. The decode test expects that to come back as a failed status.
void from_json(const nlohmann::json& j, Sample& s) {
  if (j.contains("name")) j.at("name").get_to(s.name);
  if (j.contains("count")) j.at("count").get_to(s.count);
}

TEST(Decode, BoundedAndStrictAboutTypes) {
  struct Case {
    const char* label;
    std::string body;
    std::int64_t limit;
    bool ok;
  };
  // The limit is inclusive: {"name":"a"} is 12 bytes and passes with 12. The outer object counts
  // as one level, so 511 arrays reach the allowed depth of 512 and 512 arrays exceed it. Those two
  // bodies stay well below 4096 bytes, so size cannot be what refuses them.
  const Case cases[] = {
      {"plain", R"({"name":"a","count":2})", 100, true},
      {"unknown keys ignored", R"({"name":"a","other":[1,2]})", 100, true},
      {"trailing text not read", R"({"name":"a"} trailing garbage)", 100, true},
      {"empty", "", 100, false},
      {"malformed", R"({"name":)", 100, false},
      {"wrong type", R"({"name":5})", 100, false},
      {"over the limit", R"({"name":"a"})", 5, false},
      {"negative limit counts as 0", R"({})", -1, false},
      {"exactly the limit", R"({"name":"a"})", 12, true},
      {"nested as deep as allowed", R"({"name":"a","x":)" + std::string(511, '[') + std::string(511, ']') + "}", 4096, true},
      {"nested deeper than allowed", R"({"name":"a","x":)" + std::string(512, '[') + std::string(512, ']') + "}", 4096, false},
  };
  for (const auto& c : cases) {
    // The request holds a pointer to this object, so it must outlive the decode call.
    StringBody body(c.body);
    Request req;
    req.body = &body;
    req.bodyLimit = c.limit;
    Sample target;
    const Status st = decode(req, target);
    EXPECT_EQ(st.has_value(), c.ok) << c.label;
    // Oversized, malformed and wrongly typed bodies share one message, so the reply does not say
    // which rule was broken.
    if (!st) {
      EXPECT_EQ(st.error().message, "pedido inválido") << c.label;
    }
  }
}

class Dispatcher : public ::testing::Test {
 protected:
  // The application is built over the store, and the store over the folder and the clock, so they
  // are created in that order.
  void SetUp() override {
    dir_ = makeTempFolder("kelvane-dispatch");
    store_ = std::move(*loadStore(dir_, clock_));
    app_ = newApp(*store_, nullptr, std::string(kHost), fixturePages());
  }
  void TearDown() override {
    // Teardown runs in reverse: the application goes before the store it refers to, and both go
    // before their folder is deleted.
    app_.reset();
    store_.reset();
    std::filesystem::remove_all(dir_);
  }
  // Sends a request through the whole of handle, gate included. The Host, Origin and cookie are
  // therefore valid, with the token taken from the running application, and what a test sees is
  // the decision behind the gate. The path may carry a query, and a null body stands for a request
  // without one.
  Response call(std::string method, std::string path, BodySource* body) {
    Request req = makeRequest(std::move(method), std::move(path),
                              {{"Host", std::string(kHost)},
                               {"Origin", "http://" + std::string(kHost)},
                               {"Cookie", "kelvane_session=" + app_->token}});
    req.body = body;
    return handle(*app_, req);
  }

  std::filesystem::path dir_;
  // Must stay declared before store_: members are destroyed in reverse order, so the clock
  // outlives the store that was loaded with it.
  ManualClock clock_;
  std::unique_ptr<Store> store_;
  std::unique_ptr<App> app_;
};

TEST_F(Dispatcher, MethodIsCheckedBeforeTheBody) {
  // One body serves all three calls. The flag is checked after the first and again at the end, so
  // a read in any of them shows.
  UntouchedBody body;
  const Response wrong = call("GET", "/api/entry", &body);
  EXPECT_EQ(wrong.status, 405);
  EXPECT_EQ(wrong.body, "{\"error\":\"método inválido\"}\n");
  EXPECT_EQ(wrong.header("Content-Type"), "application/json; charset=utf-8");
  EXPECT_FALSE(body.read);
  EXPECT_EQ(call("POST", "/api/state", &body).status, 405);
  EXPECT_EQ(call("put", "/api/alive", &body).status, 405) << "methods compare exactly";
  EXPECT_FALSE(body.read);
}

TEST_F(Dispatcher, ExactPathsOnly) {
  // No trailing slash is stripped, no case is folded and no prefix matches. "/api/" itself counts
  // as an API path with no route.
  for (const char* path : {"/api/state/", "/api/State", "/api/", "/api/alive/x", "/api/nothing"}) {
    const Response res = call("GET", path, nullptr);
    EXPECT_EQ(res.status, 404) << path;
    EXPECT_EQ(res.body, "404 page not found\n") << path;
  }
  // The query is split off before the route is looked up, so it does not affect the match.
  EXPECT_EQ(call("GET", "/api/alive?x=1", nullptr).body, "{\"ok\":true}\n");
}

TEST_F(Dispatcher, SecurityHeadersOnEveryKindOfReply) {
  // Blanks alone are not JSON, so this body fails to decode whatever size limit applies.
  StringBody big(std::string(40000, ' '));
  // The order matters: the oversized POST is the sixth entry, and replies[5] below picks it out.
  std::vector<Response> replies = {call("GET", "/api/alive", nullptr), call("GET", "/", nullptr),
                                   call("GET", "/nope", nullptr), call("POST", "/x", nullptr),
                                   call("GET", "/api/entry", nullptr), call("POST", "/api/entry", &big)};
  // The two requests built by hand skip call's headers, so the gate turns them away. Its refusals
  // must carry the same headers as the replies of the routes.
  Request noCookie = makeRequest("GET", "/", {{"Host", std::string(kHost)}});
  replies.push_back(handle(*app_, noCookie));
  Request badHost = makeRequest("GET", "/", {});
  replies.push_back(handle(*app_, badHost));
  for (const auto& res : replies) {
    const std::string label = std::to_string(res.status) + " " + res.body;
    EXPECT_EQ(res.header("X-Content-Type-Options"), "nosniff") << label;
    EXPECT_EQ(res.header("Referrer-Policy"), "no-referrer") << label;
    EXPECT_EQ(res.header("Cache-Control"), "no-store") << label;
    EXPECT_EQ(res.header("X-Frame-Options"), "DENY") << label;
    // Pins the opening of the policy, so directives after it can change without breaking this
    // test.
    EXPECT_TRUE(res.header("Content-Security-Policy").starts_with("default-src 'self'; script-src 'self';")) << label;
  }
  EXPECT_EQ(replies[5].status, 400);
  EXPECT_EQ(replies[5].body, "{\"error\":\"pedido inválido\"}\n");
}

}  // namespace
}  // namespace kelvane
