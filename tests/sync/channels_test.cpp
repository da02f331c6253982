// The catalogue, shared-download and preference channels of the exchange, through the account
// backend double with the phone simulator as the user's other device.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>

#include "app/account/pair.h"
#include "app/catalog/extras_v1.h"
#include "app/sync/catalog_sync.h"
#include "app/sync/download_sync.h"
#include "app/sync/listening.h"
#include "app/sync/preferences_sync.h"
#include "platform/platform.h"
#include "testing/fake_account.h"
#include "testing/fake_services.h"
#include "testing/phone_simulator.h"
#include "testing/service_client.h"
#include "tests/sync/account_fixture.h"

namespace kelvane {
namespace {

using testing::Channel;
using testing::FakeAccount;
using testing::PhoneSimulator;
namespace fs = std::filesystem;
using json = nlohmann::json;
using ojson = nlohmann::ordered_json;

// Runs whole exchanges between a desktop's ProgressManager and the fake account backend, with the
// simulated phone as the second device. A test edits the desktop through change() or settings(),
// or publishes rows as the phone, and then calls cycle() for one exchange. It checks what was
// sent, the returned status, the local State and the rows the phone can read. Rows carry
// revisions, and a change is sent on the revision the desktop last knew, its base. Pairing comes
// before the first exchange; the scheduling test needs no account and works on a store of its own.
Podcast show(int n = 0) {
  return Podcast{.title = "Show " + std::to_string(n), .feed = "https://feeds.example/" + std::to_string(n) + ".xml",
                 .artwork = "", .author = ""};
}
// Without a date, higher numbers are newer: episode(3) gets 1'700'000'000'003. A date of 0 means
// "not given", so it cannot be asked for. The description is filled in so that tests can see it
// missing from what is sent.
Episode episode(int n, std::int64_t date = 0) {
  return Episode{.id = "e" + std::to_string(n), .title = "Episode " + std::to_string(n),
                 .url = "https://media.example/e" + std::to_string(n) + ".mp3",
                 .date = date ? date : 1'700'000'000'000 + n, .link = "https://example.org/e", .duration = 1800,
                 .description = "<p>notes</p>", .chapters = {}, .chaptersUrl = ""};
}
// Gives the JSON text of any value that converts to ordered JSON; it serves as the payload the
// phone publishes.
std::string text(const auto& value) {
  ojson j = value;
  return j.dump();
}
// Puts the event together as given and checks nothing, so a test can also build one whose id and
// podcast disagree.
CatalogEvent event(std::string kind, std::string id, std::string value, Podcast podcast,
                   std::optional<Episode> ep = std::nullopt) {
  return CatalogEvent{.kind = std::move(kind), .id = std::move(id), .value = std::move(value),
                      .podcast = std::move(podcast), .episode = std::move(ep)};
}

class Channels : public AccountFixture {
 protected:
  // The base class has already built the store and the pairing manager, both of which makeSync()
  // needs.
  Channels() : AccountFixture("channels") { makeSync(); }

