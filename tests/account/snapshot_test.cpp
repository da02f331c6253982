// The library copy: what goes into it, the limits a received copy must meet, the merge into
// the library, and "inspect", "send" and "receive" against the backend double, with the
// phone simulator publishing and reading copies as the phone does.
#include "app/account/snapshot.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "app/base/json_text.h"
#include "app/service/app.h"
#include "app/sync/listening.h"
#include "tests/account/account_fixture.h"

namespace kelvane {
namespace {

using nlohmann::json;

// The same number always gives an equal podcast, so tests build it again to look it up. The feed
// is https because validate refuses http feeds.
Podcast podcast(int n) {
  return Podcast{.title = "Podcast " + std::to_string(n),
                 .feed = "https://example.com/feed-" + std::to_string(n) + ".xml"};
}

// The url comes from the name alone, so two entries with one name share a key even under different
// podcasts. The description is filled in so that a test can see the copy leave it out.
Entry entry(int podcastNumber, const std::string& name) {
  return Entry{.podcast = podcast(podcastNumber),
               .episode = Episode{.id = name, .title = "Episódio " + name,
                                  .url = "https://example.com/" + name + ".mp3",
                                  .description = "notas longas"}};
}

// The key is still read from an intact entry: std::move is only a cast, and the assignment that
// empties it runs after both sides are evaluated. An entry with the same url is replaced.
void put(State& state, Entry e) { state.entries[key(e.episode.url)] = std::move(e); }

// The baseline the tests start from: it passes validate as it stands, with "last" naming its one
// entry and an order for its one podcast, so changing a single field tests that field alone.
SyncSnapshot validCopy() {
  SyncSnapshot s{.schema = 1, .order = "oldest", .downloadOrder = "newest", .speed = 1.5};
  s.subscriptions.push_back(podcast(1));
  Entry e = entry(1, "a");
  e.position = 30;
  s.entries.push_back(e);
  s.last = key(e.episode.url);
  s.orders[podcast(1).feed] = "newest";
  return s;
}

TEST(Snapshot, TakesTheEntriesWorthCarryingWithoutLocalFlags) {
  State state;
  state.subscriptions[podcast(1).feed] = podcast(1);
  state.settings.speed = 1.25;
  state.settings.order = "newest";
  state.orders[podcast(1).feed] = "oldest";
  // Being downloaded is a fact about this computer and no reason to carry an entry, so this one
  // must be missing from the copy.
  Entry plain = entry(1, "plain");
  plain.downloaded = true;
  put(state, plain);
  // Sets every flag at once to separate the ones the copy clears from "dismissed" and "updated",
  // which it keeps.
  Entry favourite = entry(1, "fav");
  favourite.favorite = true;
  favourite.downloaded = true;
  favourite.sharedDownload = true;
  favourite.downloadDismissed = true;
  favourite.dismissed = true;
  favourite.updated = 77;
  put(state, favourite);
  Entry done = entry(1, "done");
  done.completed = true;
  put(state, done);
  Entry started = entry(1, "started");
  // Half a second is enough: any position above zero would do as a sign that the episode was
  // started.
  started.position = 0.5;
  put(state, started);

  SyncSnapshot s = makeSnapshot(state);
  EXPECT_EQ(s.schema, 1);
  EXPECT_EQ(s.speed, 1.25);
  EXPECT_EQ(s.order, "newest");
  EXPECT_EQ(s.orders, state.orders);
  ASSERT_EQ(s.subscriptions.size(), 1U);
  std::set<std::string> names;
  for (const Entry& e : s.entries) {
    names.insert(e.episode.id);
    EXPECT_FALSE(e.downloaded || e.sharedDownload || e.downloadDismissed) << e.episode.id;
    EXPECT_EQ(e.episode.description, "") << e.episode.id;
  }
  // A set makes the comparison independent of the order in which the entries were written; "plain"
  // is the one left out.
  EXPECT_EQ(names, (std::set<std::string>{"fav", "done", "started"}));
  const auto fav = std::ranges::find_if(s.entries, [](const Entry& e) { return e.episode.id == "fav"; });
  EXPECT_TRUE(fav->dismissed);
  EXPECT_EQ(fav->updated, 77);

  // Nothing played, completed or favourite: only the last played entry goes.
  State quiet;
  put(quiet, entry(1, "x"));
  put(quiet, entry(1, "y"));
  EXPECT_TRUE(makeSnapshot(quiet).entries.empty());
  // Naming "y" as last played brings in that entry and not "x", which is in the same state
  // otherwise.
  quiet.last = key(entry(1, "y").episode.url);
  const auto withLast = makeSnapshot(quiet);
  ASSERT_EQ(withLast.entries.size(), 1U);
  EXPECT_EQ(withLast.entries[0].episode.id, "y");

  // The JSON keys and their order.
  const auto text = encodeJSON(nlohmann::ordered_json(withLast));
  // An empty list is written as [] and not left out or null, and at the other end a whole speed is
  // written as 1 and not 1.0.
  EXPECT_THAT(text, ::testing::StartsWith(R"({"schema":1,"subscriptions":[],"entries":[{)"));
  EXPECT_THAT(text, ::testing::EndsWith(R"("order":"oldest","downloadOrder":"oldest","orders":{},"last":")" +
                                        quiet.last + R"(","speed":1})"));
  SyncSnapshot back;
  // Parsing into plain json loses the order of the members, and the copy still decodes to an equal
  // value: the order matters for the text only.
  ASSERT_TRUE(decodeJSON(json::parse(text), back));
  EXPECT_EQ(back, withLast);
}

TEST(Snapshot, ValidateAppliesEveryLimit) {
  struct Case {
    const char* label;
    // A plain function pointer is enough because none of the lambdas captures anything.
    void (*change)(SyncSnapshot&);
    const char* error;  // nullptr: accepted
  };
  // The limits are tried on both sides: a speed of 3.0 and 0.5 passes while 3.01 and 0.49 do not,
  // 5,000 subscriptions pass and 5,001 do not. The longest position is 604800, the seconds in 7 *
  // 24 hours, and half a second more is refused. An empty "last" is allowed, as a library may have
  // nothing played.
  const Case cases[] = {
      {"valid", [](SyncSnapshot&) {}, nullptr},
      {"speed 3.0", [](SyncSnapshot& s) { s.speed = 3.0; }, nullptr},
      {"speed 0.5", [](SyncSnapshot& s) { s.speed = 0.5; }, nullptr},
      {"speed 3.01", [](SyncSnapshot& s) { s.speed = 3.01; }, kSnapshotInvalid},
      {"speed 0.49", [](SyncSnapshot& s) { s.speed = 0.49; }, kSnapshotInvalid},
      {"schema 2", [](SyncSnapshot& s) { s.schema = 2; }, kSnapshotInvalid},
      {"no schema", [](SyncSnapshot& s) { s.schema = 0; }, kSnapshotInvalid},
      {"order default", [](SyncSnapshot& s) { s.order = "default"; }, kSnapshotInvalid},
      {"download order empty", [](SyncSnapshot& s) { s.downloadOrder = ""; }, kSnapshotInvalid},
      {"5,000 subscriptions",
       [](SyncSnapshot& s) {
         // The baseline already holds one podcast; without clearing it, 5,000 more would make
         // 5,001 and the row meant to pass would fail.
         s.subscriptions.clear();
         for (int i = 0; i < 5000; ++i) s.subscriptions.push_back(podcast(i));
       },
       nullptr},
      {"5,001 subscriptions",
       [](SyncSnapshot& s) {
         s.subscriptions.clear();
         for (int i = 0; i < 5001; ++i) s.subscriptions.push_back(podcast(i));
       },
       kSnapshotInvalid},
      {"5,001 entries", [](SyncSnapshot& s) { s.entries.resize(5001, s.entries[0]); }, kSnapshotInvalid},
      {"podcast over http", [](SyncSnapshot& s) { s.subscriptions[0].feed = "http://example.com/f"; },
       "podcast inválido"},
      {"entry without url", [](SyncSnapshot& s) { s.entries[0].episode.url = ""; }, "episódio inválido"},
      {"position over a week", [](SyncSnapshot& s) { s.entries[0].position = 604800.5; }, "posição inválida"},
      {"position a week", [](SyncSnapshot& s) { s.entries[0].position = 604800; }, nullptr},
      {"negative duration", [](SyncSnapshot& s) { s.entries[0].duration = -1; }, "posição inválida"},
      {"order of a plain feed", [](SyncSnapshot& s) { s.orders["http://example.com/f"] = "oldest"; },
       "ordenação inválida"},
      {"order value default", [](SyncSnapshot& s) { s.orders[podcast(1).feed] = "default"; },
       "ordenação inválida"},
      {"last not a key", [](SyncSnapshot& s) { s.last = "abc"; }, "último episódio inválido"},
      {"last empty", [](SyncSnapshot& s) { s.last = ""; }, nullptr},
  };
  for (const Case& c : cases) {
    // Each row gets a fresh copy, so changes do not add up from one row to the next.
    SyncSnapshot s = validCopy();
    c.change(s);
    const Status result = validate(s);
    if (c.error == nullptr) {
      // The message after << is evaluated only when the check fails, so error() is not called on a
      // success.
      EXPECT_TRUE(result) << c.label << ": " << result.error().message;
    } else {
      ASSERT_FALSE(result) << c.label;
      EXPECT_EQ(result.error().message, c.error) << c.label;
    }
  }
}

TEST(Snapshot, MergeReplacesFavouritesAndKeepsLocalDownloads) {
  State state;
  state.subscriptions[podcast(9).feed] = podcast(9);
  state.settings.speed = 2;
  // A favourite the copy knows nothing about, with a position of its own, to see which of the two
  // the merge gives up.
  Entry localFav = entry(9, "local-fav");
  localFav.favorite = true;
  localFav.position = 12;
  put(state, localFav);
  // The same episode as in the copy, at 5 s here and 30 s there, and downloaded only on this
  // computer.
  Entry downloaded = entry(1, "a");
  downloaded.downloaded = true;
  downloaded.sharedDownload = true;
  downloaded.position = 5;
  put(state, downloaded);
  state.orders[podcast(9).feed] = "newest";

  SyncSnapshot copy = validCopy();  // entry "a" at 30 s, last = "a"
  copy.entries[0].favorite = true;
  copy.entries[0].downloaded = true;  // another computer's flag: not taken
  Entry other = entry(1, "b");
  other.completed = true;
  copy.entries.push_back(other);
  mergeSnapshot(state, copy);

  // Subscriptions are replaced as a whole and not joined: podcast 9 is gone and podcast 1 is the
  // only one left.
  EXPECT_EQ(state.subscriptions.size(), 1U);
  EXPECT_TRUE(state.subscriptions.contains(podcast(1).feed));
  const Entry& a = state.entries.at(key(entry(1, "a").episode.url));
  // For an entry on both sides the copy decides position and favourite, while the download flags
  // stay as they were here, since the audio file is on this computer.
  EXPECT_EQ(a.position, 30);
  EXPECT_TRUE(a.favorite);
  EXPECT_TRUE(a.downloaded);
  EXPECT_TRUE(a.sharedDownload);
  const Entry& b = state.entries.at(key(other.episode.url));
  EXPECT_TRUE(b.completed);
  // The copy's entry is new here, and a new entry starts as not downloaded because no file came
  // with it.
  EXPECT_FALSE(b.downloaded);
  const Entry& kept = state.entries.at(key(localFav.episode.url));
  // An entry missing from the copy is kept with its position but stops being a favourite, so the
  // favourites end up exactly those of the copy.
  EXPECT_FALSE(kept.favorite);
  EXPECT_EQ(kept.position, 12);
  EXPECT_EQ(state.orders, copy.orders);
  EXPECT_EQ(state.last, copy.last);
  EXPECT_EQ(state.settings.speed, 2);  // settings are not taken from the copy

  // A last played episode with no entry here clears it.
  SyncSnapshot stray = validCopy();
  stray.entries.clear();
  // Has the 64-character form of a key but matches no entry, so the merge empties "last" and does
  // not leave it pointing at nothing.
  stray.last = std::string(64, 'a');
  mergeSnapshot(state, stray);
  EXPECT_EQ(state.last, "");
}

class SyncTest : public PairedDesktop {
 protected:
  // The revision is the one the caller last saw. Send and receive compare it with the stored one;
  // inspect answers whatever number it is given.
  Result<nlohmann::ordered_json> sync(PairManager& m, const char* direction, std::int64_t revision) {
    return m.sync(ctx, direction, revision);
  }
};

TEST_F(SyncTest, InspectSendAndReceiveWithRevisions) {
  auto m = pair();
  // Nothing stored yet.
  auto first = sync(*m, "inspect", 0);
  // An account without a copy is not an error for inspect: it answers revision 0, the number a
  // first send has to give.
  ASSERT_TRUE(first) << first.error().message;
  EXPECT_EQ((*first)["revision"], 0);
  // Zero is the right revision here, so the failure is about there being no copy and not a
  // conflict.
  auto nothing = sync(*m, "receive", 0);
  ASSERT_FALSE(nothing);
  EXPECT_EQ(nothing.error().message, kSnapshotNone);

  ASSERT_TRUE(store->mutate([](State& s) -> Status {
    s.subscriptions[podcast(1).feed] = podcast(1);
    // The episode was never played and is no favourite, so only its place as last played can bring
    // it into the copy.
    put(s, entry(1, "unplayed"));
    s.last = key(entry(1, "unplayed").episode.url);
    return {};
  }));
  auto sent = sync(*m, "send", 0);
  ASSERT_TRUE(sent) << sent.error().message;
  EXPECT_EQ((*sent)["revision"], 1);

  // The phone reads what was sent: the last played entry though nothing was played.
  auto plain = phone.readLibrary();
  ASSERT_TRUE(plain) << plain.error().message;
  const json copy = json::parse(*plain);
  EXPECT_EQ(copy["schema"], 1);
  ASSERT_EQ(copy["entries"].size(), 1U);
  EXPECT_EQ(copy["entries"][0]["episode"]["id"], "unplayed");

  auto seen = sync(*m, "inspect", 0);
  ASSERT_TRUE(seen);
  EXPECT_EQ((*seen)["revision"], 1);
  EXPECT_NE((*seen)["updated_at"], "");

  // A stale revision changes nothing, in either direction.
  for (const char* direction : {"send", "receive"}) {
    // The backend is at 1 by now, so a caller still holding 0 has not seen the latest copy:
    // sending would overwrite it unseen, and receiving would take something other than what was
    // inspected.
    auto stale = sync(*m, direction, 0);
    ASSERT_FALSE(stale) << direction;
    EXPECT_EQ(stale.error().message, kSnapshotConflict) << direction;
  }
  // Still only the first send: the stale one was stopped before a write request went out.
  EXPECT_EQ(callsNamed("desktop:put").size(), 1U);
  auto again = sync(*m, "send", 1);
  ASSERT_TRUE(again);
  EXPECT_EQ((*again)["revision"], 2);

  // The revision is current, so the refusal can only be about the direction.
  auto other = sync(*m, "merge", 2);
  ASSERT_FALSE(other);
  EXPECT_EQ(other.error().message, "ação inválida");
}

TEST_F(SyncTest, ReceiveRefusesACopyItCannotUseAndLeavesTheLibrary) {
  auto m = pair();
  ASSERT_TRUE(store->mutate([](State& s) -> Status {
    s.subscriptions[podcast(7).feed] = podcast(7);
    return {};
  }));
  // The whole state is kept for comparison, so even a partly applied copy would be noticed after a
  // failed receive.
  const State before = store->snapshot();
  struct Case {
    const char* label;
    std::string published;  // "": sealed under another account's label
    const char* error;
  };
  SyncSnapshot fast = validCopy();
  fast.speed = 3.01;
  SyncSnapshot crowded = validCopy();
  for (int i = 0; i < 5001; ++i) crowded.subscriptions.push_back(podcast(i));
  const Case cases[] = {
      {"speed 3.01", encodeJSON(nlohmann::ordered_json(fast)), kSnapshotInvalid},
      {"5,001 subscriptions", encodeJSON(nlohmann::ordered_json(crowded)), kSnapshotInvalid},
      {"wrong type", R"({"schema":1,"subscriptions":{}})", "subscriptions: type must be array, but is object"},
      {"not JSON", "{", kSnapshotInvalid},
  };
  for (const Case& c : cases) {
    // Every publication gets a new revision. Passing it on gets the receive past the revision
    // check, which leaves the content as the reason to refuse.
    auto revision = phone.publishLibrary(c.published);
    ASSERT_TRUE(revision) << c.label;
    auto received = sync(*m, "receive", *revision);
    ASSERT_FALSE(received) << c.label;
    // A member of the wrong type is reported with the decoder's own text, naming the member, while
    // broken JSON and broken limits share kSnapshotInvalid.
    EXPECT_EQ(received.error().message, c.error) << c.label;
    EXPECT_EQ(store->snapshot(), before) << c.label;
  }
  // Sealed for another account (another label): does not open.
  auto copy = fake.backend().library(phone.identity());
  ASSERT_TRUE(copy);
  // The key is the right one and only the account number in the label differs, so it is the label
  // that keeps the record shut. The write is made against the current revision, which raises it by
  // one; that is why the receive below asks for revision + 1.
  ASSERT_TRUE(fake.backend().putLibrary(
      phone.identity(), copy->revision,
      testing::phone_crypto::seal(phone.libraryKey(), "{}", "kelvane-library-v1:999")));
  auto sealedElsewhere = sync(*m, "receive", copy->revision + 1);
  ASSERT_FALSE(sealedElsewhere);
  EXPECT_EQ(sealedElsewhere.error().message, kSnapshotUnreadable);
  EXPECT_EQ(store->snapshot(), before);

  // A copy of 3.0 is taken.
  SyncSnapshot edge = validCopy();
  edge.speed = 3.0;
  auto revision = phone.publishLibrary(encodeJSON(nlohmann::ordered_json(edge)));
  ASSERT_TRUE(revision);
  auto received = sync(*m, "receive", *revision);
  ASSERT_TRUE(received) << received.error().message;
  // The reply gives counts and not the lists themselves.
  EXPECT_EQ((*received)["subscriptions"], 1);
  EXPECT_EQ((*received)["entries"], 1);
}

TEST_F(SyncTest, RefusesWithoutAUsablePairing) {
  auto unpaired = newPairManager(*store, options());
  auto none = unpaired->sync(ctx, "inspect", 0);
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().message, kNotPaired);

