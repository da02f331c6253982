// The exclusion route over the real service and the real library store.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "app/library/model.h"
#include "testing/service_client.h"
#include "testing/test_files.h"

namespace kelvane {
namespace {

using nlohmann::json;

// Posts exclusion events to a running service over HTTP and checks three views of the outcome: the
// reply, the JSON of the state route and library.json on disk. The two sample objects feed the
// event builders, and the tests post the built events as they are or altered in one or more
// fields. One test excludes and then allows again. The other takes a copy of the store and of the
// file after one accepted event, and compares both with it after each refused body.
const json kPodcast = {{"title", "Rádio <Teste>"},
                       {"feed", "https://example.com/feed.xml"},
                       {"artwork", ""},
                       {"author", "Autor"}};
const json kEpisode = {{"id", "e1"},
                       {"title", "Episódio 1"},
                       {"url", "https://example.com/e1.mp3"},
                       {"date", 1700000000000},
                       {"link", ""},
                       {"duration", 1800}};

// The id has to repeat the feed of the podcast sent along; the refusal test breaks that match. The
// value is a string: "1" excludes, "0" allows again.
json podcastEvent(const char* value) {
  return {{"kind", "excludePodcast"},
          {"id", kPodcast["feed"]},
          {"value", value},
          {"podcast", kPodcast}};
}
json episodeEvent(const char* value) {
  return {{"kind", "excludeEpisode"},
          {"id", kEpisode["url"]},
          {"value", value},
          {"podcast", kPodcast},
          {"episode", kEpisode}};
}

class CatalogExcludeRoute : public ::testing::Test {
 protected:
  // Declared before client, whose initializer reads the host: members are built in the order of
  // declaration.
  TestService service;
  HttpClient client{service.host()};

  HttpReply post(const std::string& body) {
    return service.request(client, "POST", "/api/exclude", body);
  }
  json state() {
    const HttpReply r = service.request(client, "GET", "/api/state");
    // EXPECT, because ASSERT returns without a value and so cannot be used in a function that
    // returns json.
    EXPECT_EQ(r.status, 200);
    return json::parse(r.body)["state"];
  }
  std::string libraryFile() { return testing::readFile(service.dataDir() / "library.json"); }
  void expectOnDiskAsInMemory() {
    State onDisk;
    ASSERT_TRUE(decodeState(libraryFile(), onDisk));
    EXPECT_EQ(onDisk, service.store().snapshot());
  }
  static std::string error(const HttpReply& r) { return json::parse(r.body).value("error", ""); }
};

TEST_F(CatalogExcludeRoute, ExcludesAndAllowsAgain) {
  HttpReply r = post(podcastEvent("1").dump());
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(json::parse(r.body), json({{"ok", true}}));
  r = post(episodeEvent("1").dump());
  ASSERT_EQ(r.status, 200) << r.body;

  json s = state();
  // The title holds an accent and angle brackets, so equality also shows that the text comes back
  // unchanged.
  EXPECT_EQ(s["excludedPodcasts"], json({{"https://example.com/feed.xml", kPodcast}}));
  // An excluded episode is kept as its whole event, kind and value included, while a podcast is
  // kept as the podcast object alone.
  EXPECT_EQ(s["excludedEpisodes"], json({{"https://example.com/e1.mp3", episodeEvent("1")}}));
  expectOnDiskAsInMemory();

  ASSERT_EQ(post(podcastEvent("0").dump()).status, 200);
  s = state();
  // An emptied map disappears from the state instead of staying as an empty object.
  EXPECT_FALSE(s.contains("excludedPodcasts"));
  EXPECT_EQ(s["excludedEpisodes"].size(), 1U);
  ASSERT_EQ(post(episodeEvent("0").dump()).status, 200);
  s = state();
  EXPECT_FALSE(s.contains("excludedPodcasts"));
  EXPECT_FALSE(s.contains("excludedEpisodes"));
  expectOnDiskAsInMemory();
}

TEST_F(CatalogExcludeRoute, RefusedEventsChangeNothing) {
  ASSERT_EQ(post(podcastEvent("1").dump()).status, 200);  // library.json now exists
  const State before = service.store().snapshot();
  const std::string fileBefore = libraryFile();

  // The match between id and feed is required for allowing as well, hence "0" here.
  json otherFeed = podcastEvent("0");
  otherFeed["podcast"]["feed"] = "https://example.com/other.xml";
  json otherURL = episodeEvent("1");
  otherURL["episode"]["url"] = "https://example.com/e2.mp3";
  json noEpisode = episodeEvent("1");
  noEpisode.erase("episode");
  json badEntry = episodeEvent("1");
  // A number, so the type is right and only its size is refused. The string in wrongType fails
  // earlier, by its type, and gets the other message.
  badEntry["episode"]["duration"] = 604801;
  json subscription = podcastEvent("1");
  subscription["kind"] = "subscription";
  json order = podcastEvent("1");
  order["kind"] = "order";
  order["value"] = "newest";
  json wrongType = episodeEvent("1");
  wrongType["episode"]["duration"] = "1800";
  struct Case {
    std::string body;
    std::string error;
  };
  // Two messages are told apart: a JSON object that can be read but is no valid exclusion, and a
  // body that is too long, broken, not an object or wrongly typed. The padded body has 32768
  // letters plus its wrapping.
  const Case cases[] = {
      {podcastEvent("2").dump(), "exclusão inválida"},
      {episodeEvent("2").dump(), "exclusão inválida"},
      {otherFeed.dump(), "exclusão inválida"},
      {otherURL.dump(), "exclusão inválida"},
      {noEpisode.dump(), "exclusão inválida"},
      {badEntry.dump(), "exclusão inválida"},
      {subscription.dump(), "exclusão inválida"},  // valid, but not an exclusion
      {order.dump(), "exclusão inválida"},
      {"{}", "exclusão inválida"},
      {wrongType.dump(), "pedido inválido"},
      {R"(["excludePodcast"])", "pedido inválido"},
      {"{", "pedido inválido"},
      {R"({"kind":"excludePodcast","pad":")" + std::string(32768, 'x') + R"("})",
       "pedido inválido"},
  };
  for (const Case& c : cases) {
    // Cut so that the padded body does not fill the failure output.
    const std::string label = c.body.substr(0, 120);
    const HttpReply r = post(c.body);
    EXPECT_EQ(r.status, 400) << label;
    EXPECT_EQ(error(r), c.error) << label;
    EXPECT_EQ(service.store().snapshot(), before) << label;
    EXPECT_EQ(libraryFile(), fileBefore) << label;
  }
  const HttpReply get = service.request(client, "GET", "/api/exclude");
  EXPECT_EQ(get.status, 405);
  EXPECT_EQ(error(get), "método inválido");
}

}  // namespace
}  // namespace kelvane
