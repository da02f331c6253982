// The listening exchange through the account backend double, with the phone simulator as
// the user's other device: recording, the cycle's guards, the conflict rule, the rules by
// which a received event changes the library, the journal file and the route.
#include "app/sync/listening.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <future>
#include <random>

#include "app/account/pair.h"
#include "app/base/json_text.h"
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

// Runs ProgressManager against the account backend double and checks the library, the journal and
// the rows the phone can read. A local change enters through play, which alters the store and
// records a pending event in the journal; cycle then sends what is pending and applies what was
// received. A test has to call makeSync before either, and has to be paired for anything to be
// recorded. Tests hold sync->mu whenever they look into the journal or record directly. The route
// tests at the end take the same path through a whole service.
Podcast show() { return Podcast{.title = "Show", .feed = "https://feeds.example/show.xml", .artwork = "", .author = ""}; }
// Each n gives its own id, url and date, and so its own key. The description and link are filled
// in so that a test can see them left out of the outgoing event.
Episode episode(int n) {
  return Episode{.id = "e" + std::to_string(n), .title = "Episode " + std::to_string(n),
                 .url = "https://media.example/e" + std::to_string(n) + ".mp3", .date = 1'700'000'000'000 + n,
                 .link = "https://example.org/e", .duration = 3600, .description = "<p>notes</p>",
                 .chapters = {}, .chaptersUrl = ""};
}

// A remote event as the phone writes it.
std::string remoteEvent(int n, double position, bool completed = false, bool dismissed = false, bool reset = false) {
  json j = {{"podcast", {{"title", "Show"}, {"feed", show().feed}, {"artwork", ""}, {"author", ""}}},
            {"episode", {{"id", "e" + std::to_string(n)}, {"title", "Episode " + std::to_string(n)},
                         {"url", episode(n).url}, {"date", episode(n).date}, {"link", ""}, {"duration", 3600}}},
            {"position", position}, {"duration", 3600.0}, {"completed", completed}};
  // The two flags are written only when true, so a plain event has neither field.
  if (reset) j["reset"] = true;
  if (dismissed) j["dismissed"] = true;
  return j.dump();
}

// sync stays null until makeSync, which lets a test choose the transport and the journal writer
// first. The store, the pairing and the phone come from the base fixture and outlive any one
// manager.
class Listening : public AccountFixture {
 protected:
  Listening() : AccountFixture("listening") {}

  void makeSync(BackendCall rpc = {}, FileWriter writer = {}) {
    sync = std::make_unique<ProgressManager>(*store, *pair, std::move(rpc), std::move(writer));
  }
  // What the progress route does: the store's change and its recording, under `mu`.
  Status play(int n, double position, bool done = false) {
    // One lock covers the store's change and its recording, so no cycle can read the journal
    // between the two. recordLocked relies on the caller holding it.
    std::lock_guard lock(sync->mu);
    const std::string k = key(episode(n).url);
    if (!store->entry(k)) (void)store->upsert(show(), episode(n), "play", false);
    // Read before the store changes, because both tests below compare with the earlier state.
    const auto before = store->entry(k);
    if (auto st = store->progress(k, position, 3600, done); !st) return st;
    if (before->dismissed || before->completed) return {};
    // A completion is recorded whatever the distance; other moves need half a second. From 20.0 to
    // 20.3 nothing is recorded, from 25.0 to 31.0 an event is.
    if (!done && std::abs(position - before->position) < 0.5) return {};
    return sync->recordLocked(k, false);
  }
  Result<json> cycle(const std::string& active = "") {
    auto status = sync->exchange(Context(), active);
    if (!status) return std::unexpected(status.error());
    // Going through text gives a plain json to compare, whatever JSON type the manager returns.
    return json::parse(status->dump());
  }
  // A missing entry comes back as a default Entry, so a test that needs absence asks the store
  // itself.
  Entry entry(int n) { return store->entry(key(episode(n).url)).value_or(Entry{}); }
  std::vector<json> phoneRows() {
    std::vector<json> out;
    auto rows = phone.read(Channel::progress);
    EXPECT_TRUE(rows);
    if (!rows) return out;
    for (const auto& row : *rows) out.push_back(json::parse(row.second));
    return out;
  }
  void fromPhone(int n, double position, bool completed = false, bool dismissed = false, bool reset = false) {
    // Two kinds of key are in use: the account's rows and the journal go by phone.listenKey, the
    // library by key().
    ASSERT_TRUE(phone.publish(Channel::progress, phone.listenKey(episode(n).url),
                              remoteEvent(n, position, completed, dismissed, reset)));
  }
  std::size_t pending() {
    // Takes the lock itself, so the tests call it outside their own locked blocks.
    std::lock_guard lock(sync->mu);
    return sync->journalLocked().pending.size();
  }

