// The records' JSON form and the podcast and entry rules.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "app/base/json_text.h"
#include "app/library/model.h"
#include "app/library/state_reader.h"
#include "tests/library/library_fixture.h"

namespace kelvane {
namespace {

using testing::readFile;
using testing::sampleEpisode;
using testing::samplePodcast;

// Checks the library records from two sides: the text encodeState writes and decodeState reads
// back, and the rules behind validatePodcast, validateEntry, validKey and touch. The format tests
// compare with golden files that dataFile finds under the folder named by KELVANE_TEST_DATA, so
// that variable must be set before the run. fullState is the hand-built counterpart of full.json,
// and the two have to change together. The rule tests start from a sample that passes, apply one
// row's change to it and compare the outcome, so a new rule usually means a new row.
std::filesystem::path dataFile(const char* name) {
  return std::filesystem::path(std::getenv("KELVANE_TEST_DATA")) / "library" / name;
}

// Every field set, every later-owned field present, and map keys that sort differently by
// bytes than by letters.
State fullState() {
  // Built afresh on each call, so one test cannot alter the value another compares with. A field
  // added here needs the same text in full.json.
  State s;
  s.localExtras["volume"] = nlohmann::json(0.5);
  // The key holds & and the string holds <, so the golden file pins how such characters are
  // written in keys as well as in values. nlohmann::json keeps object keys sorted, so z, a becomes
  // a, z before the value is stored.
  s.localExtras["b&w"] = nlohmann::json::parse(R"({"z": 1, "a": [true, null, "x<y"]})");
  Podcast b{.title = "B", .feed = "https://b.example/feed", .artwork = "", .author = ""};
  s.excludedPodcasts[b.feed] = b;
  Episode be{.id = "b1",
             .title = "B1",
             .url = "https://b.example/1.mp3",
             .date = 5,
             .link = "",
             .duration = 60};
  // Excluded episodes are keyed by address, and the event carries its own copies of the podcast
  // and the episode.
  s.excludedEpisodes[be.url] = CatalogEvent{
      .kind = "excludeEpisode", .id = be.url, .value = "1", .podcast = b, .episode = be};
  s.downloadIdentity = 42;
  s.preferenceSync =
      PrefJournal{.identity = 42, .sequence = 3, .seen = {{"theme", 7}}, .pending = {{"speed", 3}}};
  // Z is 0x5A, a is 0x61 and á starts with 0xC3, so byte order gives Z, a, á where a dictionary
  // would give a, á, Z.
  for (const char* name : {"a", "Z", "\xC3\xA1"}) {
    Podcast p = samplePodcast(name);
    s.subscriptions[p.feed] = p;
  }
  Episode full = sampleEpisode("e1");
  full.description = "<b>Olá</b> & adeus";
  // One whole and one fractional start, so both ways of writing a number appear inside the
  // chapters.
  full.chapters = {{.start = 0, .title = "Início"}, {.start = 90.5, .title = "Fim"}};
  full.chaptersUrl = "https://media.example/e1.json";
  const std::string k1 = key(full.url);
  s.entries[k1] = Entry{.podcast = samplePodcast("a"),
                        .episode = full,
                        .position = 12.5,
                        .duration = 1800,
                        .favorite = true,
                        .completed = true,
                        .downloaded = true,
                        .sharedDownload = true,
                        .downloadDismissed = true,
                        .dismissed = true,
                        .updated = 1'700'000'000'001};
  // The other extreme beside the full entry: no flag, no position and a feed duration of 0, which
  // pins how an entry without user state is written.
  Episode bare = sampleEpisode("e2", 0);
  s.entries[key(bare.url)] = Entry{.podcast = samplePodcast("a"), .episode = bare};
  s.last = k1;
  s.settings.language = "pt-PT";
  s.settings.speed = 1.25;
  s.settings.localOverrides = {"theme"};
  s.orders["https://a.example/feed"] = "newest";
  s.seen["https://a.example/feed"] = 1'700'000'000'000;
  return s;
}

TEST(LibraryFormat, FullStateMatchesTheFileFormatByteForByte) {
  const std::string golden = readFile(dataFile("full.json"));
  // Stops on an empty golden text before the comparison below can print a whole document as a
  // mismatch.
  ASSERT_FALSE(golden.empty());
  EXPECT_EQ(encodeState(fullState()), golden);

  // Equal text proves only the writing side. A field that is written but dropped on reading would
  // show here.
  State decoded;
  ASSERT_TRUE(decodeState(golden, decoded));
  EXPECT_EQ(decoded, fullState());
}

TEST(LibraryFormat, DefaultStateOmitsLaterOwnedFieldsAndHasNoTrailingNewline) {
  // The comparison is byte for byte, so default.json must not end in a newline either; an editor
  // that adds one breaks this test.
  EXPECT_EQ(encodeState(State{}), readFile(dataFile("default.json")));
}

TEST(LibraryFormat, DecodingKeepsDefaultsForMissingKeysAndIgnoresUnknownOnes) {
  // The text mixes an unknown key at the top (future), one inside settings (novo), a null where a
  // string belongs (last) and an entry with a single field. The entry key k is far from 64
  // characters and is still read: decodeState does not check keys, the load of the store does.
  State s;
  ASSERT_TRUE(decodeState(
      R"({"future": {"x": 1}, "settings": {"theme": "dark", "novo": 3}, "last": null,
          "entries": {"k": {"episode": {"title": "t"}}}})",
      s));
  EXPECT_EQ(s.settings.theme, "dark");
  EXPECT_EQ(s.settings.interests, Preferences{}.interests);
  EXPECT_EQ(s.settings.speed, 1);
  EXPECT_EQ(s.schema, 1);
  EXPECT_EQ(s.last, "");
  // operator[] adds a missing key, so the size is checked before it is used below.
  ASSERT_EQ(s.entries.size(), 1u);
  EXPECT_EQ(s.entries["k"].episode.title, "t");
  EXPECT_EQ(s.entries["k"].position, 0);
}

