// The catalogue's routes through the real dispatcher, with the real store on a temporary
// folder and the real fetcher reaching the TLS doubles.
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>

#include "app/base/clock.h"
#include "app/base/json_text.h"
#include "app/catalog/extras_v1.h"
#include "app/catalog/fetcher.h"
#include "build_config.h"
#include "app/library/model.h"
#include "app/service/api.h"
#include "app/service/app.h"
#include "app/service/opml.h"
#include "app/service/service.h"
#include "platform/platform.h"
#include "testing/fake_services.h"
#include "testing/service_client.h"

namespace kelvane {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using testing::FakePublisher;

// The body is kept twice because replies such as the OPML export are not JSON, and because some
// tests compare the exact text.
struct Reply {
  int status;
  json body;
  Response raw;
};

// Gives each test its own store folder, network doubles and App, and sends requests straight to
// api() without opening a socket.
class CatalogRoutes : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id and test name keep parallel runs apart; the folder is cleared first in case
    // an earlier run with the same name left files behind.
    dir = fs::temp_directory_path() /
          ("kelvane-catalog-" + std::to_string(::getpid()) + "-" +
           ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir);
    fs::create_directories(dir);
    // The store saves through this function. It reads failWrites at every write, so a test can
    // make saves fail midway and then let them work again.
    auto loaded = loadStore(
        dir, clock, [this](const fs::path& t, std::string_view d, std::string_view s) -> Status {
          if (failWrites) return internal("disco cheio");
          return platform::writeFileAtomic(t, d, s);
        });
    ASSERT_TRUE(loaded) << loaded.error().message;
    store = std::move(*loaded);
    fetcher = std::make_unique<Fetcher>(net.fetcherOptions());
    app = newApp(*store, fetcher.get(), "127.0.0.1:1");
  }
  // The App was given the store and the fetcher, so it goes first, before the folder is removed.
  void TearDown() override {
    app.reset();
    fs::remove_all(dir);
  }

  // Splits the target at the first question mark. Without one, the path is the whole target and
  // the query is empty.
  Reply call(const std::string& method, const std::string& target, const std::string& body = "") {
    Request req;
    req.method = method;
    req.target = target;
    const auto q = target.find('?');
    req.path = target.substr(0, q);
    req.query = q == std::string::npos ? "" : target.substr(q + 1);
    StringBody source(body);
    // The request holds a plain pointer to this local, which works because api() has returned
    // before source goes out of scope.
    req.body = &source;
    Response res = api(*app, req);
    // With exceptions turned off, text that is not JSON gives a discarded value instead of
    // throwing, so such replies must be checked through raw.
    json parsed = json::parse(res.body, nullptr, false);
    return {res.status, parsed, res};
  }
  Reply post(const std::string& target, const json& body) {
    return call("POST", target, body.dump());
  }

  // Members are destroyed in reverse order. The fetcher therefore goes before the network it talks
  // to, and the store before the clock and the failWrites flag that its write function reads.
  ManualClock clock;
  fs::path dir;
  std::atomic<bool> failWrites = false;
  testing::TestNetwork net;
  std::unique_ptr<Store> store;
  std::unique_ptr<Fetcher> fetcher;
  std::unique_ptr<App> app;
};

json err(const char* message) { return {{"error", message}}; }