  // As a member of the derived class it is destroyed before the base's store and pairing, which it
  // was built on.
  std::unique_ptr<ProgressManager> sync;
};

TEST_F(Listening, RecordsOneEventPerEpisodeAndSendsItToThePhone) {
  makeSync();
  ASSERT_TRUE(play(1, 10));  // unpaired: nothing is recorded
  EXPECT_EQ(pending(), 0U);
  EXPECT_EQ((*cycle())["status"], "unpaired");
  // Without a pairing the cycle answers by itself and makes no call to the backend.
  EXPECT_TRUE(fake.calls().empty());

  paired();
  std::int64_t nonce = 0;
  // The event at 20.0 is new, 20.3 leaves it and its nonce as they were, and 25.0 and 31.0 each
  // replace it under a greater nonce. One event is pending throughout.
  for (double at : {20.0, 20.3, 25.0, 31.0}) {
    ASSERT_TRUE(play(1, at));
    std::lock_guard lock(sync->mu);
    const auto& journal = sync->journalLocked();
    ASSERT_EQ(journal.pending.size(), 1U);
    const OutboxEvent& out = journal.pending.begin()->second;
    EXPECT_EQ(journal.pending.begin()->first, phone.listenKey(episode(1).url));
    if (at != 20.3) {
      EXPECT_GT(out.nonce, nonce);  // a change under half a second replaces nothing
    }
    nonce = out.nonce;
    EXPECT_EQ(out.event.position, at == 20.3 ? 20.0 : at);
    EXPECT_TRUE(out.event.episode.description.empty());
    EXPECT_TRUE(out.event.episode.link.empty());
  }

  auto status = cycle();
  ASSERT_TRUE(status) << status.error().message;
  // The whole object is compared, so a field added to the status has to be added here. "changed"
  // is false because sending the desktop's own event does not alter its library.
  EXPECT_EQ(*status, json::parse(R"({"status":"paired","username":"ana","changed":false,"catalogChanged":false,
    "catalogOK":true,"pending":0,"more":false,"downloadsOK":true,"progressMore":false,"preferencesChanged":false,
    "preferencesPending":false,"preferencesOK":true})"));
  const auto rows = phoneRows();
  ASSERT_EQ(rows.size(), 1U);
  // Of the positions recorded, the phone gets just the last, since they shared one pending slot.
  EXPECT_EQ(rows[0]["position"], 31.0);
  EXPECT_EQ(rows[0]["episode"]["url"], episode(1).url);
  EXPECT_FALSE(rows[0]["episode"].contains("description"));

  // Every list of the request is there, empty when it has nothing.
  const auto call = fake.calls().back();
  EXPECT_EQ(call.name, "desktop:progress_exchange");
  const json& data = call.body["data"];
  EXPECT_EQ(data["preferences"], json::array());
  EXPECT_EQ(data["preferences_version"], 2);
  EXPECT_EQ(data["downloads"], json::parse(R"({"after":0,"changes":[]})"));
  EXPECT_EQ(data["catalog"], json::parse(R"({"after":0,"changes":[]})"));
  EXPECT_EQ(data["changes"].size(), 1U);

  // The journal file holds the account's state, keys in their order.
  const auto text = platform::readFile(store->dir() / ("listening-" + std::to_string(phone.identity()) + ".json"));
  ASSERT_TRUE(text);
  std::vector<std::string> keys;
  // ordered_json keeps the order of the file; plain json would sort the keys and hide a change of
  // order.
  const auto stored = nlohmann::ordered_json::parse(*text);
  for (const auto& item : stored.items()) keys.push_back(item.key());
  EXPECT_THAT(keys, ::testing::ElementsAre("catalogCursor", "catalogKnown", "cursor", "downloadCursor", "downloadKnown",
                                           "sequence", "seen", "pending"));
  EXPECT_EQ(text->find('\n'), std::string::npos);
}

