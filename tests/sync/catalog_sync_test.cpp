// Catalogue events: which are acceptable, the value the library holds for each item, and
// exclusions applied to the library.
#include "app/sync/catalog_sync.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>

namespace kelvane {
namespace {

// Tests the catalogue rules by direct calls, with no account or backend involved. Events start
// from event(), which builds one that passes, and with() spoils a copy of it, so a refused event
// differs from an accepted one in a known way. validCatalog judges the events and the JSON form
// must survive a round trip. catalogValue reads an item's value out of a State, and applyExclusion
// writes exclusions into one. Each test that needs a State fills its own, so no order between the
// tests matters.
const Podcast kPodcast{.title = "Rádio Teste", .feed = "https://example.com/feed.xml"};
const Episode kEpisode{.id = "e1",
                       .title = "Episódio 1",
                       .url = "https://example.com/e1.mp3",
                       .date = 1700000000000,
                       .duration = 1800};

// A valid event of `kind`: episode kinds carry the episode and its URL as id, the others the
// feed.
CatalogEvent event(const std::string& kind, const std::string& value) {
  const bool episodeKind = kind == "favorite" || kind == "excludeEpisode";
  CatalogEvent e{.kind = kind,
                 .id = episodeKind ? kEpisode.url : kPodcast.feed,
                 .value = value,
                 .podcast = kPodcast};
  // Feed kinds leave the optional episode unset, which the JSON test relies on to see the field
  // omitted.
  if (episodeKind) e.episode = kEpisode;
  return e;
}

// Takes the event by value, so the change works on a copy and the caller's event stays as it was.
// The change gets a reference and returns nothing; the spoilt copy is what comes back.
template <class Change>
CatalogEvent with(CatalogEvent e, Change change) {
  change(e);
  return e;
}

TEST(CatalogRule, AcceptsAndRefusesByKind) {
  struct Case {
    const char* label;
    CatalogEvent event;
    bool valid;
  };
  // The prefix is 20 bytes, so 4077 more make the URL one byte longer than the 4096 named in the
  // case's label.
  const std::string longURL = "https://example.com/" + std::string(4077, 'a');  // 4097 bytes
  // The refused cases break one rule at a time. Where the URL itself is at fault, id and podcast
  // feed are changed together: they still agree, so the refusal must come from the scheme, the
  // blanks or the length and not from a mismatch. A title of two blanks counts as no title.
  const Case cases[] = {
      {"subscription 1", event("subscription", "1"), true},
      {"subscription 0", event("subscription", "0"), true},
      {"excludePodcast 1", event("excludePodcast", "1"), true},
      {"excludePodcast 0", event("excludePodcast", "0"), true},
      {"favorite 1", event("favorite", "1"), true},
      {"favorite 0", event("favorite", "0"), true},
      {"excludeEpisode 1", event("excludeEpisode", "1"), true},
      {"excludeEpisode 0", event("excludeEpisode", "0"), true},
      {"order oldest", event("order", "oldest"), true},
      {"order newest", event("order", "newest"), true},
      {"order default", event("order", "default"), true},

      {"excludePodcast 2", event("excludePodcast", "2"), false},
      {"excludeEpisode 2", event("excludeEpisode", "2"), false},
      {"subscription empty value", event("subscription", ""), false},
      {"favorite true", event("favorite", "true"), false},
      {"order 1", event("order", "1"), false},
      {"excludePodcast oldest", event("excludePodcast", "oldest"), false},

      {"subscription other feed",
       with(event("subscription", "1"), [](auto& e) { e.id = "https://example.com/other.xml"; }),
       false},
      {"excludePodcast other feed",
       with(event("excludePodcast", "1"),
            [](auto& e) { e.podcast.feed = "https://example.com/x"; }),
       false},
      {"order other feed",
       with(event("order", "newest"), [](auto& e) { e.id = "https://example.com/other.xml"; }),
       false},
      {"favorite other URL",
       with(event("favorite", "1"), [](auto& e) { e.episode->url = "https://example.com/e2.mp3"; }),
       false},
      {"excludeEpisode other URL",
       with(event("excludeEpisode", "1"), [](auto& e) { e.id = "https://example.com/e2.mp3"; }),
       false},
      {"excludeEpisode without episode",
       with(event("excludeEpisode", "1"), [](auto& e) { e.episode.reset(); }), false},
      {"favorite without episode", with(event("favorite", "1"), [](auto& e) { e.episode.reset(); }),
       false},

      {"id http",
       with(event("excludePodcast", "1"),
            [](auto& e) { e.id = e.podcast.feed = "http://example.com/feed.xml"; }),
       false},
      {"id with blanks",
       with(event("subscription", "1"),
            [](auto& e) { e.id = e.podcast.feed = " https://example.com/f "; }),
       false},
      {"id over 4096 bytes",
       with(event("excludePodcast", "1"), [&](auto& e) { e.id = e.podcast.feed = longURL; }),
       false},
      {"podcast without title",
       with(event("excludePodcast", "1"), [](auto& e) { e.podcast.title = "  "; }), false},
      {"order podcast without title",
       with(event("order", "oldest"), [](auto& e) { e.podcast.title = ""; }), false},
      {"episode without title",
       with(event("excludeEpisode", "1"), [](auto& e) { e.episode->title = ""; }), false},
      {"episode too long",
       with(event("excludeEpisode", "1"), [](auto& e) { e.episode->duration = 604801; }), false},
      {"episode chapter before the start",
       with(event("favorite", "1"),
            [](auto& e) { e.episode->chapters = {{.start = -1, .title = "a"}}; }),
       false},
      {"episode description too long",
       with(event("excludeEpisode", "1"),
            [](auto& e) { e.episode->description = std::string(10001, 'd'); }),
       false},

      {"unknown kind", with(event("subscription", "1"), [](auto& e) { e.kind = "unsubscribe"; }),
       false},
      {"kind in other case",
       with(event("excludePodcast", "1"), [](auto& e) { e.kind = "ExcludePodcast"; }), false},
      {"no kind", with(event("subscription", "1"), [](auto& e) { e.kind = ""; }), false},
  };
  // EXPECT and not ASSERT, so a failing row is reported by its label and the rows after it still
  // run.
  for (const Case& c : cases) EXPECT_EQ(validCatalog(c.event), c.valid) << c.label;
}

TEST(CatalogRule, JSONFormOmitsAMissingEpisode) {
  // The ordered form keeps the fields in the order they were written, which makes the text
  // comparable with a literal. Plain nlohmann::json would sort the keys.
  const nlohmann::ordered_json j(event("excludePodcast", "1"));
  EXPECT_EQ(j.dump(), R"({"kind":"excludePodcast","id":"https://example.com/feed.xml","value":"1",)"
                      R"("podcast":{"title":"Rádio Teste","feed":"https://example.com/feed.xml",)"
                      R"("artwork":"","author":""}})");
  CatalogEvent back;
  // Parsed into the sorted json type on purpose: decoding must go by field name, not by position.
  ASSERT_TRUE(decodeJSON(nlohmann::json::parse(j.dump()), back));
  EXPECT_EQ(back, event("excludePodcast", "1"));
  const CatalogEvent withEpisode = event("excludeEpisode", "1");
  // `back` still holds the podcast event here, so equality also shows that decoding replaces its
  // kind and id and fills in the episode.
  ASSERT_TRUE(decodeJSON(nlohmann::json::parse(nlohmann::ordered_json(withEpisode).dump()), back));
  EXPECT_EQ(back, withEpisode);
}

// For subscriptions, exclusions and favourites the library holds one item that is set and one that
// is not, so both answers are checked against the same State.
TEST(CatalogValue, ReadsEachKindFromTheLibrary) {
  State state;
  const Podcast other{.title = "Outro", .feed = "https://example.com/other.xml"};
  state.subscriptions[kPodcast.feed] = kPodcast;
  state.excludedPodcasts[other.feed] = other;
  state.excludedEpisodes[kEpisode.url] = event("excludeEpisode", "1");
  // Entries are filed under key(url), while the exclusion and order maps above and below use the
  // plain URL or feed.
  state.entries[key(kEpisode.url)] =
      Entry{.podcast = kPodcast, .episode = kEpisode, .favorite = true};
  // An entry that exists without the favourite flag: being in the library must not be enough to
  // read as "1".
  const Episode plain{.title = "Dois", .url = "https://example.com/e2.mp3"};
  state.entries[key(plain.url)] = Entry{.podcast = kPodcast, .episode = plain};
  state.orders[kPodcast.feed] = "newest";
  state.orders[other.feed] = "sideways";  // not an order: reads as the default

  // The event asks with value "0" and carries no podcast or episode. Answers such as "1" or
  // "newest" can therefore come from the State alone, looked up by kind and id.
  auto item = [](std::string kind, std::string id) {
    return CatalogEvent{.kind = std::move(kind), .id = std::move(id), .value = "0"};
  };
  struct Case {
    CatalogEvent event;
    std::string value;
  };
  // Unknown items read as the unset value of their kind: "0", or "default" for an order. A kind
  // that does not exist also reads as "0" instead of failing.
  const Case cases[] = {
      {item("subscription", kPodcast.feed), "1"},
      {item("subscription", other.feed), "0"},
      {item("excludePodcast", other.feed), "1"},
      {item("excludePodcast", kPodcast.feed), "0"},
      {item("excludeEpisode", kEpisode.url), "1"},
      {item("excludeEpisode", plain.url), "0"},
      {item("favorite", kEpisode.url), "1"},
      {item("favorite", plain.url), "0"},
      {item("favorite", "https://example.com/unknown.mp3"), "0"},
      {item("order", kPodcast.feed), "newest"},
      {item("order", other.feed), "default"},
      {item("order", "https://example.com/none.xml"), "default"},
      {item("somethingElse", kPodcast.feed), "0"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(catalogValue(state, c.event), c.value) << c.event.kind << " " << c.event.id;
  }
}

TEST(CatalogExclusion, SetsAndLiftsBothMaps) {
  State state;
  applyExclusion(state, event("excludePodcast", "1"));
  // Kept in a variable because the episode map stores the event itself, to be compared below; the
  // podcast map stores just the Podcast.
  const CatalogEvent episodeEvent = event("excludeEpisode", "1");
  applyExclusion(state, episodeEvent);
  ASSERT_EQ(state.excludedPodcasts.size(), 1U);
  EXPECT_EQ(state.excludedPodcasts.at(kPodcast.feed), kPodcast);
  ASSERT_EQ(state.excludedEpisodes.size(), 1U);
  EXPECT_EQ(state.excludedEpisodes.at(kEpisode.url), episodeEvent);  // the whole event
  EXPECT_EQ(catalogValue(state, episodeEvent), "1");

  // Excluding again replaces the stored record.
  CatalogEvent renamed =
      with(event("excludePodcast", "1"), [](auto& e) { e.podcast.title = "Novo"; });
  // The feed is the map key and has not changed, so the new title lands on the same record instead
  // of adding a second one.
  applyExclusion(state, renamed);
  EXPECT_EQ(state.excludedPodcasts.at(kPodcast.feed).title, "Novo");

  // Other kinds leave the library alone.
  const State before = state;
  // These three kinds carry values that would alter a subscription, a favourite or an order if
  // they were applied. Comparing the whole State catches a change in any of its compared fields,
  // not just in the two exclusion maps.
  applyExclusion(state, event("subscription", "1"));
  applyExclusion(state, event("favorite", "1"));
  applyExclusion(state, event("order", "newest"));
  EXPECT_EQ(state, before);

  // Value "0" erases the record. The podcast goes by its feed although its stored title is now
  // "Novo", since the title plays no part in finding it.
  applyExclusion(state, event("excludePodcast", "0"));
  applyExclusion(state, event("excludeEpisode", "0"));
  EXPECT_TRUE(state.excludedPodcasts.empty());
  EXPECT_TRUE(state.excludedEpisodes.empty());
  // Lifting what is not excluded is harmless.
  applyExclusion(state, event("excludeEpisode", "0"));
  EXPECT_TRUE(state.excludedEpisodes.empty());
}

}  // namespace
}  // namespace kelvane
