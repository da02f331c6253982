// The service's own routes against the real service and the real library store.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "app/library/model.h"
#include "app/service/app.h"
#include "testing/service_client.h"
#include "testing/test_files.h"

namespace kelvane {
namespace {

using nlohmann::json;

// The feed address is also the name under which subscriptions and orders are looked up below.
// Tests that need a bad podcast copy this one and spoil a single field.
const json kPodcast = {{"title", "Rádio Teste"}, {"feed", "https://feeds.example.org/show.xml"},
                       {"artwork", ""}, {"author", "Alguém"}};
// The expected entry key is computed from the url, so every call to entry() in a test speaks of
// the same entry.
const json kEpisode = {{"id", "ep-1"}, {"title", "Episódio 1"}, {"url", "https://media.example.org/ep1.mp3"},
                       {"date", 1700000000000}, {"link", ""}, {"duration", 1800}};

// Each test gets a new fixture and with it a service of its own, so nothing stored by one test is
// seen by the next. The service must be declared before the client, which takes its host while
// being built.
class Routes : public ::testing::Test {
 protected:
  TestService service;
  HttpClient client{service.host()};

  HttpReply post(const std::string& route, const json& body) {
    return service.request(client, "POST", "/api/" + route, body.dump());
  }
  // Each call asks the service again, so a test that needs the library from before a change has to
  // keep the value it got.
  json state() {
    const HttpReply r = service.request(client, "GET", "/api/state");
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.header("Content-Type"), "application/json; charset=utf-8");
    return json::parse(r.body);
  }
  // A fatal assertion cannot be used in a function that returns a value, so a failed reply is only
  // recorded here. A reply without a key gives an empty string.
  std::string entry(const std::string& op, bool on = false) {
    const HttpReply r = post("entry", {{"podcast", kPodcast}, {"episode", kEpisode}, {"op", op}, {"on", on}});
    EXPECT_EQ(r.status, 200) << r.body;
    return json::parse(r.body).value("key", "");
  }
  // A reply object without an error gives an empty string, so a request wrongly accepted shows up
  // as a failed comparison and not as an exception.
  static std::string error(const HttpReply& r) { return json::parse(r.body).value("error", ""); }
};

TEST_F(Routes, StateCarriesLibraryJobsAndVersion) {
  const json s = state();
  EXPECT_EQ(s["version"], "1.0.2");
  EXPECT_TRUE(s["jobs"].is_object());
  EXPECT_EQ(s["state"]["schema"], 1);
  EXPECT_EQ(s["state"]["settings"]["country"], "PT");
  // The reply reused between polls must follow every change at once.
  EXPECT_EQ(post("subscription", {{"podcast", kPodcast}, {"on", true}}).status, 200);
  EXPECT_TRUE(state()["state"]["subscriptions"].contains(kPodcast["feed"].get<std::string>()));
  EXPECT_EQ(post("subscription", {{"podcast", kPodcast}, {"on", false}}).status, 200);
  EXPECT_FALSE(state()["state"]["subscriptions"].contains(kPodcast["feed"].get<std::string>()));
}

// The state reply carries a tag: the same tag answers 304 without a body until the library
// or the jobs change; the library inside is library.json's own text.
TEST_F(Routes, StateAnswersAnUnchangedLibraryWith304) {
  // The request goes straight through the client because it needs one more header, If-None-Match.
  // An empty tag leaves that header out, which makes a plain first request.
  auto get = [&](const std::string& tag) {
    auto headers = service.pageHeaders("GET");
    if (!tag.empty()) headers.push_back({"If-None-Match", tag});
    auto r = client.send("GET", "/api/state", headers);
    EXPECT_TRUE(r);
    return r ? *r : HttpReply{};
  };
  // An entry is stored first, so the comparison with library.json has content and the progress
  // post below has something to change.
  ASSERT_FALSE(entry("play").empty());
  const HttpReply first = get("");
  ASSERT_EQ(first.status, 200);
  const std::string tag(first.header("ETag"));
  ASSERT_FALSE(tag.empty());
  // Both sides are parsed before they are compared, so spacing does not matter here, only the
  // values.
  EXPECT_EQ(json::parse(first.body)["state"], json::parse(testing::readFile(service.dataDir() / "library.json")));

  const HttpReply same = get(tag);
  EXPECT_EQ(same.status, 304);
  EXPECT_TRUE(same.body.empty());
  EXPECT_EQ(same.header("ETag"), tag);
  // If-None-Match may list several tags, and one match is enough. The W/ prefix marks a weak tag,
  // and this header is compared without regard to it, so the second tag in the list still matches.
  EXPECT_EQ(get("\"other\", W/" + tag).status, 304);
  EXPECT_EQ(get("\"other\"").status, 200);

  // A change of the library or of a job gives a new tag and the whole reply.
  ASSERT_EQ(post("progress", {{"key", key(kEpisode["url"].get<std::string>())}, {"position", 12}}).status, 200);
  const HttpReply changed = get(tag);
  ASSERT_EQ(changed.status, 200);
  // The test made a single entry, so the first one in the object is the one just moved to 12.
  EXPECT_EQ(json::parse(changed.body)["state"]["entries"].begin().value()["position"], 12);
  const std::string second(changed.header("ETag"));
  EXPECT_NE(second, tag);
  {
    // The jobs are shared with the service's threads and are changed under their mutex. The block
    // ends before the next request, so the lock is not held while the service builds its reply.
    std::lock_guard lock(service.app().jobMu);
    service.app().jobs["k"] = Job{.status = "queued"};
  }
  const HttpReply withJob = get(second);
  ASSERT_EQ(withJob.status, 200);
  EXPECT_EQ(json::parse(withJob.body)["jobs"]["k"]["status"], "queued");
  // The library has not changed since the second tag was given, so the new job alone must have
  // made this one different.
  EXPECT_NE(withJob.header("ETag"), second);
}

TEST_F(Routes, EntryOps) {
  const std::string k = entry("play");
  EXPECT_EQ(k, key(kEpisode["url"].get<std::string>()));
  EXPECT_EQ(state()["state"]["last"], k);
  {
    // The active key is read under its own mutex, which is released before the next request goes
    // out.
    std::lock_guard lock(service.app().progressSync.mu);
    EXPECT_EQ(service.app().progressSync.active, k);
  }
  const json before = state()["state"];
  const HttpReply jump = post("entry", {{"podcast", kPodcast}, {"episode", kEpisode}, {"op", "jump"}});
  EXPECT_EQ(jump.status, 400);
  EXPECT_EQ(error(jump), "ação inválida");
  EXPECT_EQ(state()["state"], before) << "a refused op changes nothing";

  json badPodcast = kPodcast;
  // Only the scheme differs from the good podcast, so https is what this refusal depends on.
  badPodcast["feed"] = "http://feeds.example.org/show.xml";
  const HttpReply bad = post("entry", {{"podcast", badPodcast}, {"episode", kEpisode}, {"op", "play"}});
  EXPECT_EQ(bad.status, 400);
  EXPECT_EQ(error(bad), "podcast inválido");
  // An op of the wrong JSON type is a malformed request, while the unknown word "jump" above is a
  // well-formed request with an invalid action. The two give different errors.
  const HttpReply wrongType = post("entry", {{"podcast", kPodcast}, {"episode", kEpisode}, {"op", 3}});
  EXPECT_EQ(error(wrongType), "pedido inválido");

  // A dismissed episode asked for again: back in the lists and free for downloads.
  EXPECT_EQ(post("dismiss-episode", {{"key", k}}).status, 200);
  // One dismissal sets both flags, and it also empties "last", which pointed to this entry since
  // the play above.
  json e = state()["state"]["entries"][k];
  EXPECT_TRUE(e.value("dismissed", false));
  EXPECT_TRUE(e.value("downloadDismissed", false));
  EXPECT_EQ(state()["state"]["last"], "");
  // The same url leads back to the same key, so the old entry is revived and no second one is
  // made. Both flags must be gone afterwards.
  EXPECT_EQ(entry("download"), k);
  e = state()["state"]["entries"][k];
  EXPECT_FALSE(e.value("dismissed", false));
  EXPECT_FALSE(e.value("downloadDismissed", false));
}

TEST_F(Routes, ProgressAndActiveKey) {
  const std::string k = entry("select");
  // The lambda returns a copy, made while the lock is still held, so the caller can compare it
  // after the lock is gone.
  auto active = [&] {
    std::lock_guard lock(service.app().progressSync.mu);
    return service.app().progressSync.active;
  };
  EXPECT_EQ(post("progress", {{"key", k}, {"position", 12.5}, {"duration", 1800}, {"active", true}}).status, 200);
  EXPECT_EQ(active(), k);
  EXPECT_EQ(state()["state"]["entries"][k]["position"], 12.5);
  EXPECT_EQ(post("progress", {{"key", k}, {"position", 13}, {"duration", 1800}, {"active", false}}).status, 200);
  EXPECT_EQ(active(), "");
  // The active key is already empty from the post before. What is checked is that "done" keeps
  // "active": true from setting it again.
  EXPECT_EQ(post("progress", {{"key", k}, {"position", 20}, {"done", true}, {"active", true}}).status, 200);
  EXPECT_EQ(active(), "") << "a finished episode is no longer the one playing";
  EXPECT_TRUE(state()["state"]["entries"][k]["completed"].get<bool>());

  struct Case {
    json body;
    std::string error;
  };
  // Positions run from 0 to 604800 seconds, seven days, so 604801 is one too many. A malformed key
  // such as "abc" shares the position's error, while 64 letters have the form of a key and fail
  // only because no entry has it. A string or a boolean is not taken for a number.
  const Case cases[] = {
      {{{"key", k}, {"position", -1}}, "posição inválida"},
      {{{"key", k}, {"position", 604801}}, "posição inválida"},
      {{{"key", "abc"}, {"position", 1}}, "posição inválida"},
      {{{"key", std::string(64, 'c')}, {"position", 1}}, "episódio não encontrado"},
      {{{"key", k}, {"position", "1"}}, "pedido inválido"},
      {{{"key", k}, {"position", true}}, "pedido inválido"},
  };
  for (const auto& c : cases) {
    const HttpReply r = post("progress", c.body);
    EXPECT_EQ(r.status, 400) << c.body.dump();
    EXPECT_EQ(error(r), c.error) << c.body.dump();
  }
}

TEST_F(Routes, DismissRemoveAndCancelKeys) {
  for (const char* route : {"dismiss-episode", "remove-download", "cancel"}) {
    const HttpReply r = post(route, {{"key", "not-a-key"}});
    EXPECT_EQ(r.status, 400) << route;
    EXPECT_EQ(error(r), "episódio inválido") << route;
  }
  // This key is well formed but belongs to no entry. Dismissing needs the entry and reports it
  // missing, while cancelling accepts the same key.
  EXPECT_EQ(error(post("dismiss-episode", {{"key", std::string(64, 'd')}})), "episódio não encontrado");
  EXPECT_EQ(post("cancel", {{"key", std::string(64, 'd')}}).status, 200) << "no entry is no error";

  const std::string k = entry("prepare");
  // Cancelling marks only the download as dismissed here, and removing the download then dismisses
  // the episode itself.
  EXPECT_EQ(post("cancel", {{"key", k}}).status, 200);
  EXPECT_TRUE(state()["state"]["entries"][k].value("downloadDismissed", false));
  EXPECT_EQ(post("remove-download", {{"key", k}}).status, 200);
  EXPECT_TRUE(state()["state"]["entries"][k].value("dismissed", false));
}

TEST_F(Routes, SubscriptionsKeepTheirOrder) {
  const std::string feed = kPodcast["feed"];
  // The default order is stored as no order at all, so setting it leaves no record for the feed.
  // The same post further down erases "newest" again.
  EXPECT_EQ(post("order", {{"feed", feed}, {"order", "default"}}).status, 200);
  EXPECT_FALSE(state()["state"]["orders"].contains(feed));
  EXPECT_EQ(post("subscription", {{"podcast", kPodcast}, {"on", true}}).status, 200);
  EXPECT_EQ(post("order", {{"feed", feed}, {"order", "newest"}}).status, 200);
  EXPECT_EQ(post("subscription", {{"podcast", kPodcast}, {"on", false}}).status, 200);
  json s = state()["state"];
  EXPECT_FALSE(s["subscriptions"].contains(feed));
  EXPECT_EQ(s["orders"][feed], "newest") << "unsubscribing keeps the order";
  EXPECT_EQ(post("order", {{"feed", feed}, {"order", "default"}}).status, 200);
  EXPECT_FALSE(state()["state"]["orders"].contains(feed));

  // The three bodies fail for different reasons, a feed that is not https, an unknown order and no
  // feed at all, yet share one error.
  for (const json& body : {json{{"feed", "http://x.example/f"}, {"order", "oldest"}},
                           json{{"feed", feed}, {"order", "random"}}, json{{"order", "oldest"}}}) {
    const HttpReply r = post("order", body);
    EXPECT_EQ(r.status, 400) << body.dump();
    EXPECT_EQ(error(r), "ordem inválida") << body.dump();
  }
  json untitled = kPodcast;
  // A title of spaces counts as no title.
  untitled["title"] = "  ";
  EXPECT_EQ(error(post("subscription", {{"podcast", untitled}, {"on", true}})), "podcast inválido");
}

}  // namespace
}  // namespace kelvane