TEST_F(Listening, AChangeAcceptedWhileStillListeningStaysPendingOnTheNewBase) {
  paired();
  bool moved = false;
  makeSync([&](const Context& ctx, std::string_view path, std::string_view token, const json& body) {
    // Only the first call moves the position; if each one did, the second cycle would also end
    // with an event pending.
    if (!moved) {
      moved = true;
      EXPECT_TRUE(play(2, 120));  // the user keeps listening while the call is out
    }
    return pairRPC(ctx, path, token, body, fake.options(ca));
  });
  ASSERT_TRUE(play(2, 60));
  ASSERT_TRUE(cycle());
  {
    std::lock_guard lock(sync->mu);
    const auto& journal = sync->journalLocked();
    ASSERT_EQ(journal.pending.size(), 1U);
    const std::string k = phone.listenKey(episode(2).url);
    // The event for 60 was accepted and raised the seen revision. The 120 recorded meanwhile takes
    // that revision as its base, so the next send builds on the row just stored and not on the one
    // before it.
    EXPECT_EQ(journal.pending.at(k).base, journal.seen.at(k));
    EXPECT_EQ(journal.pending.at(k).event.position, 120);
  }
  ASSERT_TRUE(cycle());
  EXPECT_EQ(pending(), 0U);
  EXPECT_EQ(phoneRows().back()["position"], 120.0);
}

// How one received event changes the library, by the entry's state and what plays here.
// Each case has an episode of its own.
TEST_F(Listening, RemoteEventsFollowTheRules) {
  paired();
  makeSync();
  using Step = std::function<void(int)>;
  const Step nothing = [](int) {};
  // These steps write to the store and skip recordLocked, so nothing is pending and the received
  // event is judged by the entry's state alone.
  const Step listened = [&](int n) {
    (void)store->upsert(show(), episode(n), "play", false);
    (void)store->progress(key(episode(n).url), 100, 3600, false);
  };
  const Step completed = [&](int n) {
    (void)store->upsert(show(), episode(n), "play", false);
    (void)store->progress(key(episode(n).url), 0, 3600, true);
  };
  const Step dismissed = [&](int n) {
    (void)store->upsert(show(), episode(n), "play", false);
    (void)store->dismissEpisode(key(episode(n).url));
  };
  struct Case {
    const char* label;
    Step local;
    bool playingHere;
    std::function<void(int)> remote;
    double position;
    bool completed, dismissed;
  };
  // With 100 here and 900 received, the playing episode stays at 100. If the same event carries a
  // completion, the entry becomes completed at position 0, not 900. Over a completed or dismissed
  // entry a plain 500 changes nothing, while a reset at 40 brings the dismissed one back at 40.
  const std::vector<Case> cases = {
      {"new entry", nothing, false, [&](int n) { fromPhone(n, 300); }, 300, false, false},
      {"the playing episode keeps its position", listened, true, [&](int n) { fromPhone(n, 900); }, 100, false, false},
      {"a completion reaches the playing episode", listened, true, [&](int n) { fromPhone(n, 900, true); }, 0, true, false},
      {"a plain event does not undo a completion", completed, false, [&](int n) { fromPhone(n, 500); }, 0, true, false},
      {"a dismissed entry ignores a plain event", dismissed, false, [&](int n) { fromPhone(n, 500); }, 0, false, true},
      {"a reset restores a dismissed entry", dismissed, false, [&](int n) { fromPhone(n, 40, false, false, true); }, 40, false, false},
      {"a remote dismissal", listened, false, [&](int n) { fromPhone(n, 0, false, true); }, 0, false, true},
  };
  int n = 30;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    // Raised before use, so the cases take episodes 31 to 37. They share one store and one
    // account, and a reused episode would carry over the state of an earlier case.
    ++n;
    c.local(n);
    c.remote(n);
    ASSERT_TRUE(cycle(c.playingHere ? key(episode(n).url) : ""));
    const Entry e = entry(n);
    EXPECT_EQ(e.position, c.position);
    EXPECT_EQ(e.completed, c.completed);
    EXPECT_EQ(e.dismissed, c.dismissed);
    EXPECT_EQ(e.duration, 3600);
  }
}