TEST(LibraryFormat, WrongTypesAndBadTextAreErrorsNamingTheKey) {
  struct Case {
    const char* text;
    // Matched with find, so a row gives only the telling part. The path joins keys with dots and
    // counts array items from 0: settings.interests.1 is the second interest. Map keys go in as
    // they are, even an address with dots of its own. In the row with 18446744073709551615 the
    // number is an integer but lies above the int64 maximum, 9223372036854775807. In the last row
    // 0xC3 opens a two-byte character and 0x28 cannot continue it.
    const char* message;  // a part of the error message
  } cases[] = {
      {"", "parse error"},
      {"{\"schema\": 1", "parse error"},
      {"[]", "type must be object, but is array"},
      {R"({"last": 3})", "last: type must be string, but is number"},
      {R"({"schema": "1"})", "schema: type must be integer, but is string"},
      {R"({"schema": 1.5})", "schema: type must be integer, but is number"},
      {R"({"downloadIdentity": 18446744073709551615})", "downloadIdentity: number"},
      {R"({"settings": {"speed": true}})", "settings.speed: type must be number, but is boolean"},
      {R"({"settings": {"interests": "História"}})", "settings.interests: type must be array"},
      {R"({"settings": {"interests": ["a", 2]}})", "settings.interests.1: type must be string"},
      {R"({"entries": {"abc": {"favorite": 1}}})", "entries.abc.favorite: type must be boolean"},
      {R"({"entries": {"abc": {"episode": {"chapters": [{"start": "0"}]}}}})",
       "entries.abc.episode.chapters.0.start: type must be number"},
      {R"({"entries": []})", "entries: type must be object, but is array"},
      {R"({"seen": {"https://a.example/feed": 1.5}})",
       "seen.https://a.example/feed: type must be integer"},
      {R"({"preferenceSync": {"pending": {"theme": "x"}}})", "preferenceSync.pending.theme"},
      {R"({"excludedEpisodes": {"u": {"episode": 1}}})",
       "excludedEpisodes.u.episode: type must be object"},
      {"{\"last\": \"\xC3\x28\"}", "parse error"},
  };
  for (const auto& c : cases) {
    // A new State for each row, so whatever a failed decode leaves in it cannot reach the next
    // row.
    State s;
    auto status = decodeState(c.text, s);
    ASSERT_FALSE(status) << c.text;
    EXPECT_NE(status.error().message.find(c.message), std::string::npos)
        << c.text << " gave: " << status.error().message;
  }
}