TEST_F(CatalogRoutes, Feed) {
  net.publisher.feed(
      "/feed.xml",
      "<rss><channel><title>Show</title><item><title>One</title>"
      "<enclosure url=\"https://feeds.test/1.mp3\" type=\"audio/mpeg\"/></item></channel></rss>");
  net.publisher.feed("/empty.xml", "<rss><channel><title>Empty</title></channel></rss>");
  net.publisher.feed("/broken.xml", "<rss><channel><title>Broken</title>");

  const auto ok = call("GET", "/api/feed?url=" + FakePublisher::url("/feed.xml"));
  ASSERT_EQ(ok.status, 200) << ok.raw.body;
  EXPECT_EQ(ok.body["podcast"], (json{{"title", "Show"},
                                      {"feed", "https://feeds.test/feed.xml"},
                                      {"artwork", ""},
                                      {"author", ""}}));
  ASSERT_EQ(ok.body["episodes"].size(), 1u);
  EXPECT_EQ(ok.body["episodes"][0]["url"], "https://feeds.test/1.mp3");
  // The item carries no guid, so its id is the address of the enclosure.
  EXPECT_EQ(ok.body["episodes"][0]["id"], "https://feeds.test/1.mp3");

  const auto empty = call("GET", "/api/feed?url=" + FakePublisher::url("/empty.xml"));
  EXPECT_EQ(empty.body["episodes"], json::array());

  // A missing address is refused with the same text as an unacceptable one, and with 502 rather
  // than the 400 that the chapters route gives.
  EXPECT_EQ(call("GET", "/api/feed").body, err("apenas endereços HTTPS públicos são aceites"));
  EXPECT_EQ(call("GET", "/api/feed").status, 502);
  EXPECT_EQ(call("GET", "/api/feed?url=" + FakePublisher::url("/missing")).body,
            err("servidor do podcast respondeu HTTP 404"));
  const auto broken = call("GET", "/api/feed?url=" + FakePublisher::url("/broken.xml"));
  EXPECT_EQ(broken.status, 502);
  // The parser's own wording reaches the page inside the error, so the test looks for a part of it
  // and not the full message.
  EXPECT_NE(broken.body["error"].get<std::string>().find("XML syntax error"), std::string::npos);
  EXPECT_EQ(call("POST", "/api/feed?url=x").status, 405);
  EXPECT_TRUE(store->snapshot().subscriptions.empty());  // opening a feed stores nothing
}

TEST_F(CatalogRoutes, SearchAsksTheDirectoryOnlyForUsableTerms) {
  // No parameter, an empty one, plus signs that decode to blanks, and raw blanks: each is answered
  // with an empty list and status 200, not an error.
  for (const std::string& q :
       {std::string(), std::string("q="), std::string("q=+++"), "q=" + std::string(300, ' ')}) {
    const auto r = call("GET", "/api/search?" + q);
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.body, json::array()) << q;
  }
  // The escape %C3%A3 is one character of two bytes. Ninety-one of them are 182 bytes and are
  // refused, while ninety are 180 and are sent, so the limit counts decoded bytes and not the 546
  // characters in the address.
  std::string tooLong = "q=";
  for (int i = 0; i < 91; ++i) tooLong += "%C3%A3";  // 182 bytes
  EXPECT_EQ(call("GET", "/api/search?" + tooLong).body, json::array());
  EXPECT_TRUE(net.directory.searches().empty());

  std::string longest = "q=";
  for (int i = 0; i < 90; ++i) longest += "%C3%A3";  // 180 bytes
  call("GET", "/api/search?" + longest);
  EXPECT_EQ(net.directory.searches().size(), 1u);
}

TEST_F(CatalogRoutes, SearchQueryAndCountry) {
  struct Case {
    const char* country;
    const char* sent;
  } cases[] = {{"BR", "BR"}, {"", "PT"}, {"BRA", "PT"}, {"us", "us"}};
  // A two-letter country is sent as stored, even in lower case; an empty or three-letter one falls
  // back to PT.
  for (const auto& c : cases) {
    ASSERT_TRUE(store->mutate([&](State& s) -> Status {
      s.settings.country = c.country;
      return {};
    }));
    call("GET", "/api/search?q=%20Ci%C3%AAncia%20%26%20vida%20");
    const auto seen = net.directory.searches();
    ASSERT_FALSE(seen.empty());
    // The term is decoded, trimmed and encoded again, so the inner blanks that arrived as %20
    // leave as plus signs, and the parameters go out in alphabetical order.
    EXPECT_EQ(seen.back().query,
              std::string("country=") + c.sent +
                  "&entity=podcast&limit=50&media=podcast&term=Ci%C3%AAncia+%26+vida")
        << c.country;
    EXPECT_EQ(seen.back().header("User-Agent"), std::string("KelvanePodcasts-") + build::kPlatformName + "/1.0.2");
  }
}