  // Replaces the manager while the store and the pairing stay, so a test can change the backend
  // call midway and carry on with the same account.
  void makeSync(BackendCall rpc = {}) { sync = std::make_unique<ProgressManager>(*store, *pair, std::move(rpc)); }
  // A call that runs `meanwhile` once while it is out.
  BackendCall during(std::function<void()> meanwhile) {
    // `done` lives inside the closure and so lasts from one call to the next; the lambda must be
    // mutable to set it.
    return [this, meanwhile = std::move(meanwhile), done = false](const Context& ctx, std::string_view path,
                                                                  std::string_view token, const json& body) mutable {
      if (!done) {
        // Set before `meanwhile` runs, so a call made from inside it would not start it again.
        done = true;
        meanwhile();
      }
      // The request body was built before `meanwhile` ran. Its edits are therefore missing from
      // the request but already in the store when the reply is handled.
      return pairRPC(ctx, path, token, body, fake.options(ca));
    };
  }
  // One exchange. A failure is recorded with its message and gives null JSON, so the caller's own
  // checks then fail as well.
  json cycle() {
    auto status = sync->exchange(Context(), "");
    EXPECT_TRUE(status) << status.error().message;
    return status ? json::parse(status->dump()) : json();
  }
  // Reads the last call the fake recorded, so it must follow the cycle() it is about. The
  // preferences part is the list itself; the other parts keep theirs under "changes".
  json sent(const char* part) {
    const json data = fake.calls().back().body["data"];
    return part == std::string("preferences") ? data[part] : data[part]["changes"];
  }
  // Edits the store without telling the manager, so the exchange has to find the difference by
  // itself. The helper returns void because ASSERT_TRUE requires it.
  void change(const std::function<void(State&)>& edit) {
    ASSERT_TRUE(store->mutate([&](State& s) -> Status {
      edit(s);
      return {};
    }));
  }
  // Queues the patch under the paired account's identity, or under 0 when there are no
  // credentials. The lock covers both reading the credentials and storing the patch, so the two
  // belong together.
  void settings(const json& patch) {
    std::lock_guard lock(sync->mu);
    const auto account = sync->credentials();
    ASSERT_TRUE(store->mutate([&](State& s) { return updatePreferencePatch(s, patch, account ? account->creds.identity : 0); }));
  }
  // The phone's rows of a channel, opened, by key: the newest of each.
  std::map<std::string, std::pair<std::int64_t, json>> rows(Channel channel) {
    // A later row overwrites an earlier one with the same key, so the newest wins as long as
    // read() returns rows in revision order.
    std::map<std::string, std::pair<std::int64_t, json>> out;
    auto all = phone.read(channel);
    EXPECT_TRUE(all);
    if (all) {
      for (const auto& [row, payload] : *all) out[row.key] = {row.revision, json::parse(payload)};
    }
    return out;
  }
  // The key is worked out from kind and id, so publishing an item again adds a revision to the
  // same row.
  void fromPhone(const CatalogEvent& e) {
    ASSERT_TRUE(phone.publish(Channel::catalog, phone.catalogKey(e.kind, e.id), text(e)));
  }
  // Returns a State by value: it shows the moment of the call and does not follow later changes.
  State state() { return store->snapshot(); }