  auto m = pair();
  Credentials broken = m->credentials();
  // "AAAA" is valid Base64 but decodes to three bytes, so the stored pairing looks complete and
  // fails only when the key is needed.
  broken.libraryKey = "AAAA";
  {
    // persist is called with the manager's mutex held. The inner block ends the lock before sync
    // is called.
    std::lock_guard lock(m->mu);
    ASSERT_TRUE(m->persist(broken));
  }
  auto bad = m->sync(ctx, "inspect", 0);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message, kLocalKeyInvalid);
  // The key is checked before anything is fetched, since a copy could not be opened without it.
  EXPECT_TRUE(callsNamed("desktop:get").empty());
}

TEST_F(SyncTest, ALibraryOverTheLimitIsNotSent) {
  auto m = pair();
  ASSERT_TRUE(store->mutate([](State& s) -> Status {
    // 600 titles of 900 characters make 540,000 bytes before anything else is counted. The
    // position of 1 is what makes each entry worth carrying; without it the copy would be nearly
    // empty.
    for (int i = 0; i < 600; ++i) {
      Entry e = entry(1, "long-" + std::to_string(i));
      e.episode.title = std::string(900, 't');
      e.position = 1;
      put(s, e);
    }
    return {};
  }));
  // Checks the premise: if the limit were raised above this library, the test would stop here and
  // not blame the send.
  ASSERT_GT(encodeJSON(nlohmann::ordered_json(makeSnapshot(store->snapshot()))).size(), kSnapshotMaxBytes);
  auto sent = sync(*m, "send", 0);
  ASSERT_FALSE(sent);
  EXPECT_EQ(sent.error().message, kSnapshotTooLarge);
  EXPECT_TRUE(callsNamed("desktop:put").empty());
}