TEST_F(Listening, ConflictsBetweenALocalAndARemoteEvent) {
  paired();
  makeSync();
  // Local 600 s against remote 300 s: the local position wins and goes again on the new base.
  fromPhone(4, 300);
  ASSERT_TRUE(play(4, 600));
  ASSERT_TRUE(cycle());
  EXPECT_EQ(entry(4).position, 600);
  // The 600 was recorded before the phone's row had been seen, so this cycle only moves it to the
  // new base. The next one delivers it.
  EXPECT_EQ(pending(), 1U);
  ASSERT_TRUE(cycle());
  EXPECT_EQ(pending(), 0U);
  EXPECT_EQ(phoneRows().back()["position"], 600.0);

  // A pending reset loses to a remote completion.
  ASSERT_TRUE(play(5, 0, true));
  // Sends the completion first, so that the reset below is the only event pending for this
  // episode.
  ASSERT_TRUE(cycle());
  {
    std::lock_guard lock(sync->mu);
    ASSERT_TRUE(store->upsert(show(), episode(5), "unheard", false));
    // The second argument makes the event a reset; play passes false there.
    ASSERT_TRUE(sync->recordLocked(key(episode(5).url), true));
  }
  fromPhone(5, 0, true);
  ASSERT_TRUE(cycle());
  // The losing reset is dropped, not kept for a later cycle.
  EXPECT_EQ(pending(), 0U);
  EXPECT_TRUE(entry(5).completed);

}

// Rows at or below what was seen change nothing: the backend sends the last reply's rows again.
TEST_F(Listening, RowsAlreadySeenChangeNothing) {
  paired();
  std::vector<ProgressRow> last;
  makeSync([&](const Context& ctx, std::string_view path, std::string_view token, const json& body) {
    auto reply = pairRPC(ctx, path, token, body, fake.options(ca));
    if (reply) {
      // Copied before the older rows are put in front, so each reply repeats just the rows of the
      // one before it. The second cycle therefore gets the row with 300 again.
      std::vector<ProgressRow> fresh = reply->rows;
      reply->rows.insert(reply->rows.begin(), last.begin(), last.end());
      last = fresh;
    }
    return reply;
  });
  fromPhone(14, 300);
  ASSERT_TRUE(cycle());
  EXPECT_EQ(entry(14).position, 300);
  // Written to the store without recording, so nothing is pending. If the repeated row were
  // applied, the position would go from 10 back to 300.
  ASSERT_TRUE(store->progress(key(episode(14).url), 10, 3600, false));
  auto again = cycle();
  ASSERT_TRUE(again);
  EXPECT_EQ((*again)["changed"], false);
  EXPECT_EQ(entry(14).position, 10);
}

