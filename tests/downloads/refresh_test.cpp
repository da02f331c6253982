// The subscription refresh over the real service: feeds from the fake publisher, new
// episodes queued for download from the fake media host.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "app/catalog/refresh.h"
#include "app/service/app.h"
#include "tests/downloads/rig.h"

namespace kelvane::testing {
namespace {

using namespace std::chrono_literals;

// Day `day` of December 2025 at noon, as a feed writes it, and in Unix milliseconds.
std::string pubDate(int day) {
  // December 2025 starts on a Monday, so (day - 1) % 7 indexes the weekday names directly: day 20
  // gives 19 % 7 = 5, "Sat". The name has to agree with the date for the text to be a valid RSS
  // date.
  char out[64];
  std::snprintf(out, sizeof out, "%s, %02d Dec 2025 12:00:00 GMT",
                std::array{"Mon", "Tue", "Wed", "Thu", "Fri", "Sat", "Sun"}[(day - 1) % 7], day);
  return out;
}
// The base is noon UTC on 1 December, the instant pubDate(1) writes, so both helpers must change
// together. Day 2 gives 1,764,676,800,000, which needs 64-bit arithmetic.
std::int64_t dateMillis(int day) { return (1'764'590'400LL + (day - 1) * 86'400LL) * 1000; }

// An instant as a feed writes it (whole seconds).
std::string pubDateAt(std::int64_t millis) {
  // The division drops the milliseconds, so a caller comparing the parsed date with `millis` has
  // to pass a whole second.
  const std::time_t t = static_cast<std::time_t>(millis / 1000);
  std::tm tm{};
  gmtime_r(&t, &tm);
  char out[64];
  std::strftime(out, sizeof out, "%a, %d %b %Y %H:%M:%S GMT", &tm);
  return out;
}

// `date` wins over `day`; with neither set the item carries no pubDate at all. The default on
// `date` lets most tests write just {path, day}.
struct Item {
  std::string path;     // on the media host
  int day;              // 0: no date
  std::string date{};   // when set, the pubDate as written instead of `day`
};

// Text goes in without XML escaping, so titles, paths and image addresses must not contain
// characters such as & or <. The path doubles as the guid, which makes it the episode's identity
// within a feed.
std::string feedXML(const std::string& title, const std::vector<Item>& items, const std::string& image = "") {
  std::string xml = "<?xml version=\"1.0\"?><rss version=\"2.0\" xmlns:itunes=\"http://www.itunes.com/dtds/podcast-1.0.dtd\"><channel><title>" +
                    title + "</title>";
  if (!image.empty()) xml += "<itunes:image href=\"" + image + "\"/>";
  for (const Item& i : items) {
    xml += "<item><title>Episode " + i.path + "</title><guid>" + i.path + "</guid>";
    if (!i.date.empty()) {
      xml += "<pubDate>" + i.date + "</pubDate>";
    } else if (i.day > 0) {
      xml += "<pubDate>" + pubDate(i.day) + "</pubDate>";
    }
    xml += "<enclosure url=\"" + FakeMedia::url(i.path) + "\" type=\"audio/mpeg\"/></item>";
  }
  return xml + "</channel></rss>";
}

// GoogleTest builds a new fixture for each test, so every test gets its own service, empty library
// and fake hosts, and no reference or job carries over.
class Refresh : public ::testing::Test {
 protected:
  // Subscriptions are keyed by feed address, so a second call with the same feed replaces the
  // first. A failed ASSERT here leaves only this helper; the test itself continues.
  void subscribe(const Podcast& p) {
    ASSERT_TRUE(rig.store->mutate([&](State& s) -> Status {
      s.subscriptions[p.feed] = p;
      return {};
    }));
  }
  // Goes through the HTTP route rather than calling the refresh function, so the reply's JSON is
  // tested too. The status check doesn't stop the helper, and a body that isn't JSON makes parse
  // throw.
  nlohmann::json refresh() {
    const HttpReply r = rig.request("POST", "/api/refresh", {}, "{}");
    EXPECT_EQ(r.status, 200) << r.body;
    return nlohmann::json::parse(r.body);
  }
  static nlohmann::json counts(int updated, int total, int downloads) {
    return {{"updated", updated}, {"total", total}, {"downloads", downloads}};
  }
  // The cast is needed because Rig::app() is not const; only a snapshot is taken.
  int jobsStarted() const { return static_cast<int>(jobSnapshot(const_cast<Rig&>(rig).app()).size()); }

