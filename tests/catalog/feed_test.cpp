/*
 * Checks how podcast feeds are read, from single values up to whole downloads: first the readers
 * for dates, durations and chapter starts, then parseFeed on documents held in memory, then
 * Fetcher::feed against a test publisher. Many cases sit in tables that pair an input with its
 * exact result, and a loop attaches the row's text or label to a mismatch. The XML is built by
 * plain concatenation, so a row controls the bytes the parser sees. Several error messages are
 * compared as complete Portuguese sentences, so rewording one means changing the expectation here
 * too.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <sstream>

#include "app/catalog/catalog.h"
#include "app/catalog/feed_time.h"
#include "app/catalog/fetcher.h"
#include "testing/fake_services.h"
#include "testing/test_files.h"
#include "tests/app/child_process.h"

namespace kelvane {
namespace {

// Reads in binary so the bytes reach the parser as they are on disk, which matters for the Latin-1
// sample. A file that cannot be opened gives an empty string, so a wrong directory shows up as a
// parse failure in the calling test. Without KELVANE_TEST_DATA the path is relative to the working
// directory.
std::string fixture(const std::string& name) {
  const char* root = std::getenv("KELVANE_TEST_DATA");
  std::ifstream in(std::string(root ? root : "tests/data") + "/catalog/" + name, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// A minimal feed around the given items.
std::string feedWith(const std::string& items, const std::string& channelExtra = "") {
  // channelExtra lands after the title "T", so a title passed in it is the later of two. The psc
  // prefix is declared on the root for the chapter elements that items may carry. Nothing is
  // escaped, so callers pass finished markup.
  return "<rss xmlns:psc=\"http://podlove.org/simple-chapters\"><channel><title>T</title>" +
         channelExtra + items + "</channel></rss>";
}
// The enclosure carries no type, and the item has no guid or date unless extra adds them. Since
// extra follows the enclosure, it can also hold chapters or a description.
std::string item(const std::string& url, const std::string& extra = "",
                 const std::string& title = "E") {
  return "<item><title>" + title + "</title><enclosure url=\"" + url + "\"/>" + extra + "</item>";
}

// The expected value is the UTC instant, so an offset is subtracted from the written time: 07:30
// at -0130 is 09:00 UTC, 5,400,000 ms later than 07:30 UTC, and "GMT+2" gives 05:30 UTC. Two-digit
// years split between centuries, 24 becoming 2024 and 99 becoming 1999. The weekday is not
// compared with the date: 29 February 2024 was a Thursday, yet the row saying "Tue" is accepted,
// while 30 February is refused.
TEST(FeedTime, Dates) {
  struct Case {
    const char* text;
    // Milliseconds since 1970 in UTC. Zero also stands for text that cannot be read and for
    // instants before the epoch, so a caller cannot tell those from the epoch itself.
    std::int64_t millis;
  } cases[] = {
      {"Tue, 05 Mar 2024 07:30:00 +0000", 1709623800000},  // form 1
      {"Tue, 05 Mar 2024 07:30:00 -0130", 1709629200000},
      {"tue, 05 mar 2024 07:30:00 +0000", 1709623800000},  // names in any case
      {"Tue, 05 Mar 2024 07:30:00 GMT", 1709623800000},    // form 2
      {"Tue, 05 Mar 2024 07:30:00 UTC", 1709623800000},
      {"Tue, 05 Mar 2024 07:30:00 XYZ", 1709623800000},  // unknown abbreviation: offset zero
      {"Tue, 05 Mar 2024 07:30:00 GMT+2", 1709616600000},
      {"05 Mar 24 07:30 +0100", 1709620200000},  // form 3
      {"05 Mar 99 07:30 +0000", 920619000000},
      {"2024-03-05T07:30:00Z", 1709623800000},  // form 4
      {"2024-03-05T07:30:00.250Z", 1709623800250},
      {"2024-03-05T08:30:00+01:00", 1709623800000},
      {"05 Mar 2024 07:30:00 -0300", 1709634600000},      // form 5
      {"Tue, 5 Mar 2024 07:30:00 +0000", 1709623800000},  // form 6: single-digit day
      {"Tue, 05 Mar 2024 07:30:00.5 +0000", 1709623800500},
      {"  Tue, 05 Mar 2024 07:30:00 +0000\n", 1709623800000},
      {"1970-01-01T00:00:00Z", 0},  // the epoch itself
      {"1970-01-01T00:00:01Z", 1000},
      {"1969-12-31T23:59:59Z", 0},
      // A one-digit day with a zone name, or without the weekday.
      {"Wed, 9 Mar 2022 10:19:00 GMT", 1646821140000},
      {"Wed, 9 Mar 2022 10:19:00 UTC", 1646821140000},
      {"Wed, 9 Mar 2022 10:19:00 GMT+1", 1646817540000},
      {"9 Mar 2022 10:19:00 GMT", 1646821140000},
      {"9 Mar 2022 10:19:00 +0000", 1646821140000},
      {"Wed, 9 Mar 2022 10:19:00", 0},  // still needs a zone
      {"Wed,  9 Mar 2022 10:19:00 GMT", 0},
      {"Tue, 30 Feb 2024 07:30:00 +0000", 0},
      {"Tue, 29 Feb 2024 07:30:00 +0000", 1709191800000},
      {"Tue, 05 Mar 2024 24:00:00 +0000", 0},
      {"Tue, 05 Mar 2024 07:30:00 +0000 extra", 0},
      {"Tue, 05 Foo 2024 07:30:00 +0000", 0},
      {"yesterday", 0},
      {"", 0},
      {"9999-12-31T23:59:59Z", 253402300799000},
      {"Tue, 05 Mar 2024 07:30:00 +99999999999999999999", 0},
  };
  // EXPECT rather than ASSERT lets the remaining rows run after a mismatch.
  for (const auto& c : cases) EXPECT_EQ(parseDate(c.text), c.millis) << c.text;
}

// Runs only inside the child started below, in a fresh process under another zone that
// never calls tzset() itself: the reader must pick up the zone on its own.
TEST(FeedTime, LocalZoneProbe) {
  // An ordinary run skips here because the expectations below hold only in the New York zone,
  // which the parent test sets for the child.
  if (std::getenv("KELVANE_ZONE_PROBE") == nullptr) GTEST_SKIP() << "run by ZoneNamesOfTheLocalTimeZone";
  // EST lies five hours behind UTC, so 07:30 EST is 12:30 UTC and five hours are added to the
  // plain UTC value.
  EXPECT_EQ(parseDate("Tue, 05 Mar 2024 07:30:00 EST"), 1709623800000 + 5 * 3600'000LL);
  EXPECT_EQ(parseDate("Fri, 05 Jul 2024 07:30:00 EDT"), 1720164600000 + 4 * 3600'000LL);
  // The name decides the offset, not the season: in July New York is on EDT, yet a date that says
  // EST still gets five hours rather than four.
  EXPECT_EQ(parseDate("Fri, 05 Jul 2024 07:30:00 EST"), 1720164600000 + 5 * 3600'000LL);
  EXPECT_EQ(parseDate("Fri, 05 Jul 2024 07:30:00 CEST"), 1720164600000);  // not local: zero
  // The one-digit day goes with a local zone name here, a pairing that the table above covers only
  // with GMT and UTC.
  EXPECT_EQ(parseDate("Wed, 9 Mar 2022 10:19:00 EST"), 1646821140000 + 5 * 3600'000LL);
}

// The zone has to be in the environment before the process starts, because a process that has
// already loaded its zone would not show whether the reader does so itself. That is why the probe
// runs in a second copy of this program.
TEST(FeedTime, ZoneNamesOfTheLocalTimeZone) {
  // Declared before the child, so it is destroyed after it.
  const testing::TempDir dir;
  // /proc/self/exe is Linux's link to the running program, and the filter limits the copy to the
  // probe, so this test does not start itself again.
  testing::ChildProcess child({"/proc/self/exe", "--gtest_filter=FeedTime.LocalZoneProbe"},
                              dir.path(),
                              {{"TZ", "America/New_York"}, {"KELVANE_ZONE_PROBE", "1"}});
  ASSERT_TRUE(child.started());
  // The probe's failed expectations are printed by the child alone, so its output is attached here
  // to make them visible in the parent's report.
  EXPECT_EQ(child.wait(std::chrono::seconds(20)), 0) << child.out() << child.err();
  // An exit code of zero is not enough: googletest also returns it when the probe is skipped or
  // the filter matches nothing. The line counting one passed test shows that the probe really ran.
  EXPECT_NE(child.out().find("[  PASSED  ] 1 test"), std::string::npos) << child.out();
}

// A bare number is seconds, and colons add minutes and hours: 1:02:03 is 3600 + 120 + 3 = 3723.
// The ceiling is seven days, 7 * 86,400 = 604,800 seconds, which is itself still accepted. Space
// around the value is tolerated, space inside it is not.
TEST(FeedTime, Durations) {
  struct Case {
    const char* text;
    // Zero means there is no usable duration; malformed, negative, fractional and over-long values
    // all end there.
    std::int64_t seconds;
  } cases[] = {
      {"3600", 3600},
      {"60:00", 3600},
      {"1:00:00", 3600},
      {"90", 90},
      {"1:30", 90},
      {"1:02:03", 3723},
      {" 45 ", 45},
      {"00:00:07", 7},
      {"604800", 604800},
      {"167:59:59", 604799},
      {"168:00:01", 0},  // one second over seven days
      {"604801", 0},
      {"1:2:3:4", 0},
      {"-5", 0},
      {"12.5", 0},
      {"", 0},
      {"abc", 0},
      {"1::2", 0},
      {"1: 30", 0},
      {"99999999999999999999", 0},
      {"1:604801", 0},
  };
  for (const auto& c : cases) EXPECT_EQ(parseDuration(c.text), c.seconds) << c.text;
}

// Unlike durations, chapter starts may have fractions and an exponent, and space around them is
// refused. The seven-day ceiling is the same and inclusive: 168:00:00 passes and one millisecond
// more does not. "inf" and "nan" are listed because C's number readers accept those spellings.
TEST(FeedTime, ChapterStarts) {
  struct Case {
    const char* text;
    // Optional because zero is a real start, the beginning of the episode, and so cannot double as
    // the mark for a bad value.
    std::optional<double> seconds;
  } cases[] = {
      {"62.5", 62.5},
      {"00:01:02.500", 62.5},
      {"1:02:03.5", 3723.5},
      {"1e2", 100},
      {"0", 0},
      {"168:00:00", 604800},
      {"168:00:00.001", std::nullopt},
      {"-1", std::nullopt},
      {"inf", std::nullopt},
      {"nan", std::nullopt},
      {"1:2:3:4", std::nullopt},
      {"", std::nullopt},
      {"1:", std::nullopt},
      {" 5", std::nullopt},
      {"5s", std::nullopt},
  };
  // Exact comparison of doubles works for these rows because 62.5 and 3723.5 have exact binary
  // forms. A new row with a value such as 0.1 in clock form could differ in the last bit.
  for (const auto& c : cases) EXPECT_EQ(chapterSeconds(c.text), c.seconds) << c.text;
}

TEST(ParseFeed, ReadsTheSampleFeed) {
  const auto r = parseFeed("https://feeds.test/feed.xml", fixture("sample_feed.xml"));
  ASSERT_TRUE(r) << r.error().message;
  // The fields run title, feed address, image, author. The feed address is the one handed to
  // parseFeed.
  EXPECT_EQ(r->podcast, (Podcast{"Histórias & Ciência", "https://feeds.test/feed.xml",
                                 "https://cdn.test/cover.png", "Rádio Exemplo"}));
  // ASSERT, because the lines below index the list and must not run on a shorter one.
  ASSERT_EQ(r->episodes.size(), 2u);
  const Episode& e1 = r->episodes[0];
  EXPECT_EQ(e1.id, "ep-1");
  EXPECT_EQ(e1.title, "Episódio 1: <o início>");
  EXPECT_EQ(e1.url, "https://feeds.test/ep1.mp3");  // the first https enclosure
  EXPECT_EQ(e1.date, 1709623800000);
  EXPECT_EQ(e1.link, "https://feeds.test/ep1");
  EXPECT_EQ(e1.duration, 3723);
  // The description stays markup, with its tags and &amp; intact, whereas the title above is plain
  // text with real angle brackets.
  EXPECT_EQ(e1.description, "<p>Notas &amp; ligações</p>");
  // The last chapter starts at 3723.5, half a second past the duration of 3723, and is still kept:
  // starts are not cut to the episode's length.
  EXPECT_EQ(e1.chapters, (std::vector<EpisodeChapter>{{0, "Abertura"}, {3723.5, "Fim"}}));
  // The address of the separate chapter file is kept even though the item also has chapters of its
  // own.
  EXPECT_EQ(e1.chaptersUrl, "https://feeds.test/ep1.chapters.json");
  const Episode& e2 = r->episodes[1];
  EXPECT_EQ(e2.id, "https://feeds.test/ep2.m4a");   // no guid: the enclosure address
  EXPECT_EQ(e2.url, "https://feeds.test/ep2.m4a");  // image skipped, missing type accepted
  // This is 07:00 UTC on 5 March 2024, half an hour before the first episode; the list keeps its
  // order although the older one comes second.
  EXPECT_EQ(e2.date, 1709622000000);
  EXPECT_EQ(e2.duration, 3600);
  EXPECT_TRUE(e2.chapters.empty());
}

// An enclosure with no type, a video type or one of the two octet-stream types is taken.
// "Audio/mpeg" is not, because the type is matched with its case. Addresses are neither trimmed
// nor normalised: a leading space loses the item, and ":443" stays in the result. An item left
// without a usable enclosure or title is dropped without failing the feed.
TEST(ParseFeed, EnclosureChoice) {
  struct Case {
    const char* label;
    std::string items;
    // Addresses of the surviving episodes in document order; an empty list still goes with a
    // successful parse.
    std::vector<std::string> urls;
  } cases[] = {
      {"types",
       item("https://f.test/a", "") +
           "<item><title>b</title><enclosure url=\"https://f.test/b\" type=\"video/mp4\"/></item>"
           "<item><title>c</title><enclosure url=\"https://f.test/c\" "
           "type=\"application/octet-stream\"/></item>"
           "<item><title>d</title><enclosure url=\"https://f.test/d\" "
           "type=\"binary/octet-stream\"/></item>"
           "<item><title>e</title><enclosure url=\"https://f.test/e\" type=\"Audio/mpeg\"/></item>"
           "<item><title>f</title><enclosure url=\"https://f.test/f\" type=\"text/html\"/></item>",
       {"https://f.test/a", "https://f.test/b", "https://f.test/c", "https://f.test/d"}},
      {"same enclosure twice",
       item("https://f.test/a") + item("https://f.test/a"),
       {"https://f.test/a"}},
      {"address exactly as written",
       item(" https://f.test/a") + item("https://f.test:443/a"),
       {"https://f.test:443/a"}},
      {"used address falls through to the next enclosure",
       item("https://f.test/a") +
           "<item><title>x</title><enclosure url=\"https://f.test/a\"/><enclosure "
           "url=\"https://f.test/b\"/></item>",
       {"https://f.test/a", "https://f.test/b"}},
      {"spaces inside, kept as written", item("https://f.test/my episode.mp3"),
       {"https://f.test/my episode.mp3"}},
      {"blank title", item("https://f.test/a", "", " \n "), {}},
      {"no enclosure", "<item><title>x</title></item>", {}},
  };
  for (const auto& c : cases) {
    const auto r = parseFeed("https://f.test/feed", feedWith(c.items));
    // ASSERT leaves the whole test, so later rows do not run, but the value below must not be read
    // from a failed result.
    ASSERT_TRUE(r) << c.label << ": " << r.error().message;
    std::vector<std::string> urls;
    for (const auto& e : r->episodes) urls.push_back(e.url);
    EXPECT_EQ(urls, c.urls) << c.label;
  }
}

// Media RSS and Atom elements share the RSS names but never replace the item's own; the
// iTunes ones still do (the last one counts).
TEST(ParseFeed, ForeignNamespacesKeepTheItemsOwnFields) {
  // These prefixes must be declared for the rows to be well-formed, and feedWith declares only
  // psc, so this test assembles its own document.
  const std::string ns =
      " xmlns:media=\"http://search.yahoo.com/mrss/\" xmlns:atom=\"http://www.w3.org/2005/Atom\""
      " xmlns:itunes=\"http://www.itunes.com/dtds/podcast-1.0.dtd\"";
  struct Case {
    const char* label;
    std::string fields;
    // Markup placed in the item ahead of a fixed enclosure, which keeps the item from being
    // dropped for lack of audio.
    const char* title;
    const char* description;
    const char* link;
  } cases[] = {
      {"media after rss",
       "<title>Own</title><media:title>Media</media:title><description>D</description>"
       "<media:description>MD</media:description><link>https://f.test/l</link>",
       "Own", "D", "https://f.test/l"},
      {"atom link after rss", "<title>Own</title><link>https://f.test/l</link>"
       "<atom:link href=\"https://f.test/atom\" rel=\"self\"/><atom:title>A</atom:title>",
       "Own", "", "https://f.test/l"},
      {"itunes title after rss", "<title>Own</title><itunes:title>iTunes</itunes:title>"
       "<media:title>Media</media:title>", "iTunes", "", ""},
      {"media content with its own title",
       "<media:content url=\"https://f.test/v.mp4\"><media:title>Media</media:title>"
       "</media:content><title>Own</title>",
       "Own", "", ""},
  };
  for (const auto& c : cases) {
    // The channel carries a media:title after its own title as well, so the podcast's title is put
    // to the same test as the item's.
    const std::string doc = "<rss" + ns + "><channel><title>T</title><media:title>M</media:title>"
                            "<item>" + c.fields + "<enclosure url=\"https://f.test/a.mp3\"/></item>"
                            "</channel></rss>";
    const auto r = parseFeed("https://f.test/feed", doc);
    ASSERT_TRUE(r) << c.label << ": " << r.error().message;
    EXPECT_EQ(r->podcast.title, "T") << c.label;
    ASSERT_EQ(r->episodes.size(), 1u) << c.label;
    EXPECT_EQ(r->episodes[0].title, c.title) << c.label;
    EXPECT_EQ(r->episodes[0].description, c.description) << c.label;
    EXPECT_EQ(r->episodes[0].link, c.link) << c.label;
  }
}

// A guid is not a unique key within a feed. Items count as duplicates by enclosure address, so
// code that looks up an episode by id alone must expect more than one match.
TEST(ParseFeed, SameGuidKeepsBothEpisodes) {
  const auto r =
      parseFeed("https://f.test/feed", feedWith(item("https://f.test/a", "<guid>g</guid>") +
                                                item("https://f.test/b", "<guid>g</guid>")));
  ASSERT_TRUE(r);
  ASSERT_EQ(r->episodes.size(), 2u);
  EXPECT_EQ(r->episodes[0].id, "g");
  EXPECT_EQ(r->episodes[1].id, "g");
}

// For the image, a valid href beats a url child even when the child comes first, and among valid
// hrefs the first stays. An http href does not count as valid, so the https url child is used,
// with its surrounding space removed. A blank author gives way to the creator. These feeds have no
// items, which is no error.
TEST(ParseFeed, ChannelFields) {
  struct Case {
    const char* label;
    std::string channel;
    // Expected title, feed address, image and author; an empty string means that the channel gave
    // no usable value.
    Podcast podcast;
  } cases[] = {
      {"author before creator",
       "<author> A </author><creator>C</creator>",
       {"T", "https://f.test/feed", "", "A"}},
      {"creator when author is blank",
       "<author> </author><creator>C</creator>",
       {"T", "https://f.test/feed", "", "C"}},
      {"first valid href wins",
       "<image href=\"https://f.test/1.png\"/><image href=\"https://f.test/2.png\"/>",
       {"T", "https://f.test/feed", "https://f.test/1.png", ""}},
      {"url child is provisional",
       "<image><url>https://f.test/u.png</url></image><image href=\"https://f.test/h.png\"/>",
       {"T", "https://f.test/feed", "https://f.test/h.png", ""}},
      {"http href loses to https url",
       "<image href=\"http://f.test/h.png\"><url> https://f.test/u.png </url></image>",
       {"T", "https://f.test/feed", "https://f.test/u.png", ""}},
      {"last title counts", "<title>Second</title>", {"Second", "https://f.test/feed", "", ""}},
      {"nested markup is not the title's text",
       "<title>A<b>x</b>B</title>",
       {"AB", "https://f.test/feed", "", ""}},
  };
  for (const auto& c : cases) {
    const auto r = parseFeed("https://f.test/feed", feedWith("", c.channel));
    ASSERT_TRUE(r) << c.label;
    EXPECT_EQ(r->podcast, c.podcast) << c.label;
  }
}

// Each text here is longer than its limit, and the outcome is a cut, never a rejected item or
// feed.
TEST(ParseFeed, LimitsOnTextsAndChapters) {
  std::string chapters = "<psc:chapters>";
  // Starts run from 0 to 304. Keeping the first 300 leaves 299 as the last start, which shows that
  // the surplus is dropped from the end.
  for (int i = 0; i < 305; ++i)
    chapters += "<psc:chapter start=\"" + std::to_string(i) + "\" title=\"c\"/>";
  chapters += "</psc:chapters>";
  const std::string longTitle(1200, 'x');
  std::string accented;
  for (int i = 0; i < 900; ++i) accented += "ç";
  const auto r =
      parseFeed("https://f.test/feed",
                feedWith(item("https://f.test/a",
                              chapters + "<description>" + std::string(5000, 'd') +
                                  "</description><guid>" + std::string(3000, 'g') + "</guid>",
                              longTitle) +
                             item("https://f.test/b", "", accented),
                         "<title>" + std::string(600, 't') + "</title>"));
  ASSERT_TRUE(r) << r.error().message;
  // The 600-letter title comes through channelExtra and replaces "T" as the later title before it
  // is cut to 500.
  EXPECT_EQ(r->podcast.title.size(), 500u);
  ASSERT_EQ(r->episodes.size(), 2u);
  EXPECT_EQ(r->episodes[0].chapters.size(), 300u);
  EXPECT_EQ(r->episodes[0].chapters.back().start, 299);
  EXPECT_EQ(r->episodes[0].title.size(), 1000u);
  EXPECT_EQ(r->episodes[0].description.size(), 4000u);
  // An over-long guid is shortened to 2048 and still serves as the id; it does not give way to the
  // enclosure address.
  EXPECT_EQ(r->episodes[0].id.size(), 2048u);
  // 900 two-byte letters pass the 1000-character cut but not the entry rule's 1000 bytes.
  EXPECT_EQ(r->episodes[1].title, accented.substr(0, 1000));
}

TEST(ParseFeed, TwelveThousandItemsGiveTheFirstTenThousand) {
  std::string items;
  // The number makes each address different; with a repeated address the items would collapse into
  // one episode.
  for (int i = 0; i < 12'000; ++i) items += item("https://f.test/" + std::to_string(i));
  const auto r = parseFeed("https://f.test/feed", feedWith(items, "") + "");
  ASSERT_TRUE(r);
  ASSERT_EQ(r->episodes.size(), 10'000u);
  EXPECT_EQ(r->episodes.front().url, "https://f.test/0");
  // Numbering starts at zero, so /9999 is the ten-thousandth item. The 2,000 beyond it are dropped
  // without an error.
  EXPECT_EQ(r->episodes.back().url, "https://f.test/9999");
}

TEST(ParseFeed, CharacterSets) {
  const auto latin = parseFeed("https://f.test/feed", fixture("latin1_feed.xml"));
  ASSERT_TRUE(latin) << latin.error().message;
  EXPECT_EQ(latin->podcast.title, "Notícias");
  ASSERT_EQ(latin->episodes.size(), 1u);
  EXPECT_EQ(latin->episodes[0].title, "Coração");

  // Byte E9 is "é" in Latin-1. In UTF-8 it opens a three-byte sequence, and the "<" after it
  // cannot continue one.
  const std::string body = "<rss><channel><title>T\xe9</title></channel></rss>";
  struct Case {
    const char* declaration;
    // The declared name alone decides: E9 means "é" in windows-1252 too, yet that declaration is
    // refused.
    const char* error;  // nullptr: accepted
  } cases[] = {
      {"<?xml version=\"1.0\" encoding=\"LATIN1\"?>", nullptr},
      {"<?xml version=\"1.0\" encoding=\"latin1\"?>", nullptr},
      {"<?xml version=\"1.0\" encoding=\"ISO-8859-1\"?>", nullptr},
      {"<?xml version=\"1.0\" encoding=\"windows-1252\"?>", "codificação RSS não suportada"},
      {"<?xml version=\"1.0\" encoding=\"US-ASCII\"?>", "codificação RSS não suportada"},
      {"<?xml version=\"1.0\" encoding=\"UTF-16\"?>", "codificação RSS não suportada"},
  };
  for (const auto& c : cases) {
    const auto r = parseFeed("https://f.test/feed", std::string(c.declaration) + body);
    if (c.error == nullptr) {
      ASSERT_TRUE(r) << c.declaration << ": " << r.error().message;
      // The result is UTF-8 whatever the document used, so the single input byte comes back as
      // two.
      EXPECT_EQ(r->podcast.title, "Té");
    } else {
      ASSERT_FALSE(r) << c.declaration;
      EXPECT_EQ(r.error().message, c.error);
    }
  }
  // The same Latin-1 byte in a document read as UTF-8 is malformed.
  EXPECT_FALSE(parseFeed("https://f.test/feed", body));
  // A byte-order mark before the declaration is accepted, as is the encoding's name in lower case.
  EXPECT_TRUE(parseFeed("https://f.test/feed",
                        "\xEF\xBB\xBF<?xml version=\"1.0\" encoding=\"utf-8\"?>" + feedWith("")));
}

// Harmless sloppiness that real feeds carry is read; each case yields title "T".
TEST(ParseFeed, LenientDocuments) {
  // XML allows the declaration only at the very start, so the rows that put white space before it
  // are malformed by the standard and need the reader's tolerance.
  const std::string decl = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>";
  const std::string body = "<rss><channel><title>T</title></channel></rss>";
  struct Case {
    const char* label;
    // Reading must end with the first root element: the junk after it contains a bare "&", and a
    // second root would otherwise bring in the title "U".
    std::string document;
    // The row with declared HTML entities expects "Café" instead: &#233; is U+00E9, which is C3 A9
    // in UTF-8.
    const char* title;
  } cases[] = {
      {"white space before the declaration", "\n  \t" + decl + body, "T"},
      {"byte-order mark and white space", "\xEF\xBB\xBF\r\n" + decl + body, "T"},
      {"white space then byte-order mark", " \xEF\xBB\xBF" + decl + body, "T"},
      {"trailing junk", decl + body + "<!-- cache -->\n<script>x</script>garbage&", "T"},
      {"a second root", body + "<rss><channel><title>U</title></channel></rss>", "T"},
      {"internal entity",
       "<!DOCTYPE rss [<!ENTITY t \"T\">]><rss><channel><title>&t;</title></channel></rss>", "T"},
      {"html entities declared",
       decl +
           "<!DOCTYPE rss [<!ENTITY nbsp \"&#160;\"><!ENTITY eacute \"&#233;\">]>"
           "<rss><channel><title>Caf&eacute;</title><author>A&nbsp;B</author></channel></rss>",
       "Caf\xC3\xA9"},
      {"nested internal entities",
       "<!DOCTYPE rss [<!ENTITY a \"T\"><!ENTITY b \"&a;\">]>"
       "<rss><channel><title>&b;</title></channel></rss>",
       "T"},
  };
  for (const auto& c : cases) {
    const auto r = parseFeed("https://f.test/feed", c.document);
    ASSERT_TRUE(r) << c.label << ": " << r.error().message;
    EXPECT_EQ(r->podcast.title, c.title) << c.label;
  }
}

// Documents from strangers: each gives an error or a clean result, never a crash or a hang.
TEST(ParseFeed, BadDocuments) {
  std::string deep = "<rss><channel><title>T</title>";
  // The tags are balanced, so this document is well-formed and expected to succeed. A reader that
  // called itself once per level could run out of stack at this depth.
  for (int i = 0; i < 100'000; ++i) deep += "<a>";
  for (int i = 0; i < 100'000; ++i) deep += "</a>";
  deep += "</channel></rss>";
  std::string bomb = "<?xml version=\"1.0\"?><!DOCTYPE rss [<!ENTITY a \"aaaaaaaaaa\">";
  for (char c = 'b'; c <= 'k'; ++c) {
    bomb += std::string("<!ENTITY ") + c + " \"" + std::string(10, '&') + "\">";
  }
  bomb += "]><rss><channel><title>&k;</title></channel></rss>";
  struct Case {
    const char* label;
    std::string document;
    // False accepts whatever error comes back. The undeclared &nbsp; fails here while declared
    // entities pass in the test above, and documents that point to an external entity or subset
    // are refused.
    bool ok;
  } cases[] = {
      {"empty", "", false},
      {"not xml", "hello", false},
      {"unclosed", "<rss><channel><title>T</title></channel>", false},
      {"undeclared entity", "<rss><channel><title>&nbsp;T</title></channel></rss>", false},
      {"entity bomb", bomb, false},
      {"external parameter entity",
       "<!DOCTYPE rss [<!ENTITY % x SYSTEM \"https://f.test/x.dtd\"> %x;]>"
       "<rss><channel><title>T</title></channel></rss>",
       false},
      {"external entity",
       "<!DOCTYPE rss [<!ENTITY x SYSTEM "
       "\"file:///etc/passwd\">]><rss><channel><title>&x;</title></channel></rss>",
       false},
      {"external subset",
       "<!DOCTYPE rss SYSTEM "
       "\"https://f.test/rss.dtd\"><rss><channel><title>&x;</title></channel></rss>",
       false},
      {"doctype without entities", "<!DOCTYPE rss><rss><channel><title>T</title></channel></rss>",
       true},
      {"invalid utf-8", "<rss><channel><title>\xff\xfe</title></channel></rss>", false},
      {"overlong utf-8", "<rss><channel><title>\xc0\xaf</title></channel></rss>", false},
      {"nul byte", std::string("<rss><channel><title>T\0</title></channel></rss>", 44), false},
      {"character reference to nul", "<rss><channel><title>&#0;</title></channel></rss>", false},
      {"deep nesting", deep, true},
      {"no channel title", "<rss><channel><item><title>x</title></item></channel></rss>", false},
      {"blank channel title", "<rss><channel><title> \t </title></channel></rss>", false},
      {"absurd values",
       feedWith(item("https://f.test/a",
                     "<pubDate>Tue, 05 Mar 99999 07:30:00 +0000</pubDate>"
                     "<duration>99999999999999999999999</duration>"
                     "<psc:chapters><psc:chapter start=\"1e400\" title=\"x\"/></psc:chapters>")),
       true},
  };
  for (const auto& c : cases) {
    const auto r = parseFeed("https://f.test/feed", c.document);
    EXPECT_EQ(r.has_value(), c.ok) << c.label << ": " << (r ? "" : r.error().message);
  }
  // Bombs that stay under any plain size limit: a quadratic blow-up and one of wide entities.
  std::string quadratic = "<!DOCTYPE rss [<!ENTITY a \"" + std::string(100'000, 'a') + "\">]>" +
                          "<rss><channel><title>";
  // About 106 KB of input would expand to 2000 * 100,000 = 200 million characters, so a limit on
  // the document's size alone would not stop it.
  for (int i = 0; i < 2000; ++i) quadratic += "&a;";
  quadratic += "</title></channel></rss>";
  EXPECT_FALSE(parseFeed("https://f.test/feed", quadratic));
  const auto untitled = parseFeed("https://f.test/feed", "<rss><channel></channel></rss>");
  ASSERT_FALSE(untitled);
  EXPECT_EQ(untitled.error().message, "RSS sem título de canal");
  // Picks the row by position, so "absurd values" has to stay last in the table; add new rows
  // before it.
  const auto absurd = parseFeed("https://f.test/feed", cases[std::size(cases) - 1].document);
  ASSERT_TRUE(absurd);
  // Bad values cost only their own field: the five-digit year and the oversized duration become
  // zero, the chapter start beyond a double's range loses the chapter, and the episode stays.
  ASSERT_EQ(absurd->episodes.size(), 1u);
  EXPECT_EQ(absurd->episodes[0].date, 0);
  EXPECT_EQ(absurd->episodes[0].duration, 0);
  EXPECT_TRUE(absurd->episodes[0].chapters.empty());
}

TEST(FetchFeed, SizeLimitAndRequestedAddress) {
  testing::TestNetwork net;
  const std::string head = feedWith(item("https://f.test/a"));
  std::string exact = head + "<!--";
  // Pads with an XML comment after the root so that the document stays readable at full size. The
  // 3 is the length of the closing "-->", while the opening "<!--" is already counted in
  // exact.size().
  exact += std::string(kFeedLimit - exact.size() - 3, 'x') + "-->";
  // Guards the arithmetic above: one byte off and the two sides of the limit would no longer be
  // tested.
  ASSERT_EQ(exact.size(), kFeedLimit);
  net.publisher.feed("/exact.xml", exact);
  // A single extra byte, harmless as XML, so a failure can come only from the size.
  net.publisher.feed("/over.xml", exact + " ");
  net.publisher.redirect("/moved", "/exact.xml");
  Fetcher f(net.fetcherOptions());
  // Goes through the redirect so that one call covers both the full-size body and the address
  // recorded for the podcast.
  const auto ok = f.feed(Context(), testing::FakePublisher::url("/moved"));
  ASSERT_TRUE(ok) << ok.error().message;
  EXPECT_EQ(ok->podcast.feed, "https://feeds.test/moved");  // as requested, not as reached
  EXPECT_EQ(ok->episodes.size(), 1u);
  const auto over = f.feed(Context(), testing::FakePublisher::url("/over.xml"));
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error().message, "resposta demasiado grande");
  // The same document was just read over https, so the refusal is due to the scheme.
  const auto bad = f.feed(Context(), "http://feeds.test/exact.xml");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message, "apenas endereços HTTPS públicos são aceites");
}

// A feed on an international host, with spaces in its addresses as real feeds write them:
// the name is looked up and sent in its ASCII form, the spaces as "%20".
TEST(FetchFeed, InternationalNamesAndSpacesReachThePublisher) {
  const std::string ascii = "xn--bcher-kva.test";
  // The certificate names only the ASCII form, and so does the route below, so a fetcher that kept
  // the accented name would fail.
  const testing::TestCA ca = testing::makeTestCA({ascii});
  testing::FakePublisher pub(ca);
  // The literal is split because a hex escape takes as many hex digits as follow, and the "c" of
  // "cher" is one.
  const std::string host = "https://b\xc3\xbc" "cher.test";
  pub.feed("/my%20feed.xml", feedWith(item(host + "/my episode.mp3")));
  // The redirect target has a raw space, so the fetcher must escape addresses it receives from a
  // server as well as those it is given.
  pub.redirect("/moved", "/my feed.xml");
  pub.media("/my%20episode.mp3", "audio bytes");
  Fetcher f(testing::optionsFor(ca, {{ascii, pub.server.port()}}));
  // The last address writes the host with a capital "Ü" and must reach the same ASCII name as the
  // small letter.
  for (const std::string& url : {host + "/my feed.xml", host + "/moved",
                                 std::string("https://B\xc3\x9c" "CHER.test/my feed.xml")}) {
    const auto r = f.feed(Context(), url);
    ASSERT_TRUE(r) << url << ": " << r.error().message;
    // The podcast keeps the caller's spelling, accents, capitals and spaces included; the ASCII
    // form is used only on the wire.
    EXPECT_EQ(r->podcast.feed, url);
    ASSERT_EQ(r->episodes.size(), 1u);
    EXPECT_EQ(r->episodes[0].url, host + "/my episode.mp3");  // as written in the feed
  }
  // Passes the address just as the episode holds it, which shows that a stored address can be
  // fetched without preparing it first.
  const auto media = f.text(Context(), host + "/my episode.mp3", 1024);
  ASSERT_TRUE(media) << media.error().message;
  EXPECT_EQ(*media, "audio bytes");
  const auto seen = pub.server.requests();
  ASSERT_FALSE(seen.empty());
  for (const auto& r : seen) EXPECT_EQ(r.header("Host"), ascii) << r.target;
  // The media request was made last, so it is the final one recorded.
  EXPECT_EQ(seen.back().target, "/my%20episode.mp3");
}

}  // namespace
}  // namespace kelvane