TEST_F(Listening, OutOfRangeEventsAreNotRecordedAndABadRowIsPassedOnce) {
  paired();
  makeSync();
  EXPECT_FALSE(play(6, 604800.5));
  EXPECT_EQ(pending(), 0U);

  // Rows that cannot be used: out of range, sealed for another account, sealed with another
  // key. Each fails one cycle, changes nothing, and the good row after them arrives.
  const std::string k7 = phone.listenKey(episode(7).url);
  // Sealed correctly by the account's own phone, so it is the position below zero that makes it
  // unusable.
  ASSERT_TRUE(phone.publish(Channel::progress, k7, remoteEvent(7, -1)));
  PhoneSimulator stranger(fake.backend(), "rui");
  const std::string k8 = phone.listenKey(episode(8).url);
  // Stored under this account and the right row key; only the seal belongs to the other phone.
  ASSERT_TRUE(fake.backend().exchange(phone.identity(), Channel::progress,
                                      {{k8, 0, stranger.sealRow(Channel::progress, k8, remoteEvent(8, 5))}}, 0));
  fromPhone(9, 42);
  // The cycle reports the error only after going through the remaining rows: episode 9 arrives
  // although the call fails.
  auto failed = cycle();
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message, kRemoteInvalid);
  EXPECT_FALSE(store->entry(key(episode(7).url)));
  EXPECT_FALSE(store->entry(key(episode(8).url)));
  EXPECT_EQ(entry(9).position, 42);
  // The cursor has passed the bad rows. Otherwise they would come again and fail each cycle.
  auto next = cycle();
  ASSERT_TRUE(next) << next.error().message;
}

TEST_F(Listening, CursorResetAndAccountsEachWithTheirJournal) {
  paired();
  makeSync();
  fromPhone(10, 70);
  ASSERT_TRUE(cycle());
  ASSERT_TRUE(store->progress(key(episode(10).url), 5, 3600, false));  // as a replaced library would
  sync->resetCursor();
  ASSERT_TRUE(cycle());
  EXPECT_EQ(fake.calls().back().body["data"]["after"], 0);
  // This row had been seen, and a seen row normally changes nothing, so the reset has to lift that
  // mark as well as return the cursor to 0.
  EXPECT_EQ(entry(10).position, 70);

  // Another account: a fresh journal; the first account's file stays.
  const fs::path first = store->dir() / ("listening-" + std::to_string(phone.identity()) + ".json");
  ASSERT_TRUE(pair->disconnect(Context()));
  PhoneSimulator other(fake.backend(), "eva");
  Context ctx;
  auto started = pair->start(ctx, false);
  ASSERT_TRUE(other.approvePairing((*started)["code"].get<std::string>()));
  // The desktop learns of the approval by asking for the status, so this has to come between the
  // approval and the cycle.
  ASSERT_TRUE(pair->status(ctx, false));
  ASSERT_TRUE(cycle());
  EXPECT_TRUE(fs::exists(first));
  EXPECT_TRUE(fs::exists(store->dir() / ("listening-" + std::to_string(other.identity()) + ".json")));
  std::lock_guard lock(sync->mu);
  EXPECT_EQ(sync->journalLocked().cursor, 0);
}