  Rig rig;
};

TEST_F(Refresh, NoSubscriptions) { EXPECT_EQ(refresh(), counts(0, 0, 0)); }

TEST_F(Refresh, FirstSetsTheReferenceThenNewEpisodesDownloadAtMostTen) {
  const std::string feed = FakePublisher::url("/a.xml");
  subscribe(Podcast{.title = "Old title", .feed = feed, .artwork = "https://img.test/a.png", .author = "Old author"});
  std::vector<Item> items = {{"/old1.mp3", 1}, {"/old2.mp3", 2}, {"/undated.mp3", 0}};
  rig.feeds.feed("/a.xml", feedXML("New title", items));

  EXPECT_EQ(refresh(), counts(1, 1, 0));
  State s = rig.store->snapshot();
  // The reference is the newest date in the feed, day 2; the undated item contributes nothing to
  // it.
  EXPECT_EQ(s.seen.at(feed), dateMillis(2));
  const Podcast stored = s.subscriptions.at(feed);
  EXPECT_EQ(stored.title, "New title");
  EXPECT_EQ(stored.artwork, "https://img.test/a.png");  // the feed has none: the stored one stays
  EXPECT_EQ(stored.author, "Old author");
  EXPECT_EQ(jobsStarted(), 0);

  // Fourteen new episodes, newest first as feeds list them; two were heard or refused.
  std::vector<Item> fresh;
  // Days 20 down to 7 make fourteen. All are newer than the day 2 reference, so only the heard and
  // refused marks and the limit of ten can keep one out.
  for (int day = 20; day > 6; --day) fresh.push_back({"/new" + std::to_string(day) + ".mp3", day});
  for (const Item& i : fresh) rig.media.route(i.path, MediaReply{.bytes = 1000});
  // The rig files this entry under kPodcast, whose feed differs from /a.xml, so the refresh must
  // recognise a heard episode by its media and not by its feed.
  const std::string heard = rig.entry("/new19.mp3", dateMillis(19));
  ASSERT_TRUE(rig.store->progress(heard, 10, 10, true));
  const std::string refused = rig.entry("/new18.mp3", dateMillis(18));
  ASSERT_TRUE(rig.store->mutate([&](State& st) -> Status {
    st.entries.at(refused).downloadDismissed = true;
    return {};
  }));
  fresh.insert(fresh.end(), items.begin(), items.end());
  rig.feeds.feed("/a.xml", feedXML("New title", fresh, "https://img.test/b.png"));

  EXPECT_EQ(refresh(), counts(1, 1, 10));
  s = rig.store->snapshot();
  EXPECT_EQ(s.seen.at(feed), dateMillis(20));
  EXPECT_EQ(s.subscriptions.at(feed).artwork, "https://img.test/b.png");
  const auto jobs = jobSnapshot(rig.app());
  EXPECT_EQ(jobs.size(), 10u);
  // Without 19 and 18 the ten newest are 20 and 17 down to 9. Days 8 and 7 fall past the limit;
  // the size check above already rules them out. They aren't caught up later either, since the
  // reference has moved to day 20.
  for (int day = 20; day >= 9; --day) {
    const std::string k = key(FakeMedia::url("/new" + std::to_string(day) + ".mp3"));
    EXPECT_EQ(jobs.contains(k), day != 19 && day != 18) << day;
  }
  for (const auto& [k, job] : jobs) EXPECT_EQ(rig.waitFinished(k).status, "done") << k;

  // Nothing newer: nothing more.
  EXPECT_EQ(refresh(), counts(1, 1, 0));
}

// An episode dated far in the future must not hold back the ones published meanwhile.
TEST_F(Refresh, AFutureDateDoesNotFreezeTheReference) {
  const std::string feed = FakePublisher::url("/future.xml");
  subscribe(Podcast{.title = "Future", .feed = feed});
  const Item far{"/far.mp3", 0, "Fri, 01 Jan 2099 00:00:00 GMT"};
  rig.feeds.feed("/future.xml", feedXML("Future", {far, {"/old.mp3", 1}}));
  // Read before the refresh so that the stored reference can be bracketed between two clock
  // readings: the 2099 date must be cut back to the present, not kept or ignored in favour of day
  // 1.
  const std::int64_t before = rig.clock.nowMillis();
  EXPECT_EQ(refresh(), counts(1, 1, 0));
  const std::int64_t seen = rig.store->snapshot().seen.at(feed);
  EXPECT_GE(seen, before);
  EXPECT_LE(seen, rig.clock.nowMillis());

  // Published a moment after that refresh, dated in whole seconds as feeds do.
  const std::int64_t published = (seen / 1000 + 1) * 1000;
  rig.media.route("/next.mp3", MediaReply{.bytes = 100});
  rig.feeds.feed("/future.xml",
                 feedXML("Future", {far, {"/next.mp3", 0, pubDateAt(published)}, {"/old.mp3", 1}}));
  while (rig.clock.nowMillis() <= published) std::this_thread::sleep_for(20ms);
  EXPECT_EQ(refresh(), counts(1, 1, 1));
  const auto jobs = jobSnapshot(rig.app());
  EXPECT_TRUE(jobs.contains(key(FakeMedia::url("/next.mp3"))));
  EXPECT_FALSE(jobs.contains(key(FakeMedia::url("/far.mp3"))));
  EXPECT_EQ(rig.waitFinished(key(FakeMedia::url("/next.mp3"))).status, "done");

  // A reference an earlier version stored in the future comes back to the present.
  ASSERT_TRUE(rig.store->mutate([&](State& s) -> Status {
    s.seen[feed] = 4'070'908'800'000;  // 2099
    return {};
  }));
  EXPECT_EQ(refresh(), counts(1, 1, 0));
  EXPECT_LE(rig.store->snapshot().seen.at(feed), rig.clock.nowMillis());
}

TEST_F(Refresh, PerPodcastOverrideWinsOverTheSetting) {
  const std::string on = FakePublisher::url("/on.xml");
  const std::string off = FakePublisher::url("/off.xml");
  subscribe(Podcast{.title = "On", .feed = on});
  subscribe(Podcast{.title = "Off", .feed = off});
  ASSERT_TRUE(rig.store->mutate([&](State& s) -> Status {
    s.settings.autoDownload = false;
    s.localExtras["podcast-options"] = nlohmann::json{{on, {{"auto", true}}}};
    // Presetting both references to day 1 avoids the first refresh, which only sets the reference
    // and downloads nothing. The day 2 episodes therefore count as new at once.
    s.seen[on] = dateMillis(1);
    s.seen[off] = dateMillis(1);
    return {};
  }));
  rig.media.route("/on2.mp3", MediaReply{.bytes = 100});
  rig.media.route("/off2.mp3", MediaReply{.bytes = 100});
  rig.feeds.feed("/on.xml", feedXML("On", {{"/on2.mp3", 2}}));
  rig.feeds.feed("/off.xml", feedXML("Off", {{"/off2.mp3", 2}}));
  EXPECT_EQ(refresh(), counts(2, 2, 1));

  ASSERT_TRUE(rig.store->mutate([&](State& s) -> Status {
    s.settings.autoDownload = true;
    s.localExtras["podcast-options"] = nlohmann::json{{on, {{"auto", false}}}};
    return {};
  }));
  rig.feeds.feed("/on.xml", feedXML("On", {{"/on3.mp3", 3}}));
  // /on3.mp3 is new but its podcast opts out. The other feed still lists /off2.mp3, and now allows
  // downloads, yet nothing is queued: its reference moved past day 2 even while downloading was
  // off.
  EXPECT_EQ(refresh(), counts(2, 2, 0));
}

TEST_F(Refresh, OneUnreachableFeedAmongFive) {
  for (int i = 0; i < 5; ++i) {
    subscribe(Podcast{.title = "P" + std::to_string(i), .feed = FakePublisher::url("/f" + std::to_string(i) + ".xml")});
    // Feed 2 stays subscribed but has no document on the publisher. It counts in the total, not in
    // the updated ones, and must get no reference, while the feeds after it are still refreshed.
    if (i != 2) rig.feeds.feed("/f" + std::to_string(i) + ".xml", feedXML("P" + std::to_string(i), {{"/x.mp3", 1}}));
  }
  EXPECT_EQ(refresh(), counts(4, 5, 0));
  const State s = rig.store->snapshot();
  EXPECT_FALSE(s.seen.contains(FakePublisher::url("/f2.xml")));
  EXPECT_EQ(s.seen.size(), 4u);
}

TEST_F(Refresh, UnsubscribingDuringTheLoopIsKept) {
  const std::string feed = FakePublisher::url("/slow.xml");
  subscribe(Podcast{.title = "Slow", .feed = feed});
  const std::string xml = feedXML("Slow", {{"/s.mp3", 3}});
  // Shared ownership keeps the flag alive for the route handler, which belongs to the rig and
  // outlives this test body.
  auto asked = std::make_shared<std::atomic<bool>>(false);
  rig.feeds.server.route("/slow.xml", [xml, asked](const TestRequest&) {
    asked->store(true);
    TestReply r = TestReply::text(xml, "application/rss+xml");
    r.headerDelay = 400ms;
    return r;
  });
  // Waiting for the request guarantees that the refresh has already picked up the subscription;
  // the 400 ms header delay leaves time to erase it before the feed arrives. Writing the result
  // back must not recreate either record.
  std::thread unsubscribe([&] {
    while (!asked->load()) std::this_thread::sleep_for(2ms);
    ASSERT_TRUE(rig.store->mutate([&](State& s) -> Status {
      s.subscriptions.erase(feed);
      s.seen.erase(feed);
      return {};
    }));
  });
  EXPECT_EQ(refresh(), counts(1, 1, 0));
  // Join before the snapshot, so the erase has surely happened, and before `feed` goes out of
  // scope, since the thread holds it by reference.
  unsubscribe.join();
  const State s = rig.store->snapshot();
  EXPECT_FALSE(s.subscriptions.contains(feed));
  EXPECT_FALSE(s.seen.contains(feed));
}

TEST_F(Refresh, AnEndedContextStopsTheLoopBeforeTheNextFeed) {
  subscribe(Podcast{.title = "A", .feed = FakePublisher::url("/a.xml")});
  rig.feeds.feed("/a.xml", feedXML("A", {{"/a.mp3", 1}}));
  Context ctx;
  ctx.cancel();
  // Called directly because the context has to be cancelled before the loop starts. The callback
  // accepts everything, so nothing but the context can stop the work.
  const RefreshCounts c =
      refreshSubscriptions(*rig.store, rig.fetcher, ctx, [](const std::string&) -> Status { return {}; });
  EXPECT_EQ(c.total, 1);
  EXPECT_EQ(c.updated, 0);
  EXPECT_TRUE(rig.feeds.server.requests().empty());
}

}  // namespace
}  // namespace kelvane::testing