TEST_F(CatalogRoutes, SearchResults) {
  // The first entry falls back to the 100-pixel artwork because the larger one is not HTTPS, and
  // its texts are trimmed. A repeated feed keeps the first entry; an http feed, a missing feed and
  // a missing name drop the entry. A name of blanks is different: the entry stays, with an empty
  // title.
  net.directory.results(json::array({
      {{"feedUrl", "https://a.test/feed"},
       {"collectionName", " A "},
       {"artistName", " Ana "},
       {"artworkUrl600", "http://a.test/600.jpg"},
       {"artworkUrl100", " https://a.test/100.jpg "}},
      {{"feedUrl", "https://a.test/feed"}, {"collectionName", "A again"}},
      {{"feedUrl", "http://b.test/feed"}, {"collectionName", "B"}},
      {{"feedUrl", "https://c.test/feed"}},
      {{"feedUrl", "https://d.test/feed"},
       {"collectionName", "   "},
       {"artworkUrl600", "https://d.test/600.jpg"}},
      {{"collectionName", "no feed"}},
  }));
  const auto r = call("GET", "/api/search?q=a");
  ASSERT_EQ(r.status, 200) << r.raw.body;
  EXPECT_EQ(r.body, json::parse(R"([
    {"title": "A", "feed": "https://a.test/feed", "artwork": "https://a.test/100.jpg", "author": "Ana"},
    {"title": "", "feed": "https://d.test/feed", "artwork": "https://d.test/600.jpg", "author": ""}])"));

  // One byte over 8 MiB. The blanks would not parse as JSON either, so the message shows that size
  // is what refused them.
  net.directory.server.route("/search", [](const testing::TestRequest&) {
    return testing::TestReply::text(std::string(8 * 1024 * 1024 + 1, ' '), "application/json");
  });
  EXPECT_EQ(call("GET", "/api/search?q=a").body, err("resposta demasiado grande"));
  net.directory.server.route("/search", [](const testing::TestRequest&) {
    return testing::TestReply::text("{\"results\": [", "application/json");
  });
  const auto bad = call("GET", "/api/search?q=a");
  EXPECT_EQ(bad.status, 502);
  net.directory.server.route("/search", [](const testing::TestRequest&) {
    return testing::TestReply::text("busy", "text/plain", 503);
  });
  EXPECT_EQ(call("GET", "/api/search?q=a").body, err("servidor do podcast respondeu HTTP 503"));
}

TEST_F(CatalogRoutes, Chapters) {
  // Chapters come back sorted by start with trimmed titles. At 60 the first one listed, "Second",
  // wins over "Duplicate". Blank or absent titles are dropped, as are starts below 0 or above
  // 604800; both ends of that range are accepted.
  net.publisher.chapters("/c.json", R"({"version": "1.2", "chapters": [
      {"startTime": 60, "title": "Second"}, {"startTime": 0, "title": " First "},
      {"startTime": 60, "title": "Duplicate"}, {"startTime": 30, "title": "   "},
      {"startTime": 604800, "title": "Last"}, {"startTime": 604801, "title": "Too late"},
      {"startTime": -1, "title": "Negative"}, {"title": "No start"}, {"startTime": 10, "img": "x.png"}]})");
  net.publisher.chapters("/bad.json", "{\"chapters\": [");
  net.publisher.chapters("/typed.json", R"({"chapters": [{"startTime": "10", "title": "x"}]})");
  net.publisher.chapters("/none.json", R"({"version": "1.2"})");

  const auto r = call("GET", "/api/chapters?url=" + FakePublisher::url("/c.json"));
  ASSERT_EQ(r.status, 200) << r.raw.body;
  // "No start" has start 0, the start of an accepted chapter: dropped.
  EXPECT_EQ(r.body,
            json::parse(R"([{"start": 0, "title": "First"}, {"start": 60, "title": "Second"},
                                    {"start": 604800, "title": "Last"}])"));
  EXPECT_EQ(call("GET", "/api/chapters?url=" + FakePublisher::url("/none.json")).body,
            json::array());
  EXPECT_EQ(call("GET", "/api/chapters?url=http://feeds.test/c.json").body,
            err("endereço inválido"));
  EXPECT_EQ(call("GET", "/api/chapters?url=http://feeds.test/c.json").status, 400);
  // The query alone is 4096 characters, so the whole address is longer still and gets the same
  // message as a non-HTTPS one.
  EXPECT_EQ(
      call("GET", "/api/chapters?url=" + FakePublisher::url("/c.json?" + std::string(4096, 'x')))
          .body,
      err("endereço inválido"));
  // A fetch that fails gives 502, while a document that arrives but cannot be read gives 400. A
  // start of the wrong type spoils the whole document instead of dropping one chapter.
  EXPECT_EQ(call("GET", "/api/chapters?url=" + FakePublisher::url("/gone.json")).status, 502);
  EXPECT_EQ(call("GET", "/api/chapters?url=" + FakePublisher::url("/bad.json")).status, 400);
  EXPECT_EQ(call("GET", "/api/chapters?url=" + FakePublisher::url("/typed.json")).status, 400);
  EXPECT_EQ(call("POST", "/api/chapters").body, err("método inválido"));
}