// A call held open by the backend, with something done while it is out.
TEST_F(Listening, WhatHappensWhileACallIsOut) {
  paired();
  struct Case {
    const char* label;
    std::function<void()> meanwhile;
    const char* status;
  };
  const std::vector<Case> cases = {
      {"a second cycle is busy and still takes the playing episode",
       [&] {
         // The second cycle returns at once instead of waiting for the first, but still leaves its
         // key in sync->active.
         const std::string other = key(episode(99).url);
         EXPECT_EQ((*cycle(other)).at("status"), "busy");
         // Taken while the first call is held open, which works only because a cycle does not keep
         // mu during the call.
         std::lock_guard lock(sync->mu);
         EXPECT_EQ(sync->active, other);
       },
       "paired"},
      {"unpaired during the call", [&] { EXPECT_TRUE(pair->disconnect(Context())); }, "unpaired"},
      {"cursor reset during the call", [&] { sync->resetCursor(); }, "busy"},
  };
  int n = 40;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    ++n;
    // The case that disconnects leaves the account unpaired for the one after it.
    if (!pair->credentials().paired()) paired();
    // A promise can be set only once, so a new pair is made for each case, and the transport can
    // be entered only once in it. The busy second cycle never gets that far.
    std::promise<void> out, carryOn;
    makeSync([&](const Context& ctx, std::string_view path, std::string_view token, const json& body) {
      out.set_value();
      carryOn.get_future().wait();
      return pairRPC(ctx, path, token, body, fake.options(ca));
    });
    fromPhone(n, 33);
    const std::string k = key(episode(n).url);
    // The launch policy matters: a deferred call would not start before get(), and the wait below
    // would never end.
    auto first = std::async(std::launch::async, [&] { return cycle(k); });
    // Once this returns, the cycle is inside its call, so what follows surely happens while the
    // call is out.
    out.get_future().wait();
    c.meanwhile();
    carryOn.set_value();
    auto status = first.get();
    ASSERT_TRUE(status) << status.error().message;
    EXPECT_EQ((*status)["status"], c.status);
    if (std::string(c.status) != "paired") {
      // The reply did bring the phone's row, but a cycle that was unpaired or reset meanwhile
      // drops it without touching the library.
      EXPECT_FALSE(store->entry(k));
    }
  }
}

TEST_F(Listening, AFailingJournalWriteEndsTheCycleAndLosesNothing) {
  paired();
  bool failing = false;
  int writes = 0;
  makeSync({}, [&](const fs::path& target, std::string_view data, std::string_view stem) -> Status {
    ++writes;
    // Returns before writing, so the journal file keeps its last good content.
    if (failing) return systemError("write " + target.filename().string(), ENOSPC);
    return platform::writeFileAtomic(target, data, stem);
  });
  ASSERT_TRUE(play(12, 50));
  failing = true;
  // The failure is reported to the caller, yet the event for 80 has already replaced the one for
  // 50 in memory.
  ASSERT_FALSE(play(12, 80));
  EXPECT_EQ(pending(), 1U);  // in memory, for the next successful write
  auto failed = cycle();
  ASSERT_FALSE(failed);
  EXPECT_THAT(failed.error().message, ::testing::HasSubstr("No space left on device"));
  failing = false;
  ASSERT_TRUE(cycle());
  EXPECT_EQ(phoneRows().back()["position"], 80.0);

  // A cycle that changes nothing in the journal does not write it, so it cannot fail on it.
  failing = true;
  // Cleared so that the count covers the next cycle alone.
  writes = 0;
  ASSERT_TRUE(cycle());
  EXPECT_EQ(writes, 0);
}

TEST_F(Listening, AKillDuringAJournalWriteNeverLeavesAHalfWrittenJournal) {
  paired();
  makeSync();
  // Makes sure a journal with one pending event exists, even if the first child is killed before
  // it writes.
  ASSERT_TRUE(play(13, 1));
  const fs::path file = store->dir() / ("listening-" + std::to_string(phone.identity()) + ".json");
  // The fixed seed repeats the same delays on each run, though where in a write the kill lands
  // still varies.
  std::mt19937 random(11);
  for (int round = 0; round < 20; ++round) {
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    // The child never leaves its loop, so it cannot run on into the rest of the test. Its changes
    // in memory stay its own: the parent sees only the file, and each round starts again from the
    // parent's state.
    if (child == 0) {
      std::lock_guard lock(sync->mu);
      for (int i = 0;; ++i) {
        (void)store->progress(key(episode(13).url), 2 + i, 3600, false);
        (void)sync->recordLocked(key(episode(13).url), false);
      }
    }
    ::usleep(std::uniform_int_distribution<int>(2'000, 20'000)(random));
    ::kill(child, SIGKILL);
    ::waitpid(child, nullptr, 0);
    // The child has been waited for, so nobody is writing the file when it is read.
    const auto text = platform::readFile(file);
    ASSERT_TRUE(text);
    const auto journal = decodeJournal(*text);
    ASSERT_TRUE(journal) << "round " << round;
    // However many positions the child recorded, they all belong to episode 13 and share one
    // pending event.
    EXPECT_EQ(journal->pending.size(), 1U);
  }
}