// Two desktops of one account, each its own service and data folder, share one backend
// double in this process: A publishes its library and B takes it over through the route.
TEST_F(SyncTest, AWholeLibraryTravelsFromOneDesktopToAnother) {
  TestService a(ServerLimits{}, productPages(), dir / "a", options());
  TestService b(ServerLimits{}, productPages(), dir / "b", options());
  // The same phone approves both, so the two services belong to one account and hold the same
  // library key. Each pairing is finished before the next begins, because the phone approves the
  // newest one.
  for (TestService* s : {&a, &b}) {
    ASSERT_EQ(s->post("/api/pair-start", "{}").status, 200);
    ASSERT_TRUE(phone.approveNewestPairing());
    ASSERT_EQ(json::parse(s->get("/api/pair-status").body)["status"], "paired");
  }
  // One entry travels because of its position and the other because it is a favourite, the two
  // reasons at work in this library.
  Entry started = entry(1, "started");
  started.position = 321.5;
  started.duration = 1800;
  Entry favourite = entry(2, "favourite");
  favourite.favorite = true;
  ASSERT_TRUE(a.store().mutate([&](State& s) -> Status {
    s.subscriptions[podcast(1).feed] = podcast(1);
    s.subscriptions[podcast(2).feed] = podcast(2);
    put(s, started);
    put(s, favourite);
    return {};
  }));
  Entry onB = entry(3, "local");
  onB.downloaded = true;
  onB.favorite = true;
  // B has the same episode further back, at 10 s, with a file of its own: the copy should move the
  // position and leave the download alone.
  Entry alsoOnB = started;
  alsoOnB.position = 10;
  alsoOnB.downloaded = true;
  ASSERT_TRUE(b.store().mutate([&](State& s) -> Status {
    put(s, onB);
    put(s, alsoOnB);
    return {};
  }));

  EXPECT_EQ(a.get("/api/sync").status, 405);
  EXPECT_EQ(a.post("/api/sync", "[").status, 400);
  // The revision may be left out for inspect, which does not compare it.
  auto inspect = a.post("/api/sync", R"({"direction":"inspect"})");
  ASSERT_EQ(inspect.status, 200) << inspect.body;
  EXPECT_EQ(json::parse(inspect.body)["revision"], 0);
  auto sent = a.post("/api/sync", R"({"direction":"send","revision":0})");
  ASSERT_EQ(sent.status, 200) << sent.body;
  EXPECT_EQ(json::parse(sent.body), json::parse(R"({"revision":1})"));
  // A's send has raised the revision to 1, so B's 0 is out of date. The route gives this as a 502,
  // with the conflict named in "error" for the page to act on.
  auto conflict = b.post("/api/sync", R"({"direction":"receive","revision":0})");
  EXPECT_EQ(conflict.status, 502);
  EXPECT_EQ(json::parse(conflict.body)["error"], "snapshot_conflict");

  // B has already taken the phone's listening rows; receiving the copy starts that over.
  ListenEvent heard{.podcast = podcast(1), .episode = entry(1, "heard").episode, .position = 42, .duration = 60};
  heard.episode.description.clear();
  ASSERT_TRUE(phone.publish(testing::Channel::progress, phone.listenKey(heard.episode.url), encodeListenEvent(heard)));
  ASSERT_EQ(b.post("/api/listening-sync", "{}").status, 200);
  // The journal is read with the sync's mutex held and the number is copied out, so the lock is
  // free again before the next request.
  const auto cursor = [&] {
    std::lock_guard lock(b.app().progressSync.mu);
    return b.app().progressSync.journalLocked().cursor;
  };
  // Makes sure the cursor has moved, as otherwise finding it at 0 later would prove nothing.
  ASSERT_GT(cursor(), 0);

  auto received = b.post("/api/sync", R"({"direction":"receive","revision":1})");
  ASSERT_EQ(received.status, 200) << received.body;
  // The counts describe the copy and not B's library afterwards, which also keeps "local".
  EXPECT_EQ(json::parse(received.body), json::parse(R"({"revision":1,"subscriptions":2,"entries":2})"));
  // Back at 0, the next listening sync reads the rows from the beginning and can apply them to the
  // library just received.
  EXPECT_EQ(cursor(), 0);

  // B's library as its pages see it: A's subscriptions, favourites and positions, B's download.
  const json state = json::parse(b.get("/api/state").body)["state"];
  EXPECT_EQ(state["subscriptions"].size(), 2U);
  EXPECT_TRUE(state["subscriptions"].contains(podcast(1).feed));
  // A's 321.5 s has replaced B's 10 s, and B's download flag is still set on the same entry.
  const json& pos = state["entries"][key(started.episode.url)];
  EXPECT_EQ(pos["position"], 321.5);
  EXPECT_EQ(pos["downloaded"], true);
  EXPECT_EQ(state["entries"][key(favourite.episode.url)]["favorite"], true);
  // B's own favourite was not in A's copy, so it loses the mark but stays in the library with its
  // download.
  EXPECT_EQ(state["entries"][key(onB.episode.url)]["favorite"], false);
  EXPECT_EQ(state["entries"][key(onB.episode.url)]["downloaded"], true);
}

}  // namespace
}  // namespace kelvane