TEST(LibraryFormat, NestingIsBoundedOutsideStringsOnly) {
  // nested(2) gives [[]], so the argument is the number of levels this piece adds.
  auto nested = [](int depth) { return std::string(depth, '[') + std::string(depth, ']'); };
  State s;
  // The outer object and localExtras already take two levels, so this text goes two past the
  // limit.
  auto deep = decodeState(R"({"localExtras": {"x": )" + nested(kMaxJSONDepth) + "}}", s);
  ASSERT_FALSE(deep);
  EXPECT_EQ(deep.error().message, "nesting deeper than 512");
  // Brackets, quotes and backslashes inside strings are text.
  const std::string tricky = R"("[[[\"[[{{\\")";
  // Two levels plus kMaxJSONDepth - 2 make exactly the limit, which is still accepted. The tricky
  // text has an escaped quote before more brackets and an escaped backslash just before its
  // closing quote, so misreading either escape would lose track of where the string ends. The 2000
  // brackets in last would pass the limit several times over if they counted.
  ASSERT_TRUE(decodeState(R"({"localExtras": {"x": )" + nested(kMaxJSONDepth - 2) + R"(, "y": )" +
                              tricky + "}, \"last\": \"" + std::string(2000, '[') + "\"}",
                          s));
  // The extras keep the JSON text itself, so the quotes and escapes are part of what is compared.
  EXPECT_EQ(s.localExtras.at("y").text, tricky);
  EXPECT_EQ(s.last.size(), 2000u);
}

TEST(LibraryFormat, NumbersKeepTheirKind) {
  Entry e;
  // Both fields are doubles. A whole one must be written as 7, without a fraction, and 1e-3 as
  // 0.001, without an exponent.
  e.position = 7;
  e.duration = 1e-3;
  nlohmann::ordered_json j = e;
  EXPECT_EQ(encodeJSON(j["position"]), "7");
  EXPECT_EQ(encodeJSON(j["duration"]), "0.001");
  Entry back;
  // Goes back through nlohmann's own dump instead of encodeJSON, and the record must come out
  // equal whichever form the whole number took there.
  ASSERT_TRUE(decodeJSON(nlohmann::json::parse(j.dump()), back));
  EXPECT_EQ(back, e);
}

// The fast reader decodes only what the nlohmann path decodes the same way, and leaves
// everything else (errors, repeated keys, numbers of the wrong kind) to it.
TEST(LibraryFormat, FastReaderAgreesWithTheFullDecoder) {
  // Sixty-four hexadecimal letters, the shape of a real entry key.
  const std::string k(64, 'a');
  const std::string cases[] = {
      readFile(dataFile("full.json")),
      readFile(dataFile("default.json")),
      R"({"schema": 1, "unknown": [1, {"x": null}], "last": null})",
      R"({"entries": {")" + k + R"(": {"position": 5, "duration": 1.5e2, "updated": 7, "episode": {"chapters": [{"start": 1}]}}}})",
      R"({"entries": {")" + k + R"(": {"updated": 7.0}}})",                   // integer written as float
      R"({"entries": {")" + k + R"(": {"updated": 18446744073709551615}}})",  // beyond int64
      R"({"entries": {")" + k + R"(": {"position": 18446744073709551615}}})",
      R"({"settings": {"theme": "dark"}, "settings": {"order": "newest"}})",  // repeated key
      R"({"seen": {"a": 1, "a": 2}})",
      R"({"localExtras": {"x": {"b": 1, "b": [2, -3, 4.5, "s", true, null]}, "y": 5}})",
      R"({"subscriptions": {"f": null}})",
      R"({"settings": {"interests": ["a", null]}})",
      "\xEF\xBB\xBF{\"schema\": 1}",  // byte order mark
      R"({"schema": 1} x)",
      R"({"last": "\ud83c\udfa7 \u00e9"})",
      R"({"last": "\ud800"})",
      R"({"entries": {")" + k + R"(": {"position": 1e400}}})",
  };
  for (const std::string& text : cases) {
    const std::string label = text.substr(0, 80);
    State fast;
    // The nlohmann path below is the measure. True from the fast reader is a claim that it reached
    // the same result; false only hands the text over and says nothing about whether it is valid.
    const bool read = readStateFast(text, fast);
    State full;
    bool decoded = true;
    try {
      // Both the parse and from_json report bad input by throwing. After a throw the record may be
      // half filled, so it is compared only when the fast reader took the text.
      from_json(nlohmann::json::parse(text), full);
    } catch (const std::exception&) {
      decoded = false;
    }
    if (read) {
      EXPECT_TRUE(decoded) << label;
      EXPECT_EQ(fast, full) << label;
      // Compares the encodings too, so a difference that equality did not notice would still show.
      EXPECT_EQ(encodeState(fast), encodeState(full)) << label;
    } else {
      // A reader that gives up halfway must not leave the part it had read in the caller's State.
      EXPECT_EQ(fast, State{}) << label;  // untouched
    }
    State both;
    // The public entry point has to accept and refuse the same texts as the nlohmann path.
    EXPECT_EQ(static_cast<bool>(decodeState(text, both)), decoded) << label;
  }
}

TEST(LibraryKey, KeyIsSha256OfTheAddressAndValidityIs64HexCharacters) {
  // The well-known SHA-256 test value for abc, in lower-case hexadecimal.
  EXPECT_EQ(key("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  // The rows below fail for one reason each: 63 or 65 characters, a g among the digits, or nothing
  // at all. The row starting with ../ has the right length, so only the check of each character
  // refuses it; that matters because the store builds media file names from keys. Capitals pass,
  // although key itself writes small letters.
  const std::string k = key("https://media.example/e1.mp3");
  struct Case {
    std::string text;
    bool valid;
  } cases[] = {
      {k, true},
      {std::string(64, 'A'), true},
      {k.substr(1), false},
      {k + "0", false},
      {std::string(63, 'a') + "g", false},
      {"", false},
      {"../" + k.substr(3), false},
  };
  for (const auto& c : cases) EXPECT_EQ(validKey(c.text), c.valid) << c.text;
}

TEST(LibraryRules, PodcastRule) {
  struct Case {
    const char* label;
    // A plain function pointer, so the rows can use only lambdas without captures.
    void (*change)(Podcast&);
    bool ok;
  } cases[] = {
      {"sample", [](Podcast&) {}, true},
      {"empty artwork and author", [](Podcast& p) { p.artwork = p.author = ""; }, true},
      {"artwork not https", [](Podcast& p) { p.artwork = "not an address"; }, true},
      {"http feed", [](Podcast& p) { p.feed = "http://a.example/feed"; }, false},
      {"feed with blanks", [](Podcast& p) { p.feed = " " + p.feed; }, false},
      {"blank title", [](Podcast& p) { p.title = " \t\u00a0"; }, false},
      {"title 500", [](Podcast& p) { p.title = std::string(500, 't'); }, true},
      {"title 501", [](Podcast& p) { p.title = std::string(501, 't'); }, false},
      {"feed 4096", [](Podcast& p) { p.feed = "https://a.example/" + std::string(4078, 'f'); },
       true},
      {"feed 4097", [](Podcast& p) { p.feed = "https://a.example/" + std::string(4079, 'f'); },
       false},
      {"artwork 4097", [](Podcast& p) { p.artwork = std::string(4097, 'a'); }, false},
      {"author 501", [](Podcast& p) { p.author = std::string(501, 'a'); }, false},
  };
  for (const auto& c : cases) {
    // Each row changes a new sample, so only its own change can decide the result.
    Podcast p = samplePodcast();
    c.change(p);
    auto status = validatePodcast(p);
    EXPECT_EQ(status.has_value(), c.ok) << c.label;
    if (!status) {
      // One message serves all podcast failures and does not tell which field was at fault.
      EXPECT_EQ(status.error().message, "podcast inválido") << c.label;
    }
  }
}

TEST(LibraryRules, EntryRuleMessagesInTheirOrder) {
  struct Case {
    const char* label;
    void (*change)(Podcast&, Episode&);
    // The message tells which check answered. The order is podcast, then chapter count and
    // chapters address (plural message), then each chapter (singular message), then the episode,
    // and rows that break two things pin that order. Unlike a podcast title, an episode title of
    // one space passes: only an empty one is refused.
    const char* message;  // "" when accepted
  } cases[] = {
      {"sample", [](Podcast&, Episode&) {}, ""},
      {"bad podcast wins over everything",
       [](Podcast& p, Episode& e) {
         // Podcast, episode and chapter count are all broken at once, so the message shows that
         // the podcast is checked first.
         p.title = "";
         e.url = "";
         e.chapters.resize(301);
       },
       "podcast inválido"},
      {"301 chapters", [](Podcast&, Episode& e) { e.chapters.resize(301); }, "capítulos inválidos"},
      {"300 chapters", [](Podcast&, Episode& e) { e.chapters.resize(300); }, ""},
      {"chapters address too long",
       [](Podcast&, Episode& e) { e.chaptersUrl = std::string(4097, 'c'); }, "capítulos inválidos"},
      {"chapter count before chapter content",
       [](Podcast&, Episode& e) {
         // Both chapter rules are broken here; the plural message shows that the count is tested
         // before the contents.
         e.chapters.resize(301);
         e.chapters[0].start = -1;
       },
       "capítulos inválidos"},
      {"chapter start negative",
       [](Podcast&, Episode& e) {
         e.chapters = {{-1, "x"}};
       },
       "capítulo inválido"},
      {"chapter start NaN",
       [](Podcast&, Episode& e) {
         // NaN is neither below 0 nor above the maximum, so a check made only of those two
         // comparisons would let it through.
         e.chapters = {{std::nan(""), "x"}};
       },
       "capítulo inválido"},
      {"chapter start 604800",
       [](Podcast&, Episode& e) {
         // The limit itself is a valid start.
         e.chapters = {{604800, "x"}};
       },
       ""},
      {"chapter start 604800.5",
       [](Podcast&, Episode& e) {
         // Half a unit over the limit: a check that cut the start to a whole number first would
         // see 604800 and accept it.
         e.chapters = {{604800.5, "x"}};
       },
       "capítulo inválido"},
      {"chapter title 801",
       [](Podcast&, Episode& e) {
         e.chapters = {{1, std::string(801, 't')}};
       },
       "capítulo inválido"},
      {"chapter before episode",
       [](Podcast&, Episode& e) {
         e.chapters = {{-1, "x"}};
         e.url = "";
       },
       "capítulo inválido"},
      {"http url", [](Podcast&, Episode& e) { e.url = "http://media.example/a.mp3"; },
       "episódio inválido"},
      {"empty title", [](Podcast&, Episode& e) { e.title = ""; }, "episódio inválido"},
      {"blank title is accepted", [](Podcast&, Episode& e) { e.title = " "; }, ""},
      {"title 1001", [](Podcast&, Episode& e) { e.title = std::string(1001, 't'); },
       "episódio inválido"},
      {"id 2049", [](Podcast&, Episode& e) { e.id = std::string(2049, 'i'); }, "episódio inválido"},
      {"description 10000", [](Podcast&, Episode& e) { e.description = std::string(10000, 'd'); },
       ""},
      {"description 10001", [](Podcast&, Episode& e) { e.description = std::string(10001, 'd'); },
       "episódio inválido"},
      {"link 4097", [](Podcast&, Episode& e) { e.link = std::string(4097, 'l'); },
       "episódio inválido"},
      {"negative date", [](Podcast&, Episode& e) { e.date = -1; }, "episódio inválido"},
      {"duration 604801", [](Podcast&, Episode& e) { e.duration = 604801; }, "episódio inválido"},
      {"negative duration", [](Podcast&, Episode& e) { e.duration = -1; }, "episódio inválido"},
  };
  for (const auto& c : cases) {
    Podcast p = samplePodcast();
    Episode e = sampleEpisode();
    c.change(p, e);
    auto status = validateEntry(p, e);
    // Turned into a string to compare the contents; comparing the pointers would not tell an empty
    // message reliably.
    if (std::string(c.message).empty()) {
      EXPECT_TRUE(status) << c.label << ": " << status.error().message;
    } else {
      // Fatal on purpose: reading error() from a successful status is not allowed.
      ASSERT_FALSE(status) << c.label;
      EXPECT_EQ(status.error().message, c.message) << c.label;
    }
  }
}

TEST(LibraryRules, TouchKeepsTheUserStateAndTakesTheFeedDurationOnlyWhenNoneIsKnown) {
  State s;
  Episode e = sampleEpisode("e1", 1800);
  // No entry is stored yet, so the new one takes the feed's 1800 as its duration. touch hands back
  // the entry and its key, and the test puts it into the state itself.
  auto [fresh, k] = touch(s, samplePodcast(), e, 10);
  EXPECT_EQ(k, key(e.url));
  EXPECT_EQ(fresh.duration, 1800);
  EXPECT_EQ(fresh.updated, 10);

  fresh.position = 99;
  fresh.favorite = true;
  fresh.duration = 1795.5;  // the player's figure
  s.entries[k] = fresh;
  e.title = "Renamed";
  // The address stays the same, so the key does too and touch finds the stored entry. The feed's
  // 2000 must lose to the 1795.5 already known, while the new title and podcast are taken.
  e.duration = 2000;
  auto [again, k2] = touch(s, samplePodcast("b"), e, 20);
  EXPECT_EQ(again.episode.title, "Renamed");
  EXPECT_EQ(again.podcast, samplePodcast("b"));
  EXPECT_EQ(again.position, 99);
  EXPECT_TRUE(again.favorite);
  EXPECT_EQ(again.duration, 1795.5);
  EXPECT_EQ(again.updated, 20);
}

}  // namespace
}  // namespace kelvane