TEST(ListeningRoute, ChecksTheActiveKeyAndAnswersTheStatus) {
  TestService service;
  // The active key may be empty, but a text that is not a key is refused before any cycle.
  EXPECT_EQ(service.post("/api/listening-sync", R"({"active":"nope"})").status, 400);
  auto reply = service.post("/api/listening-sync", R"({"active":""})");
  EXPECT_EQ(reply.status, 200);
  EXPECT_EQ(json::parse(reply.body), json::parse(R"({"status":"unpaired"})"));
  EXPECT_EQ(service.get("/api/listening-sync").status, 405);
}

// The routes record what the listener does, and a cycle carries it to the phone.
TEST(ListeningRoute, ProgressPlayAndDismissalReachThePhone) {
  const auto ca = testing::makeTestCA({testing::backendHost()});
  FakeAccount fake(ca);
  PairOptions pairing;
  // Points the service's account calls at the double, which the phone shares.
  pairing.backend = fake.options(ca);
  TestService service(ServerLimits{}, productPages(), {}, pairing);
  PhoneSimulator phone(fake.backend(), "ana");
  ASSERT_EQ(service.post("/api/pair-start", R"({"temporary":true})").status, 200);
  ASSERT_TRUE(phone.approveNewestPairing());
  ASSERT_EQ(json::parse(service.get("/api/pair-status").body)["status"], "paired");

  const json body = {{"podcast", {{"title", "Show"}, {"feed", show().feed}, {"artwork", ""}, {"author", ""}}},
                     {"episode", {{"id", "e1"}, {"title", "Episode 1"}, {"url", episode(1).url}, {"date", 1}, {"link", ""},
                                  {"duration", 3600}}},
                     {"op", "play"}};
  ASSERT_EQ(service.post("/api/entry", body.dump()).status, 200);
  const std::string k = key(episode(1).url);
  const auto at = [&](double position) {
    return json{{"key", k}, {"position", position}, {"duration", 3600}, {"done", false}, {"active", true}}.dump();
  };
  ASSERT_EQ(service.post("/api/progress", at(95)).status, 200);
  ASSERT_EQ(service.post("/api/progress", at(95.2)).status, 200);  // under half a second: nothing new
  auto status = json::parse(service.post("/api/listening-sync", json{{"active", k}}.dump()).body);
  EXPECT_EQ(status["status"], "paired");
  EXPECT_EQ(status["pending"], 0);
  auto rows = *phone.read(Channel::progress);
  ASSERT_EQ(rows.size(), 1U);
  // The 95.2 was only 0.2 s further on, so the event for 95 is the one that was sent.
  EXPECT_EQ(json::parse(rows[0].second)["position"], 95.0);

  ASSERT_EQ(service.post("/api/dismiss-episode", json{{"key", k}}.dump()).status, 200);
  ASSERT_EQ(json::parse(service.post("/api/listening-sync", R"({"active":""})").body)["status"], "paired");
  rows = *phone.read(Channel::progress);
  EXPECT_EQ(json::parse(rows.back().second)["dismissed"], true);
  // A dismissal goes out with the reset flag as well.
  EXPECT_EQ(json::parse(rows.back().second)["reset"], true);

  // Taking a dismissed episode up again tells the other devices with a reset.
  ASSERT_EQ(service.post("/api/entry", body.dump()).status, 200);
  ASSERT_EQ(json::parse(service.post("/api/listening-sync", R"({"active":""})").body)["status"], "paired");
  rows = *phone.read(Channel::progress);
  const json last = json::parse(rows.back().second);
  EXPECT_EQ(last["reset"], true);
  // The flag is left out of the new event, not sent as false.
  EXPECT_FALSE(last.contains("dismissed"));
}

}  // namespace
}  // namespace kelvane