TEST_F(CatalogRoutes, LocalExtras) {
  // With nothing stored the reply is null, not an empty object.
  EXPECT_EQ(call("GET", "/api/local-extras").body, json(nullptr));
  EXPECT_EQ(post("/api/local-extras", {{"key", "queue-v1"}, {"value", {1, 2}}}).body,
            (json{{"ok", true}}));
  EXPECT_EQ(post("/api/local-extras", {{"key", "silence-general"}, {"value", true}}).status, 200);
  EXPECT_EQ(call("GET", "/api/local-extras").body,
            (json{{"queue-v1", {1, 2}}, {"silence-general", true}}));
  // Sending null removes the key, so the next read no longer lists it.
  EXPECT_EQ(post("/api/local-extras", {{"key", "queue-v1"}, {"value", nullptr}}).status, 200);
  EXPECT_EQ(call("GET", "/api/local-extras").body, (json{{"silence-general", true}}));

  // Two messages are at work: "pedido inválido" for a body that cannot be read as the expected
  // object or is too large, and "opção local inválida" for a readable body with an unusable key or
  // value. The value one byte too big has 749,999 letters plus two quotes, 750,001 bytes. In the
  // last row the letters alone fill 1 MiB, so the body exceeds it.
  struct Case {
    const char* label;
    std::string body;
    json reply;
  } refusals[] = {
      {"blank in key", json{{"key", "a b"}, {"value", 1}}.dump(), err("opção local inválida")},
      {"empty key", json{{"key", ""}, {"value", 1}}.dump(), err("opção local inválida")},
      {"long key", json{{"key", std::string(121, 'k')}, {"value", 1}}.dump(),
       err("opção local inválida")},
      {"no value", json{{"key", "k"}}.dump(), err("opção local inválida")},
      {"value one byte too big",
       json{{"key", "k"}, {"value", std::string(750'000 - 1, 'v')}}.dump(),
       err("opção local inválida")},
      {"not an object", "[1]", err("pedido inválido")},
      {"not json", "{", err("pedido inválido")},
      {"key of the wrong type", json{{"key", 5}, {"value", 1}}.dump(), err("pedido inválido")},
      {"body over 1 MiB", json{{"key", "k"}, {"value", std::string(1'048'576, 'v')}}.dump(),
       err("pedido inválido")},
  };
  for (const auto& c : refusals) {
    const auto r = call("POST", "/api/local-extras", c.body);
    EXPECT_EQ(r.status, 400) << c.label;
    EXPECT_EQ(r.body, c.reply) << c.label;
  }
  // Exactly 750,000 bytes (with its quotes) is accepted.
  EXPECT_EQ(
      post("/api/local-extras", {{"key", "k"}, {"value", std::string(750'000 - 2, 'v')}}).status,
      200);
  EXPECT_EQ(call("PUT", "/api/local-extras").body, err("método inválido"));
}

// A value comes back as the text it was sent in: key order, number forms and escapes kept.
TEST_F(CatalogRoutes, LocalExtrasKeptVerbatim) {
  // Each of these would change if it were parsed and written again: member order, trailing zeros,
  // a number too large for 64 bits, escapes, inner blanks and a repeated name.
  const std::string values[] = {
      R"({"z":1,"a":2.50})",
      "12345678901234567890123",
      "[1.0, 2e3, -0.0, 1E-7]",
      R"("caf\u00e9 \/ x")",
      R"({ "spaced" : [ 1 , 2 ] ,"nested":{"b":[],"a":{}}})",
      R"({"dup":1,"dup":2})",
  };
  std::string expected = "{";
  for (std::size_t i = 0; i < std::size(values); ++i) {
    const std::string key = "k" + std::to_string(i);
    // The blanks before the value and the blank and newline after it belong to the body, not to
    // the value, and must not come back.
    const std::string body = R"({"key": ")" + key + R"(", "value":  )" + values[i] + " \n}";
    EXPECT_EQ(call("POST", "/api/local-extras", body).status, 200) << values[i];
    expected += std::string(i == 0 ? "" : ",") + "\"" + key + "\":" + values[i];
  }
  // Compares the raw text, since parsing would hide the very differences under test. The reply
  // ends with a newline.
  EXPECT_EQ(call("GET", "/api/local-extras").raw.body, expected + "}\n");
  // Markup characters come back escaped, as in every reply; the value is the same.
  EXPECT_EQ(call("POST", "/api/local-extras", R"({"key":"m","value":["<b>&"]})").status, 200);
  EXPECT_EQ(call("GET", "/api/local-extras").body["m"], json::array({"<b>&"}));
}

// Sizes are those of the texts as sent, white space included.
TEST_F(CatalogRoutes, LocalExtrasLimitsMeasureTheText) {
  // Makes an empty array stretched with blanks to an exact size, so a large text carries almost no
  // data. The two brackets count towards the size.
  const auto padded = [](std::size_t size) { return "[" + std::string(size - 2, ' ') + "]"; };
  struct Case {
    std::size_t size;
    int status;
  } cases[] = {{750'000, 200}, {750'001, 400}};
  for (const auto& c : cases) {
    const std::string body = R"({"key":"k","value":)" + padded(c.size) + "}";
    EXPECT_EQ(call("POST", "/api/local-extras", body).status, c.status) << c.size;
  }
  // The refused 750,001-byte value used the same key, and the accepted one is still in place.
  EXPECT_EQ(store->snapshot().localExtras.at("k").text.size(), 750'000u);
  // Two such values and a third of 597,152 bytes fill the 2,097,152 bytes exactly.
  for (const char* k : {"a", "b"}) {
    ASSERT_EQ(call("POST", "/api/local-extras", std::string(R"({"key":")") + k + R"(","value":)" +
                                                    padded(650'000) + "}")
                  .status,
              200);
  }
  // By now k holds 750,000 bytes and a and b 650,000 each, 2,050,000 in total. That leaves 47,152
  // of the 2,097,152 bytes, so 47,153 is refused and 47,152 fits exactly. Key names are not part
  // of the sum.
  EXPECT_EQ(call("POST", "/api/local-extras", R"({"key":"c","value":)" + padded(47'153) + "}").body,
            err("limite de preferências locais"));
  EXPECT_EQ(call("POST", "/api/local-extras", R"({"key":"c","value":)" + padded(47'152) + "}").status,
            200);
}

// Every value the route accepts can be loaded again: the deepest one is saved and read
// back by a new start; deeper ones are refused before anything is stored.
TEST_F(CatalogRoutes, LocalExtrasDepthIsBoundedAndTheFileLoads) {
  // nested(3) gives [[[]]], so the argument is the number of arrays inside one another.
  const auto nested = [](int depth) { return std::string(depth, '[') + std::string(depth, ']'); };
  struct Case {
    int depth;
    int status;
  } cases[] = {{kExtraDepthMax, 200}, {kExtraDepthMax + 1, 400}, {kMaxJSONDepth - 1, 400},
               {kMaxJSONDepth - 2, 400}};
  // The body's own object adds a level: a value nested kMaxJSONDepth - 1 deep makes a body of
  // exactly kMaxJSONDepth. The expected message is the one for values, so the value is refused and
  // not the body.
  for (const auto& c : cases) {
    const auto r = call("POST", "/api/local-extras",
                        R"({"key":"deep","value":)" + nested(c.depth) + "}");
    EXPECT_EQ(r.status, c.status) << c.depth;
    if (c.status != 200) {
      EXPECT_EQ(r.body, err("opção local inválida")) << c.depth;
    }
  }
  // The App is dropped before the store it uses; loading the same folder again then shows what
  // reached the disk. A refused value under the key "deep" would have replaced the accepted one.
  app.reset();
  store.reset();
  auto again = loadStore(dir, clock);
  ASSERT_TRUE(again) << again.error().message;
  EXPECT_EQ(again->get()->snapshot().localExtras.at("deep").text, nested(kExtraDepthMax));
}

TEST_F(CatalogRoutes, LocalExtrasLimitsRollBack) {
  // Three values of 690,000 bytes fit in the 2,097,152 bytes of all values; a fourth does not.
  const std::string big(690'000 - 2, 'v');
  for (const char* k : {"a", "b", "c"})
    EXPECT_EQ(post("/api/local-extras", {{"key", k}, {"value", big}}).status, 200);
  const State before = store->snapshot();
  EXPECT_EQ(post("/api/local-extras", {{"key", "d"}, {"value", big}}).body,
            err("limite de preferências locais"));
  EXPECT_EQ(store->snapshot(), before);
  // Replacing a value counts only the new one.
  EXPECT_EQ(post("/api/local-extras", {{"key", "a"}, {"value", big}}).status, 200);

  // Seeds the store directly, past the route. The small numbers leave plenty of bytes free, so the
  // refusal that follows can come only from the count of 100 keys, though its message is the same
  // as for bytes.
  ASSERT_TRUE(store->mutate([](State& s) -> Status {
    s.localExtras.clear();
    for (int i = 0; i < 100; ++i) s.localExtras["k" + std::to_string(i)] = nlohmann::json(i);
    return {};
  }));
  EXPECT_EQ(post("/api/local-extras", {{"key", "k100"}, {"value", 1}}).body,
            err("limite de preferências locais"));
  EXPECT_EQ(post("/api/local-extras", {{"key", "k99"}, {"value", 2}}).status, 200);  // existing key
  EXPECT_EQ(store->snapshot().localExtras.size(), 100u);

  // A failed save leaves memory and disk as they were.
  std::ifstream file(dir / "library.json");
  // Reads the whole file, to be compared with its content after the failed save.
  const std::string onDisk((std::istreambuf_iterator<char>(file)), {});
  const State saved = store->snapshot();
  failWrites = true;
  // The text given by the write function reaches the page unchanged.
  EXPECT_EQ(post("/api/local-extras", {{"key", "k1"}, {"value", "new"}}).body, err("disco cheio"));
  failWrites = false;
  EXPECT_EQ(store->snapshot(), saved);
  std::ifstream again(dir / "library.json");
  EXPECT_EQ(std::string((std::istreambuf_iterator<char>(again)), {}), onDisk);
}

TEST(AutoFor, OverrideOrSetting) {
  // A podcast's own "auto" decides when it can be read; otherwise the general setting does. The
  // options are read as a whole: a "speed" of the wrong type under b.test makes the valid false
  // under a.test count for nothing, and the result is the setting, true.
  struct Case {
    const char* label;
    const char* options;  // nullptr: no podcast-options
    bool general;
    bool expected;
  } cases[] = {
      {"override off beats the setting", R"({"https://a.test/f": {"auto": false}})", true, false},
      {"override on beats the setting", R"({"https://a.test/f": {"auto": true, "speed": 1.5}})",
       false, true},
      {"override without auto", R"({"https://a.test/f": {"speed": 1.5}})", true, true},
      {"other podcast only", R"({"https://b.test/f": {"auto": false}})", true, true},
      {"no option", nullptr, false, false},
      {"malformed option", R"("yes")", true, true},
      {"wrong type anywhere spoils it all",
       R"({"https://a.test/f": {"auto": false}, "https://b.test/f": {"speed": "x"}})", true, true},
      {"null override", R"({"https://a.test/f": null})", true, true},
  };
  for (const auto& c : cases) {
    State s;
    s.settings.autoDownload = c.general;
    // A null pointer leaves the key out of the extras, which differs from storing a JSON null.
    if (c.options != nullptr) s.localExtras["podcast-options"] = json::parse(c.options);
    EXPECT_EQ(autoFor(s, "https://a.test/f"), c.expected) << c.label;
  }
}

TEST_F(CatalogRoutes, SpaceByPodcast) {
  // Adds an entry marked as downloaded and, when bytes is above zero, a media file of that size.
  // Zero leaves the path untouched, for entries whose file is missing or is something else.
  auto add = [&](const std::string& feed, const std::string& title, const std::string& url,
                 std::size_t bytes) {
    const std::string k = key(url);
    ASSERT_TRUE(store->mutate([&](State& s) -> Status {
      Entry e;
      e.podcast = {title, feed, "", ""};
      e.episode.url = url;
      e.downloaded = true;
      s.entries[k] = e;
      return {};
    }));
    // The stream is a temporary, so the file is flushed and closed at the end of this statement,
    // before a request measures it.
    if (bytes > 0) std::ofstream(store->mediaPath(k), std::ios::binary) << std::string(bytes, 'm');
  };
  add("https://a.test/f", "A", "https://a.test/1.mp3", 10'000);
  add("https://a.test/f", "A", "https://a.test/2.mp3", 20'000);
  add("https://b.test/f", "B", "https://b.test/1.mp3", 25'000);
  add("https://c.test/f", "C", "https://c.test/missing.mp3", 0);
  // A folder stands where the media file should be, and podcast D is left out just like C, whose
  // file does not exist.
  fs::create_directories(store->mediaPath(key("https://d.test/dir.mp3")));
  add("https://d.test/f", "D", "https://d.test/dir.mp3", 0);
  const auto r = call("GET", "/api/space-by-podcast");
  ASSERT_EQ(r.status, 200);
  // A is the sum of its two files, 10,000 + 20,000, and comes ahead of B although B has the
  // largest single file.
  EXPECT_EQ(r.body,
            json::parse(R"([{"title": "A", "bytes": 30000}, {"title": "B", "bytes": 25000}])"));
  EXPECT_EQ(call("POST", "/api/space-by-podcast").status, 405);
}

TEST_F(CatalogRoutes, OPMLExportAndImport) {
  const auto none = call("GET", "/api/opml");
  EXPECT_EQ(none.status, 200);
  EXPECT_EQ(none.raw.header("Content-Type"), "text/xml; charset=utf-8");
  EXPECT_EQ(none.raw.header("Content-Disposition"),
            "attachment; filename=\"kelvane-podcasts.opml\"");
  EXPECT_EQ(none.raw.body, writeOPML({}));

  const std::vector<Podcast> mine = {{"b & c", "https://b.test/f", "https://b.test/i.png", "Bia"},
                                     {"A", "https://a.test/f", "", ""}};
  ASSERT_TRUE(store->mutate([&](State& s) -> Status {
    for (const auto& p : mine) s.subscriptions[p.feed] = p;
    return {};
  }));
  const std::string exported = call("GET", "/api/opml").raw.body;
  EXPECT_NE(exported.find("text=\"b &amp; c\""), std::string::npos);
  EXPECT_LT(exported.find("https://a.test/f"), exported.find("https://b.test/f"));  // by title

  // The exported text still lists both podcasts, so importing it after this removal finds one new
  // and one already known.
  ASSERT_TRUE(store->mutate([](State& s) -> Status {
    s.subscriptions.erase("https://a.test/f");
    return {};
  }));
  EXPECT_EQ(post("/api/opml", {{"xml", exported}}).body, (json{{"added", 1}}));
  EXPECT_EQ(store->snapshot().subscriptions.at("https://a.test/f"),
            (Podcast{"A", "https://a.test/f", "", ""}));
  // The export carries neither artwork nor author, so overwriting a known podcast on import would
  // erase both.
  EXPECT_EQ(store->snapshot().subscriptions.at("https://b.test/f"), mine[0]);  // kept as it was
  EXPECT_EQ(post("/api/opml", {{"xml", exported}}).body, (json{{"added", 0}}));

  EXPECT_EQ(post("/api/opml", {{"xml", "<rss/>"}}).body, err("OPML inválido"));
  // A missing xml member is treated as a document that cannot be read, while one of the wrong type
  // makes the request itself invalid.
  EXPECT_EQ(post("/api/opml", json::object()).body, err("OPML inválido"));
  EXPECT_EQ(post("/api/opml", {{"xml", 5}}).body, err("pedido inválido"));
  EXPECT_EQ(call("POST", "/api/opml", "[]").body, err("pedido inválido"));
  // The blanks alone are 4 MiB, so the body with its wrapping is larger and is refused as a
  // request, before the OPML message could apply.
  EXPECT_EQ(post("/api/opml", {{"xml", std::string(4'194'304, ' ')}}).body, err("pedido inválido"));
  EXPECT_EQ(call("PUT", "/api/opml").status, 405);

  // When the save fails, the podcast that was about to be added must not stay in memory either.
  const State before = store->snapshot();
  failWrites = true;
  const auto full = post("/api/opml", {{"xml", writeOPML({{"New", "https://n.test/f", "", ""}})}});
  failWrites = false;
  EXPECT_EQ(full.status, 400);
  EXPECT_EQ(full.body, err("disco cheio"));
  EXPECT_EQ(store->snapshot(), before);
}

// Over the real HTTP service: a page that drops its request stops the publisher fetch at once
// (the publisher would answer only after 20 s).
TEST(CatalogService, AbandonedRequestStopsTheFetch) {
  testing::TestNetwork net;
  // Atomic because the publisher double changes it while the test thread polls it.
  std::atomic<int> asked = 0;
  net.publisher.server.route("/slow.xml", [&](const testing::TestRequest&) {
    ++asked;
    testing::TestReply r = testing::TestReply::text("<rss/>", "application/rss+xml");
    r.headerDelay = std::chrono::seconds(20);
    return r;
  });
  const fs::path dir = makeTempFolder("kelvane-catalog-service");
  SystemClock clock;
  auto store = loadStore(dir, clock);
  ASSERT_TRUE(store);
  Fetcher fetcher(net.fetcherOptions());
  auto service = openService(**store, &fetcher);
  ASSERT_TRUE(service) << service.error().message;
  // serve() keeps its thread busy until close() is called, so it runs beside the test.
  std::thread serving([&] { (void)(*service)->serve(); });
  {
    HttpClient page((*service)->host());
    // Written by hand so that the test can hang up without waiting for a reply. The cookie carries
    // the session token of this App.
    ASSERT_TRUE(page.sendRaw(
        "GET /api/feed?url=https://feeds.test/slow.xml HTTP/1.1\r\nHost: " + (*service)->host() +
        "\r\nCookie: kelvane_session=" + (*service)->app().token + "\r\n\r\n"));
    // Waits up to 5 s (500 times 10 ms) for the publisher to be asked. Hanging up sooner could end
    // the request before there was a fetch to stop.
    for (int i = 0; i < 500 && asked == 0; ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    ASSERT_EQ(asked.load(), 1);
    page.disconnect();
  }
  // This wait is also limited to 5 s, well below the 20 s delay, so a fetch that merely ran to its
  // end could not make the test pass.
  for (int i = 0; i < 500 && net.publisher.server.abandoned() == 0; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_EQ(net.publisher.server.abandoned(), 1);
  (*service)->close();
  // The thread is joined after close() and before the service is destroyed, since serve() runs on
  // that object; the folder goes last.
  serving.join();
  service->reset();
  fs::remove_all(dir);
}

}  // namespace
}  // namespace kelvane