  std::unique_ptr<ProgressManager> sync;
};

// ---- catalogue ------------------------------------------------------------------------

TEST_F(Channels, ASubscriptionTravelsOnceAndItsRemovalAsZero) {
  paired();
  change([](State& s) {
    s.subscriptions[show(1).feed] = show(1);
    s.seen[show(1).feed] = 5;
  });
  json status = cycle();
  ASSERT_EQ(sent("catalog").size(), 1U);
  // Base 0 says that the desktop knows no revision of this item yet.
  EXPECT_EQ(sent("catalog")[0]["base"], 0);
  EXPECT_EQ(sent("catalog")[0]["key"], phone.catalogKey("subscription", show(1).feed));
  EXPECT_EQ(status["catalogOK"], true);
  // Sending alone is not a change: the flag reports what the exchange altered in the local
  // library.
  EXPECT_EQ(status["catalogChanged"], false);
  auto held = rows(Channel::catalog);
  ASSERT_EQ(held.size(), 1U);
  // Both sides are parsed, so the order of the fields does not matter.
  EXPECT_EQ(held.begin()->second.second, json::parse(text(event("subscription", show(1).feed, "1", show(1)))));

  cycle();
  EXPECT_TRUE(sent("catalog").empty());  // accepted: nothing more to say

  // Nothing in the library marks the removal. It shows as a difference from the "1" the journal
  // remembers, and goes out as "0" on revision 1.
  change([](State& s) { s.subscriptions.erase(show(1).feed); });
  cycle();
  ASSERT_EQ(sent("catalog").size(), 1U);
  EXPECT_EQ(sent("catalog")[0]["base"], 1);
  EXPECT_EQ(rows(Channel::catalog).begin()->second.second["value"], "0");
  cycle();
  EXPECT_TRUE(sent("catalog").empty());

  // Another device subscribes again, then unsubscribes: the podcast and its `seen` go.
  fromPhone(event("subscription", show(1).feed, "1", show(1)));
  EXPECT_EQ(cycle()["catalogChanged"], true);
  EXPECT_EQ(state().subscriptions.at(show(1).feed), show(1));
  // `seen` is not part of the catalogue, so setting it sends nothing. It is there to give the
  // removal that follows something to clear.
  change([](State& s) { s.seen[show(1).feed] = 5; });
  cycle();
  EXPECT_TRUE(sent("catalog").empty());
  fromPhone(event("subscription", show(1).feed, "0", show(1)));
  status = cycle();
  EXPECT_EQ(status["catalogChanged"], true);
  EXPECT_FALSE(state().subscriptions.contains(show(1).feed));
  EXPECT_FALSE(state().seen.contains(show(1).feed));
  cycle();
  EXPECT_TRUE(sent("catalog").empty());
}

TEST_F(Channels, NineDifferencesGoEightAtATimeInKeyOrder) {
  paired();
  change([](State& s) {
    for (int n = 1; n <= 9; ++n) s.subscriptions[show(n).feed] = show(n);
  });
  json status = cycle();
  ASSERT_EQ(sent("catalog").size(), 8U);
  // 9 differences less the 8 sent leave one, and `more` asks for another exchange to carry it.
  EXPECT_EQ(status["more"], true);
  std::vector<std::string> keys;
  for (const auto& c : sent("catalog")) keys.push_back(c["key"]);
  // Sorted keys make it predictable which eight go first.
  EXPECT_TRUE(std::ranges::is_sorted(keys));
  status = cycle();
  EXPECT_EQ(sent("catalog").size(), 1U);
  EXPECT_EQ(status["more"], false);
  EXPECT_EQ(rows(Channel::catalog).size(), 9U);
}

TEST_F(Channels, ReceivedFavouritesOrdersAndExclusions) {
  paired();
  // Exchanged first, so that the backend holds "newest" and the phone's "default" below arrives as
  // a newer revision of a known item.
  change([](State& s) { s.orders[show(2).feed] = "newest"; });
  cycle();
  // A favourite of an episode this desktop never saw, an exclusion, and the order set back
  // to default on the other device.
  fromPhone(event("favorite", episode(1).url, "1", show(1), episode(1)));
  fromPhone(event("excludePodcast", show(3).feed, "1", show(3)));
  fromPhone(event("order", show(2).feed, "default", show(2)));
  const json status = cycle();
  EXPECT_EQ(status["catalogChanged"], true);
  const State s = state();
  // The entry is made from the event alone: podcast, episode and duration all come from what the
  // phone sent.
  const Entry& fav = s.entries.at(key(episode(1).url));
  EXPECT_TRUE(fav.favorite);
  EXPECT_EQ(fav.duration, 1800);
  EXPECT_EQ(fav.podcast, show(1));
  EXPECT_TRUE(s.excludedPodcasts.contains(show(3).feed));
  // "default" is stored as the absence of an order, not as a value in the map.
  EXPECT_FALSE(s.orders.contains(show(2).feed));
  cycle();
  EXPECT_TRUE(sent("catalog").empty());  // what came in is what the backend holds

  // Set here and back to default: sent as "default" on the known revision.
  change([](State& s) { s.orders[show(2).feed] = "oldest"; });
  cycle();
  change([](State& s) { s.orders.erase(show(2).feed); });
  cycle();
  ASSERT_EQ(sent("catalog").size(), 1U);
  const auto held = rows(Channel::catalog).at(phone.catalogKey("order", show(2).feed));
  EXPECT_EQ(held.second["value"], "default");
  // The event needs a podcast with a title, so a fixed title fills in when the library has none
  // for the feed.
  EXPECT_EQ(held.second["podcast"]["title"], "Podcast RSS");  // not subscribed here

  // What is sent leaves out the episode's description.
  change([](State& s) { s.entries.at(key(episode(1).url)).favorite = false; });
  change([](State& s) {
    // episode(4) comes with a description, so its absence from the row below shows that it was
    // dropped on sending.
    Entry e = receivedEntry(show(4), episode(4), 1);
    e.favorite = true;
    s.entries[key(episode(4).url)] = e;
  });
  cycle();
  // Copied by value, because the map that rows() returns is gone once the statement ends.
  const auto favourite = rows(Channel::catalog).at(phone.catalogKey("favorite", episode(4).url));
  EXPECT_FALSE(favourite.second["episode"].contains("description"));
  EXPECT_EQ(rows(Channel::catalog).at(phone.catalogKey("favorite", episode(1).url)).second["value"], "0");
}

TEST_F(Channels, AnUnsubscriptionDuringTheCallWinsOverTheReply) {
  paired();
  change([](State& s) { s.subscriptions[show(1).feed] = show(1); });
  cycle();
  fromPhone(event("subscription", show(1).feed, "1", Podcast{.title = "Renamed", .feed = show(1).feed}));
  // The phone's rename is revision 2 and still says "1". By the time it arrives the local value
  // has moved from "1" to "0", so the reply is not applied, but its revision is remembered. The
  // removal then goes out on base 2 in the next cycle.
  makeSync(during([&] { change([](State& s) { s.subscriptions.erase(show(1).feed); }); }));
  EXPECT_EQ(cycle()["catalogChanged"], false);
  EXPECT_FALSE(state().subscriptions.contains(show(1).feed));
  cycle();
  ASSERT_EQ(sent("catalog").size(), 1U);
  EXPECT_EQ(sent("catalog")[0]["base"], 2);  // on top of the revision that came in
  EXPECT_EQ(rows(Channel::catalog).begin()->second.second["value"], "0");
}

TEST_F(Channels, AnUnusableCatalogueRowFailsTheWholePart) {
  paired();
  change([](State& s) { s.subscriptions[show(1).feed] = show(1); });
  fromPhone(event("excludePodcast", show(5).feed, "1", show(5)));
  // An order whose id is not its podcast's feed.
  const CatalogEvent bad = event("order", show(6).feed, "newest", show(7));
  ASSERT_TRUE(phone.publish(Channel::catalog, phone.catalogKey("order", show(6).feed), text(bad)));
  // One bad row is enough to turn down the part: the valid exclusion beside it is not applied
  // either.
  json status = cycle();
  EXPECT_EQ(status["catalogOK"], false);
  EXPECT_EQ(status["catalogChanged"], false);
  EXPECT_TRUE(state().excludedPodcasts.empty());
  {
    // The lock ends with this block, so the manager's mutex is free again before the next
    // exchange.
    std::lock_guard lock(sync->mu);
    // The cursor stays at 0, so the same rows are delivered again next time instead of being
    // skipped.
    EXPECT_EQ(sync->journalLocked().catalogCursor, 0);
    EXPECT_TRUE(sync->journalLocked().catalogKnown.empty());  // the accepted row too
  }
  // The same subscription goes again, as a conflict now; it is still refused as a whole.
  status = cycle();
  EXPECT_EQ(status["catalogOK"], false);

  // A reply without a catalogue part: the other channels still work.
  fake.backend().partFault(Channel::catalog, {.omit = true, .error = ""});
  status = cycle();
  EXPECT_EQ(status["catalogOK"], false);
  EXPECT_EQ(status["downloadsOK"], true);
  EXPECT_EQ(status["preferencesOK"], true);
}

TEST_F(Channels, JournalKeepsTheCatalogueAndDownloadFieldsAcrossAStart) {
  paired();
  change([](State& s) { s.subscriptions[show(1).feed] = show(1); });
  cycle();
  ListenJournal before;
  {
    std::lock_guard lock(sync->mu);
    before = sync->journalLocked();
  }
  ASSERT_EQ(before.catalogKnown.size(), 1U);
  // The journal has one file per account, named by the account's identity, in the store's folder.
  const auto textNow = platform::readFile(store->dir() / ("listening-" + std::to_string(phone.identity()) + ".json"));
  ASSERT_TRUE(textNow);
  const auto decoded = decodeJournal(*textNow);
  ASSERT_TRUE(decoded);
  EXPECT_EQ(decoded->catalogKnown, before.catalogKnown);
  EXPECT_EQ(decoded->catalogCursor, before.catalogCursor);
  // Decoding and encoding again gives the same bytes, so no field is lost or reordered on the way.
  EXPECT_EQ(encodeJournal(*decoded), *textNow);

  // A known item that does not read is forgotten, not the journal with it.
  const auto spoilt = decodeJournal(
      R"({"catalogKnown":{"k":{"revision":"two"}},"cursor":3,"seen":{},"pending":{},"downloadKnown":{"d":true}})");
  ASSERT_TRUE(spoilt);
  EXPECT_TRUE(spoilt->catalogKnown.empty());
  EXPECT_EQ(spoilt->cursor, 3);
  EXPECT_EQ(spoilt->downloadKnown, std::set<std::string>{"d"});
}

// ---- shared downloads -----------------------------------------------------------------

TEST_F(Channels, TheFirstExchangeAfterPairingClearsMarksAndPublishesEightAtATime) {
  change([](State& s) {
    for (int n = 1; n <= 10; ++n) {
      Entry e = receivedEntry(show(1), episode(n), 1);
      e.downloaded = true;
      e.sharedDownload = true;  // from an account this desktop no longer belongs to
      e.completed = n == 10;
      s.entries[key(episode(n).url)] = e;
    }
    // An identity other than the paired account's tells the exchange that the marks belong
    // elsewhere and must be cleared before new ones are set.
    s.downloadIdentity = 999;
  });
  paired();
  json status = cycle();
  EXPECT_EQ(status["downloadsOK"], true);
  EXPECT_EQ(status["more"], false);  // the backend had nothing more; the pages go on for `pending`
  ASSERT_EQ(sent("downloads").size(), 8U);
  for (const auto& c : sent("downloads")) EXPECT_EQ(c["base"], 0);
  State s = state();
  EXPECT_EQ(s.downloadIdentity, phone.identity());
  // The old marks are gone; the account's queue now holds the eight sent.
  EXPECT_EQ(std::ranges::count_if(s.entries, [](const auto& e) { return e.second.sharedDownload; }), 8);
  EXPECT_FALSE(s.entries.at(key(episode(10).url)).sharedDownload);
  cycle();
  EXPECT_EQ(sent("downloads").size(), 1U);  // the ninth; the completed tenth never
  cycle();
  EXPECT_TRUE(sent("downloads").empty());
  const auto held = rows(Channel::downloads);
  ASSERT_EQ(held.size(), 9U);
  const auto& one = held.at(phone.downloadKey(episode(1).url)).second;
  EXPECT_EQ(one["episode"]["url"], episode(1).url);
  EXPECT_FALSE(one["episode"].contains("description"));
}

TEST_F(Channels, ReceivedDownloadsMarkEntriesAndBadRowsChangeNothing) {
  paired();
  // Publishes a well-formed row, with the payload's episode matching the key. The lambda returns
  // nothing, as ASSERT_TRUE inside it requires.
  const auto publish = [&](int n) {
    const json payload = {{"podcast", json::parse(text(show(2)))}, {"episode", json::parse(text(episode(n)))}};
    ASSERT_TRUE(phone.publish(Channel::downloads, phone.downloadKey(episode(n).url), payload.dump()));
  };
  publish(1);
  json status = cycle();
  EXPECT_EQ(status["changed"], true);
  Entry e = state().entries.at(key(episode(1).url));
  // The mark says that the account shares the episode. `downloaded` stays false because no file
  // has arrived on this desktop.
  EXPECT_TRUE(e.sharedDownload);
  EXPECT_FALSE(e.downloaded);
  EXPECT_EQ(e.duration, 1800);
  EXPECT_EQ(cycle()["changed"], false);

  // A row whose episode is not the one of its key.
  const json wrong = {{"podcast", json::parse(text(show(2)))}, {"episode", json::parse(text(episode(3)))}};
  // The key is that of episode 2 but the payload holds episode 3. The valid row for episode 4
  // comes in the same exchange and must not be applied without it.
  ASSERT_TRUE(phone.publish(Channel::downloads, phone.downloadKey(episode(2).url), wrong.dump()));
  publish(4);
  status = cycle();
  EXPECT_EQ(status["downloadsOK"], false);
  EXPECT_FALSE(state().entries.contains(key(episode(4).url)));
  {
    std::lock_guard lock(sync->mu);
    // Still the revision of the first good row, so the bad row and episode 4 will both be
    // delivered again.
    EXPECT_EQ(sync->journalLocked().downloadCursor, 1);
  }

  // Unpairing clears every mark.
  ASSERT_TRUE(clearSharedDownloads(*store));
  // The loop binds to a member of the returned State, which keeps the whole temporary alive until
  // the loop ends.
  for (const auto& [k, entry] : state().entries) EXPECT_FALSE(entry.sharedDownload);
  EXPECT_EQ(state().downloadIdentity, 0);
}

TEST(SharedDownloads, ScheduleTakesTheOldestWithinThreeJobs) {
  const fs::path dir = makeTempFolder("schedule");
  ManualClock clock;
  auto store = std::move(*loadStore(dir, clock));
  // Stores one shared episode that would qualify for download; `tweak` can then take away one of
  // the conditions.
  const auto mark = [&](int n, int podcast, std::int64_t date, auto&& tweak) {
    ASSERT_TRUE(store->mutate([&](State& s) {
      Entry e = receivedEntry(show(podcast), episode(n, date), 1);
      e.sharedDownload = true;
      tweak(e);
      s.entries[key(episode(n).url)] = e;
      return Status{};
    }));
  };
  const auto plain = [](Entry&) {};
  // Episodes 1 to 5 get the dates 99 down to 95. Episodes 6 to 9 below are older still, with dates
  // 1 to 4, so if one of them were not ruled out it would be started first and the test would
  // notice.
  for (int n = 1; n <= 5; ++n) mark(n, 1, 100 - n, plain);  // episode 5 is the oldest
  mark(6, 1, 1, [](Entry& e) { e.downloadDismissed = true; });
  mark(7, 1, 2, [](Entry& e) { e.completed = true; });
  mark(8, 1, 3, [](Entry& e) { e.downloaded = true; });
  mark(9, 2, 4, plain);  // automatic downloads off for podcast 2
  // The options are kept by feed, so this switches off podcast 2 and leaves podcast 1 on the
  // general setting.
  const json options = {{show(2).feed, {{"auto", false}}}};
  const std::string optionsText = options.dump();
  ASSERT_TRUE(writeLocalExtra(*store, "podcast-options", optionsText));
  ASSERT_FALSE(autoFor(store->snapshot(), show(2).feed));

  std::vector<std::string> started;
  const StartJob start = [&](const std::string& k) -> Status {
    started.push_back(k);
    return {};
  };
  // Queued and downloading jobs take up a place; done and failed ones do not. That is 2 of 3
  // places in use, leaving room for one start.
  JobStatuses jobs = {{"a", "queued"}, {"b", "downloading"}, {"c", "done"}, {"d", "error"}};
  EXPECT_EQ(scheduleSharedDownloads(*store, jobs, start), 1U);
  EXPECT_THAT(started, ::testing::ElementsAre(key(episode(5).url)));

  // A start that fails is passed over; an episode with any job record is left alone.
  started.clear();
  // The failed job takes no place, so three are free, but its record rules out episode 5. Episode
  // 4 is tried and fails without using a place, and 3, 2 and 1 fill the three: four attempts,
  // three counted.
  jobs = {{key(episode(5).url), "error"}};
  const StartJob failing = [&](const std::string& k) -> Status {
    started.push_back(k);
    if (k == key(episode(4).url)) return invalid("no");
    return {};
  };
  EXPECT_EQ(scheduleSharedDownloads(*store, jobs, failing), 3U);
  EXPECT_THAT(started, ::testing::ElementsAre(key(episode(4).url), key(episode(3).url), key(episode(2).url),
                                              key(episode(1).url)));

  // Automatic downloads off: nothing.
  ASSERT_TRUE(store->mutate([](State& s) {
    s.settings.autoDownload = false;
    return Status{};
  }));
  started.clear();
  EXPECT_EQ(scheduleSharedDownloads(*store, {}, start), 0U);
  EXPECT_TRUE(started.empty());
  // The store is closed before the folder it works in is removed.
  store.reset();
  fs::remove_all(dir);
}

// ---- preferences ----------------------------------------------------------------------

TEST_F(Channels, ASpeedChangeIsSentOnItsBaseAndLeavesPendingWhenAccepted) {
  paired();
  settings({{"speed", 1.25}});
  json status = cycle();
  ASSERT_EQ(sent("preferences").size(), 1U);
  EXPECT_EQ(sent("preferences")[0]["key"], "speed");
  EXPECT_EQ(sent("preferences")[0]["base"], 0);
  EXPECT_EQ(status["preferencesPending"], false);
  EXPECT_EQ(status["preferencesOK"], true);
  EXPECT_EQ(rows(Channel::preferences).at("speed").second, json::parse(R"({"value":1.25})"));
  // Acceptance moves the setting out of the queue and records the revision it got, which is the
  // base for the next change.
  EXPECT_TRUE(state().preferenceSync.pending.empty());
  EXPECT_EQ(state().preferenceSync.seen.at("speed"), 1);

  // Changed again while the call carrying the first change is out: the second stays.
  settings({{"speed", 1.5}});
  // The call carries 1.5 on base 1 and becomes revision 2, while 2.0 is queued behind it. Only a
  // queued value equal to the one sent may be cleared, or the newer choice would be lost.
  // settings() takes sync->mu during the call, so an exchange that held the lock throughout could
  // block on itself here.
  makeSync(during([&] { settings({{"speed", 2.0}}); }));
  status = cycle();
  EXPECT_EQ(status["preferencesPending"], true);
  EXPECT_EQ(state().settings.speed, 2.0);  // the account's 1.5 does not overwrite it
  // The queue lives in the State, not in the manager, so a new manager still finds 2.0 waiting.
  makeSync();
  cycle();
  ASSERT_EQ(sent("preferences").size(), 1U);
  EXPECT_EQ(sent("preferences")[0]["base"], 2);
  EXPECT_EQ(rows(Channel::preferences).at("speed").second["value"], 2.0);
  EXPECT_TRUE(state().preferenceSync.pending.empty());

  // Interests given as older labels travel as identifiers.
  settings({{"interests", {"Comédia", "Arte"}}});
  // The labels are brought to their current form when stored, and the order they were given in is
  // not kept.
  EXPECT_THAT(state().settings.interests, ::testing::ElementsAre("Cultura e artes", "Humor"));
  cycle();
  EXPECT_EQ(rows(Channel::preferences).at("interests").second["value"], json::parse(R"(["comedy","culture"])"));
}

TEST_F(Channels, LocalScopeKeepsPreferencesHereUntilReset) {
  paired();
  // With localScope on, the theme is stored as an override of this desktop and is not queued for
  // the account.
  settings({{"localScope", true}, {"theme", "dark"}});
  EXPECT_THAT(state().settings.localOverrides, ::testing::ElementsAre("theme"));
  ASSERT_TRUE(phone.publish(Channel::preferences, "theme", R"({"value":"light"})"));
  ASSERT_TRUE(phone.publish(Channel::preferences, "language", R"({"value":"fr"})"));
  json status = cycle();
  EXPECT_TRUE(sent("preferences").empty());
  EXPECT_EQ(status["preferencesChanged"], true);  // the language
  EXPECT_EQ(state().settings.theme, "dark");
  EXPECT_EQ(state().settings.language, "fr");
  // The revision is noted although the value was not applied, so the desktop knows where the
  // account stands.
  EXPECT_EQ(state().preferenceSync.seen.at("theme"), 1);
  EXPECT_EQ(cycle()["preferencesChanged"], false);

  // The reset gives up the override, and the next exchange brings back the account's "light"
  // although the phone has published nothing new.
  settings({{"resetOverrides", true}});
  EXPECT_TRUE(state().settings.localOverrides.empty());
  EXPECT_FALSE(state().settings.localScope);
  status = cycle();
  EXPECT_EQ(status["preferencesChanged"], true);
  EXPECT_EQ(state().settings.theme, "light");
}

TEST_F(Channels, UnusablePreferenceRowsApplyNothing) {
  paired();
  struct Case {
    const char* label;
    const char* name;
    const char* payload;
    const char* fixed;  // what the other device stores next; nothing: the row stays
  };
  // The case without a fix must stay last: its row remains in the account and would spoil the
  // exchanges of any case after it.
  const std::vector<Case> cases = {
      {"a null value", "theme", R"({"value":null})", R"({"value":"light"})"},
      {"no value", "theme", R"({"other":1})", R"({"value":"light"})"},
      {"a value out of its set", "speed", R"({"value":3.5})", R"({"value":1})"},
      {"a string for a flag", "autoDownload", R"({"value":"true"})", R"({"value":true})"},
      {"not an account preference", "country", R"({"value":"ES"})", nullptr},
  };
  // A good row that travels with each bad one. The language staying at "system" shows that the
  // rows are applied together or not at all.
  ASSERT_TRUE(phone.publish(Channel::preferences, "language", R"({"value":"de"})"));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    ASSERT_TRUE(phone.publish(Channel::preferences, c.name, c.payload));
    const json status = cycle();
    EXPECT_EQ(status["status"], "paired");
    EXPECT_EQ(status["preferencesOK"], false);
    EXPECT_EQ(status["preferencesChanged"], false);
    EXPECT_EQ(state().settings.language, "system");  // the good row beside it neither
    if (!c.fixed) continue;
    // The corrected value is a newer revision of the same row, so the next exchange reads cleanly
    // and the waiting language is applied too.
    ASSERT_TRUE(phone.publish(Channel::preferences, c.name, c.fixed));
    EXPECT_EQ(cycle()["preferencesOK"], true);
    EXPECT_EQ(state().settings.language, "de");
    // Puts the language back directly in the store, since settings() would queue it for the
    // account. Publishing "de" again then gives the next case a fresh good row.
    ASSERT_TRUE(store->mutate([](State& s) {
      s.settings.language = "system";
      return Status{};
    }));
    ASSERT_TRUE(phone.publish(Channel::preferences, "language", R"({"value":"de"})"));
  }
}

TEST_F(Channels, QueuedPreferencesFollowTheFirstAccountOnly) {
  settings({{"theme", "dark"}});  // unpaired
  EXPECT_EQ(state().preferenceSync.identity, 0);
  // A queue with identity 0 belongs to no account yet, so the first one paired takes it over and
  // receives the theme.
  paired();
  cycle();
  EXPECT_EQ(rows(Channel::preferences).at("theme").second["value"], "dark");

  // Queued for this account, then paired with another: not sent there.
  settings({{"order", "newest"}});
  ASSERT_TRUE(pair->disconnect(Context()));
  PhoneSimulator other(fake.backend(), "eva");
  paired(&other);
  cycle();
  EXPECT_TRUE(sent("preferences").empty());
  // The queue is dropped, not held back: pairing with the first account again would not send the
  // order either.
  EXPECT_TRUE(state().preferenceSync.pending.empty());
  EXPECT_EQ(state().preferenceSync.identity, other.identity());
  auto theirs = other.read(Channel::preferences);
  ASSERT_TRUE(theirs);
  EXPECT_TRUE(theirs->empty());
}

}  // namespace
}  // namespace kelvane
