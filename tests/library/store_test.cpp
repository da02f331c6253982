// The store: loading and its repairs, transactional changes, the entry operations, and real
// save failures. Real files with fsync throughout; a failing writer only where the failure
// cannot be produced for real.
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <fstream>
#include <nlohmann/json.hpp>
#include <thread>

#include "app/library/model.h"
#include "platform/platform.h"
#include "tests/library/library_fixture.h"

namespace kelvane {
namespace {

namespace fs = std::filesystem;
using testing::readFile;
using testing::sampleEpisode;
using testing::samplePodcast;
using testing::TempDir;
using testing::writeFile;

// Drives the store on real folders. A test lays out library.json and media files, loads the store,
// changes it and compares up to three things: the snapshot in memory, the text of library.json and
// the files in the audio folder. The check that recurs is that the file equals encodeState of the
// snapshot after a successful save. State written before a load passes through the load's repairs,
// so a downloaded flag survives only if a non-empty media file is already there. Each test gets
// its own folder, and the clock is advanced by hand, so time stamps can be compared exactly.
class StoreTest : public ::testing::Test {
 protected:
  fs::path libraryFile() const { return tmp.path() / "library.json"; }

  // A failed load is reported but does not stop the test: the result is then null, so callers
  // check it or rely on the load having worked. An empty writer leaves the choice of writer to
  // loadStore.
  std::unique_ptr<Store> load(FileWriter writer = {}) {
    auto store = loadStore(tmp.path(), clock, std::move(writer));
    EXPECT_TRUE(store) << store.error().message;
    return store ? std::move(*store) : nullptr;
  }

  // Writes library.json holding `state` and returns the loaded store.
  std::unique_ptr<Store> loadWith(const State& state) {
    // The state goes in through the file, so it meets the same decoding and repairs as a real
    // library.
    writeFile(libraryFile(), encodeState(state));
    return load();
  }

  // The default contents are not empty because a media file of zero bytes counts as no download.
  void putMedia(const Store& store, const std::string& k, const std::string& bytes = "ID3") {
    fs::create_directories(store.dir() / "audio");
    writeFile(store.mediaPath(k), bytes);
  }

  // An entry for sample episode `name`, stored under its key.
  static std::string addEntry(State& s, const std::string& name, Entry entry = {}) {
    // Replaces the podcast and episode of the entry passed in, so only its flags, figures and
    // times count. A test that needs other episode fields sets them again afterwards.
    entry.podcast = samplePodcast();
    entry.episode = sampleEpisode(name);
    const std::string k = key(entry.episode.url);
    s.entries[k] = entry;
    return k;
  }

  // Finds the temporaries of saves by name prefix alone, so a folder with such a name is listed as
  // well.
  std::vector<fs::path> tempFiles() const {
    std::vector<fs::path> out;
    for (const auto& e : fs::directory_iterator(tmp.path())) {
      if (e.path().filename().string().starts_with(".library-")) out.push_back(e.path());
    }
    return out;
  }

  // A member, so the folder outlives the stores a test body creates: locals are destroyed before
  // the fixture.
  TempDir tmp;
  // Tests advance it after loading and expect the new time in later changes, so the store must be
  // reading this same object.
  ManualClock clock{1'700'000'000'000};
};

TEST_F(StoreTest, FirstStartShowsDefaultsAndTheFirstChangeCreatesTheFile) {
  auto store = load();
  ASSERT_TRUE(store);
  EXPECT_EQ(store->snapshot(), State{});
  // Loading alone writes no library; only the folder for media is made, as the next lines check.
  EXPECT_FALSE(fs::exists(libraryFile()));
  struct stat st {};
  ASSERT_EQ(::stat((tmp.path() / "audio").c_str(), &st), 0);
  // The mask drops the file type bits of st_mode. What is left must be access for the owner alone.
  EXPECT_EQ(st.st_mode & 0777, 0700u);

  auto k = store->upsert(samplePodcast(), sampleEpisode(), "play", false);
  ASSERT_TRUE(k) << k.error().message;
  EXPECT_EQ(readFile(libraryFile()), encodeState(store->snapshot()));
  EXPECT_TRUE(tempFiles().empty());

  // What was saved is what comes back.
  const State saved = store->snapshot();
  // The first store is gone before the second load, so the state can only come from the disk.
  store.reset();
  EXPECT_EQ(load()->snapshot(), saved);
}

TEST_F(StoreTest, LoadRepairsSettings) {
  struct Case {
    // The rows cover two repairs. A missing or empty downloadOrder takes the value of order, and
    // one that is set stays. In rows that give neither, both keep their defaults, which is why
    // oldest appears there.
    const char* settings;  // the "settings" object in the file
    // A language outside the known list becomes system. The match is exact: pt-PT stays, while pt
    // and EN do not.
    const char* language;
    const char* downloadOrder;
  } cases[] = {
      {R"({"order": "newest"})", "system", "newest"},  // older file without downloadOrder
      {R"({"order": "newest", "downloadOrder": ""})", "system", "newest"},
      {R"({"order": "newest", "downloadOrder": "oldest"})", "system", "oldest"},
      {R"({"language": "xx"})", "system", "oldest"},
      {R"({"language": "pt"})", "system", "oldest"},
      {R"({"language": "pt-PT"})", "pt-PT", "oldest"},
      {R"({"language": "zh-Hans"})", "zh-Hans", "oldest"},
      {R"({"language": "ur"})", "ur", "oldest"},
      {R"({"language": "EN"})", "system", "oldest"},
  };
  for (const auto& c : cases) {
    writeFile(libraryFile(), std::string(R"({"schema": 1, "settings": )") + c.settings + "}");
    auto store = load();
    ASSERT_TRUE(store) << c.settings;
    const State s = store->snapshot();
    EXPECT_EQ(s.settings.language, c.language) << c.settings;
    EXPECT_EQ(s.settings.downloadOrder, c.downloadOrder) << c.settings;
  }
  // A file without settings at all keeps every default.
  writeFile(libraryFile(), "{}");
  // There is no schema in this text either; the default fills it in, so the version check passes.
  EXPECT_EQ(load()->snapshot(), State{});
}

TEST_F(StoreTest, LoadRepairsEntriesAndMediaWithoutRewritingTheFile) {
  State s;
  // Three keys of the wrong kind or at the edge: 63 characters and a path are dropped, 64 capitals
  // stay.
  s.entries[std::string(63, 'a')] = Entry{.episode = sampleEpisode("short key")};
  s.entries["../../etc/passwd"] = Entry{.episode = sampleEpisode("path")};
  const std::string upper = std::string(64, 'A');
  s.entries[upper] = Entry{.episode = sampleEpisode("upper")};
  // Each of these six sets the flag against what is on the disk: gone has the flag but no file,
  // found a file but no flag, empty a file of no bytes. The last three have both, and the other
  // flags decide: finished or dismissed downloads are deleted, but a favourite keeps its file even
  // when finished.
  const auto gone = addEntry(s, "gone", {.downloaded = true});
  const auto found = addEntry(s, "found", {.downloaded = false});
  const auto empty = addEntry(s, "empty", {.downloaded = true});
  const auto done = addEntry(s, "done", {.completed = true, .downloaded = true});
  const auto doneFav =
      addEntry(s, "done fav", {.favorite = true, .completed = true, .downloaded = true});
  const auto dismissed = addEntry(s, "dismissed", {.downloaded = true, .dismissed = true});
  writeFile(libraryFile(), encodeState(s));
  const std::string before = readFile(libraryFile());

  // The media has to be in place before the load, since that is when flags and files are matched.
  fs::create_directories(tmp.path() / "audio");
  // Spells out the name by hand because there is no store yet to ask for mediaPath.
  auto media = [&](const std::string& k) { return tmp.path() / "audio" / (k + ".media"); };
  writeFile(media(found), "x");
  writeFile(media(empty), "");
  writeFile(media(done), "x");
  writeFile(media(doneFav), "x");
  writeFile(media(dismissed), "x");
  // Unfinished downloads go whether or not their key belongs to an entry; found has one and still
  // loses only the partial file.
  writeFile(tmp.path() / "audio" / (found + ".partial"), "half");
  writeFile(tmp.path() / "audio" / "other.partial", "");
  writeFile(tmp.path() / "audio" / "keep.txt", "x");

  auto store = load();
  ASSERT_TRUE(store);
  const State got = store->snapshot();
  // Nine entries were written, three with hand-made keys and six through addEntry, and two keys
  // were refused.
  EXPECT_EQ(got.entries.size(), 7u);
  EXPECT_EQ(got.entries.count(std::string(63, 'a')), 0u);
  EXPECT_EQ(got.entries.count("../../etc/passwd"), 0u);
  EXPECT_EQ(got.entries.count(upper), 1u);
  EXPECT_FALSE(got.entries.at(gone).downloaded);
  EXPECT_TRUE(got.entries.at(found).downloaded);
  EXPECT_FALSE(got.entries.at(empty).downloaded);
  EXPECT_FALSE(got.entries.at(done).downloaded);
  EXPECT_FALSE(fs::exists(media(done)));
  EXPECT_TRUE(got.entries.at(doneFav).downloaded);
  EXPECT_TRUE(fs::exists(media(doneFav)));
  EXPECT_FALSE(got.entries.at(dismissed).downloaded);
  EXPECT_FALSE(fs::exists(media(dismissed)));
  EXPECT_FALSE(fs::exists(tmp.path() / "audio" / (found + ".partial")));
  EXPECT_FALSE(fs::exists(tmp.path() / "audio" / "other.partial"));
  EXPECT_TRUE(fs::exists(tmp.path() / "audio" / "keep.txt"));
  // The repairs reach the disk with the next change, not before.
  EXPECT_EQ(readFile(libraryFile()), before);
}

TEST_F(StoreTest, BadLibraryStopsStartupAndIsNeverOverwritten) {
  struct Case {
    // A string, not a character pointer, because one row starts with a zero byte and needs its
    // length of 4 given.
    std::string text;
    // Text that cannot be read as a library gets the prefix plus the detail. A version other than
    // the supported one has its own message, so a user can tell a damaged file from one of another
    // version. The row with a million brackets must end in an error too, not in a stack overflow.
    const char* message;  // the start of the error message
  } cases[] = {
      {"", "biblioteca inválida: "},
      {"not json", "biblioteca inválida: "},
      {"{\"schema\": 1, \"entries\": {", "biblioteca inválida: "},
      {"[1, 2]", "biblioteca inválida: "},
      {std::string("\x00\xff{}", 4), "biblioteca inválida: "},
      {R"({"entries": []})", "biblioteca inválida: entries: "},
      {R"({"settings": {"speed": "fast"}})", "biblioteca inválida: settings.speed: "},
      {R"({"localExtras": {"x": )" + std::string(1'000'000, '[') + std::string(1'000'000, ']') +
           "}}",
       "biblioteca inválida: "},
      {R"({"schema": 2})", "versão da biblioteca não suportada"},
      {R"({"schema": 0})", "versão da biblioteca não suportada"},
  };
  for (const auto& c : cases) {
    writeFile(libraryFile(), c.text);
    // Calls loadStore directly: the fixture's load would record the expected failure as a test
    // failure.
    auto store = loadStore(tmp.path(), clock);
    // Cut short so that the row with two million brackets does not fill the output.
    const std::string label = c.text.substr(0, 60);
    ASSERT_FALSE(store) << label;
    EXPECT_TRUE(store.error().message.starts_with(c.message))
        << label << " gave: " << store.error().message;
    // The bytes stay as they were, so the user still has the file to repair by hand.
    EXPECT_EQ(readFile(libraryFile()), c.text) << label;
    EXPECT_TRUE(tempFiles().empty());
  }
}

TEST_F(StoreTest, UnreadableLibraryOrFolderReturnsTheSystemError) {
  // A folder in place of the file: it exists but cannot be read as one. The error must be the
  // system's, naming the file, and not claim that the contents are invalid.
  fs::create_directory(libraryFile());
  auto store = loadStore(tmp.path(), clock);
  ASSERT_FALSE(store);
  EXPECT_FALSE(store.error().message.starts_with("biblioteca inválida"));
  EXPECT_NE(store.error().message.find("library.json"), std::string::npos) << store.error().message;

  writeFile(tmp.path() / "plain-file", "x");
  // The data folder itself is a plain file here, so nothing can be created or opened inside it.
  EXPECT_FALSE(loadStore(tmp.path() / "plain-file", clock));
}

TEST_F(StoreTest, FailedActionOrSaveLeavesMemoryAndFileAsBefore) {
  // Captured by reference, so the test can arm the writer later, when the store already exists.
  // Each failed save counts it down, and with 0 the real writer runs.
  int failSaves = 0;
  auto store = load([&](const fs::path& target, std::string_view data, std::string_view stem) {
    if (failSaves > 0) {
      --failSaves;
      // Fails before touching the disk, as a full disk might, and keeps the system error for the
      // message check below.
      return Status(systemError("write library.json", ENOSPC));
    }
    return platform::writeFileAtomic(target, data, stem);
  });
  ASSERT_TRUE(store);
  ASSERT_TRUE(store->upsert(samplePodcast(), sampleEpisode(), "favorite", true));
  // Puts a nested value into the extras, so that undoing a change to them is covered as well.
  ASSERT_TRUE(store->mutate([](State& s) {
    s.localExtras["x"] = nlohmann::json{{"deep", {1, 2}}};
    return Status{};
  }));
  const State before = store->snapshot();
  const std::string fileBefore = readFile(libraryFile());

  // Every kind of damage an action can do before failing.
  auto vandal = [](State& s) {
    // Needs an entry to be present, which the upsert above provides. Together the lines change an
    // entry in place, add one under an odd key and touch parts of the state outside the entries,
    // so an undo that followed only one of these kinds would be caught.
    s.entries.begin()->second.position = 999;
    s.entries.begin()->second.episode.title = "mudado";
    s.entries["<odd \"key\">"] = Entry{};
    s.subscriptions[samplePodcast("z").feed] = samplePodcast("z");
    s.settings.theme = "dark";
    s.localExtras["x"] = RawJSON(R"({"deep":[1,2,3]})");
    s.preferenceSync.pending["theme"] = 9;
    s.last = "changed";
  };
  // First way to fail: the action has done its changes and then returns an error. No save may
  // follow, and its own message must reach the caller.
  auto failing = store->mutate([&](State& s) {
    vandal(s);
    return Status(invalid("ação inválida"));
  });
  ASSERT_FALSE(failing);
  EXPECT_EQ(failing.error().message, "ação inválida");
  EXPECT_EQ(store->snapshot(), before);
  EXPECT_EQ(readFile(libraryFile()), fileBefore);

  // Second way: an exception. It must not leave mutate; it comes back as an internal error, and
  // even the cleared entries are restored.
  auto throwing = store->mutate([&](State& s) -> Status {
    vandal(s);
    s.entries.clear();
    throw std::runtime_error("boom");
  });
  ASSERT_FALSE(throwing);
  EXPECT_EQ(throwing.error().kind, ErrorKind::internal);
  EXPECT_EQ(store->snapshot(), before);

  // Third way: the action succeeds and the save fails. The one armed failure is used up here, so
  // the next change meets the real writer.
  failSaves = 1;
  auto unsaved = store->mutate([&](State& s) {
    vandal(s);
    return Status{};
  });
  ASSERT_FALSE(unsaved);
  EXPECT_EQ(unsaved.error().message, "write library.json: No space left on device");
  EXPECT_EQ(store->snapshot(), before);
  EXPECT_EQ(readFile(libraryFile()), fileBefore);

  // The store stays usable after failures.
  ASSERT_TRUE(store->mutate([](State& s) {
    s.settings.theme = "light";
    return Status{};
  }));
  EXPECT_EQ(store->snapshot().settings.theme, "light");
  // The file written after the failures has to match memory, so no leftover of an undone change
  // reached the disk with this save.
  EXPECT_EQ(readFile(libraryFile()), encodeState(store->snapshot()));
}

// A real disk-full condition: a child process whose file size limit is below the library's
// size, then lifted. The child reports through its exit code and stderr.
TEST_F(StoreTest, SaveBeyondTheFileSizeLimitReturnsTheSystemErrorAndChangesNothing) {
  {
    auto store = load();
    ASSERT_TRUE(store);
    ASSERT_TRUE(store->upsert(samplePodcast(), sampleEpisode(), "play", false));
  }
  const std::string fileBefore = readFile(libraryFile());
  // The child lowers its limit to 1024 bytes, so the library must be larger than that for a save
  // to hit it.
  ASSERT_GT(fileBefore.size(), 1024u);

  // The statement runs in a child process. Its failures are told by exit code, one number for each
  // step, because ordinary test assertions there would not reach the parent. The parent wants code
  // 0 and the expected message on stderr.
  EXPECT_EXIT(([&] {
                auto store = loadStore(tmp.path(), clock);
                if (!store) {
                  std::fprintf(stderr, "load: %s\n", store.error().message.c_str());
                  std::_Exit(2);
                }
                const State before = (*store)->snapshot();
                // The library holds one entry, so the first key is the one to work with.
                const std::string k = before.entries.begin()->first;
                // Another program rewrites the file in place (same bytes), so the store no
                // longer copies texts from it; past the granularity of file times first.
                std::this_thread::sleep_for(std::chrono::milliseconds(20));
                // Opening for both reading and writing does not cut the file, so it is written
                // over in place. The temporary stream is closed at the end of the statement, which
                // puts the bytes in the file before the next step.
                std::fstream(libraryFile(), std::ios::in | std::ios::out | std::ios::binary) << fileBefore;
                // By default this signal ends the process when a write passes the limit. Ignored,
                // the write fails with an ordinary error, which is what the store has to handle.
                std::signal(SIGXFSZ, SIG_IGN);
                rlimit limit{};
                ::getrlimit(RLIMIT_FSIZE, &limit);
                // Keeps the old values to put back later. Only the soft limit is lowered, because
                // a process may raise that again up to the hard one.
                const rlimit unlimited = limit;
                limit.rlim_cur = 1024;
                ::setrlimit(RLIMIT_FSIZE, &limit);
                // Changes a few bytes of one entry, yet the save writes the file whole and so runs
                // into the limit.
                auto moved = (*store)->progress(k, 5, 0, false);
                if (moved) std::_Exit(3);
                std::fprintf(stderr, "error: %s\n", moved.error().message.c_str());
                Episode big = sampleEpisode("big");
                big.description = std::string(5000, 'd');
                auto result = (*store)->upsert(samplePodcast(), big, "play", false);
                // A small change and a large addition must fail with the same system error.
                if (result || result.error().message != moved.error().message) std::_Exit(4);
                // Both refused changes have to be gone from memory.
                if (!((*store)->snapshot() == before)) std::_Exit(5);
                // A removed download stays removed in memory though its save failed.
                fs::create_directories(tmp.path() / "audio");
                // Three bytes, well below the limit, so this file can still be written.
                writeFile((*store)->mediaPath(k), "ID3");
                // The media file is deleted, but the save that records it cannot succeed, and the
                // caller must be told so.
                if ((*store)->removeDownload(k)) std::_Exit(6);
                if ((*store)->snapshot().entries.at(k).downloaded) std::_Exit(7);
                // The old library is intact and the unfinished temporaries have been cleaned up.
                if (readFile(libraryFile()) != fileBefore || !tempFiles().empty()) std::_Exit(8);
                // Once the disk takes writes again, a save writes the whole state as it stands.
                ::setrlimit(RLIMIT_FSIZE, &unlimited);
                if (!(*store)->progress(k, 12, 0, false)) std::_Exit(9);
                // Catches a store that, after failed saves, would write from a wrong idea of what
                // the file holds.
                if (readFile(libraryFile()) != encodeState((*store)->snapshot())) std::_Exit(10);
                // _Exit runs no destructors, so the child's copy of the fixture does not delete
                // the folder the parent looks at next.
                std::_Exit(0);
              }()),
              ::testing::ExitedWithCode(0), "error: write library.json: File too large");
  EXPECT_TRUE(tempFiles().empty());
}

// A save re-encodes only what changed; the file must still be the whole state's encoding
// through changes in place, additions, removals and odd keys.
TEST_F(StoreTest, SavedFileAlwaysEncodesTheWholeState) {
  auto store = load();
  // Runs after each step and names it, so a mismatch points to the kind of change that caused it.
  auto check = [&](const char* step) {
    EXPECT_EQ(readFile(libraryFile()), encodeState(store->snapshot())) << step;
  };
  for (const char* name : {"e1", "e2", "e3"}) {
    ASSERT_TRUE(store->upsert(samplePodcast(), sampleEpisode(name), "prepare", false));
  }
  check("three entries");
  ASSERT_TRUE(store->mutate([](State& s) {
    // The first entry changes in place, in characters that need care when written.
    s.entries.begin()->second.episode.description = "a <b> & \"c\"\nnova linha";
    // A quote sorts before the digits and letters of real keys, so this entry lands in front of
    // the others.
    s.entries["\"<&>\u2028"] = Entry{.position = 1.5};
    // In key order the entries are now the odd key and the three real ones. Two back from the end
    // is the middle real entry, so the removal leaves a gap between two that stay.
    s.entries.erase(std::prev(s.entries.end(), 2));
    return Status{};
  }));
  check("changed, added, removed");
  ASSERT_TRUE(store->mutate([](State& s) {
    // With no entries left, the text has no separators or lines between its braces, a form of its
    // own.
    s.entries.clear();
    return Status{};
  }));
  check("emptied");
  ASSERT_TRUE(store->upsert(samplePodcast(), sampleEpisode("e4"), "play", false));
  check("refilled");
  store.reset();
  // Only the entry added after the clearing may come back.
  EXPECT_EQ(load()->snapshot().entries.size(), 1u);
}

// A change of one entry rewrites the file whole, yet every other entry's text in it is
// byte for byte what it was, and the whole is what a fresh full encoding gives.
TEST_F(StoreTest, OneEntryChangeKeepsEveryOtherEntrysBytes) {
  State s;
  std::vector<std::string> keys;
  for (int i = 0; i < 50; ++i) {
    Episode e = sampleEpisode("e" + std::to_string(i));
    // Markup, quotes, accents, a line break and U+2028 in each description, so copied text
    // includes characters that may be written as escapes.
    e.description = "<p>Descrição & \"aspas\" " + std::to_string(i) + "</p>\n\u2028";
    // Eight of the fifty (0, 7, up to 49) get chapters, so entries of different shapes stand next
    // to each other. The target, 17, has none.
    if (i % 7 == 0) e.chapters = {{.start = 0.5, .title = "Início"}, {.start = 61, .title = "Meio"}};
    keys.push_back(addEntry(s, "e" + std::to_string(i), {.position = i * 1.25, .updated = i}));
    // addEntry stored the plain sample; this puts the longer episode in its place. The address is
    // the same, so the key still fits.
    s.entries[keys.back()].episode = e;
  }
  auto store = loadWith(s);
  const std::string target = keys[17];
  // The first change makes the store write the file itself, so both texts compared below come from
  // its saves. The clock stands still, so the second change moves only the position.
  ASSERT_TRUE(store->progress(target, 99.5, 0, false));
  const std::string before = readFile(libraryFile());
  ASSERT_TRUE(store->progress(target, 100.75, 0, false));
  const std::string after = readFile(libraryFile());
  EXPECT_EQ(after, encodeState(store->snapshot()));

  // The entry's own text spans from its key to the next entry's; all but its line differ.
  auto span = [&](const std::string& text, const std::string& k) {
    // An entry begins at its quoted key and ends at the first closing brace indented by exactly
    // four spaces; braces nested inside it are indented further and do not match.
    const std::size_t from = text.find("\"" + k + "\": {");
    const std::size_t to = text.find("\n    }", from);
    return text.substr(from, to - from);
  };
  for (const auto& k : keys) {
    if (k == target) {
      EXPECT_NE(span(after, k), span(before, k));
    } else {
      EXPECT_EQ(span(after, k), span(before, k)) << k;
    }
  }
  const std::size_t cut = after.find(span(after, target));
  EXPECT_EQ(after.substr(0, cut), before.substr(0, cut));
  // 99.5 and 100.75 differ in length, so what follows the target is shifted between the two texts.
  // Counting the rest from the end lines them up again.
  const std::string tailAfter = after.substr(cut + span(after, target).size());
  EXPECT_EQ(tailAfter, before.substr(before.size() - tailAfter.size()));
}

// The store writes entries without building JSON values; its text must still be the
// records' encoder's, for numbers and strings of every kind.
TEST_F(StoreTest, EntryTextsMatchTheRecordsEncoder) {
  auto store = load();
  ASSERT_TRUE(store->mutate([](State& s) {
    // Zero, small and large exponents, exact fractions and a negative. The duration takes the
    // opposite sign, so minus zero is written as well.
    const double numbers[] = {0, 0.1, 1e-7, 123456789.125, 1e15, 2.5e15, 1e300, -3.75, 604800};
    // Some of these are not valid UTF-8: one has bytes that never occur in it, and one ends in the
    // middle of a character. Both writers must treat them alike.
    const std::string texts[] = {"plain", "\x01\x1f\x7f controls", "\t\r\b\f\n", "\"quoted\" \\ back",
                                 "<b>&amp;</b>", "\u2028\u2029 separators", "emoji \U0001F3A7",
                                 std::string("bad \xff\xfe utf-8"), std::string("cut \xe2\x80", 6), ""};
    int i = 0;
    for (const double n : numbers) {
      for (const std::string& t : texts) {
        Entry e{.position = n, .duration = -n, .updated = -i};
        // mutate does not apply the podcast and entry rules, so the same odd text can fill every
        // text field here.
        e.podcast = {.title = t, .feed = t, .artwork = t, .author = t};
        // The LL suffix matters: as a plain int the product would overflow from i = 3 on. The
        // largest value, for i = 89, lies far beyond 32 bits.
        e.episode = {.id = t, .title = t, .url = t, .date = i * 1'000'000'007LL, .link = t,
                     .duration = i, .description = t, .chaptersUrl = t};
        if (i % 3 == 0) e.episode.chapters = {{.start = n, .title = t}, {.start = 1.5, .title = ""}};
        // The three flags follow different divisors, so they occur in varied combinations, not
        // always together.
        e.sharedDownload = i % 2 == 0;
        e.downloadDismissed = i % 3 == 0;
        e.dismissed = i % 5 == 0;
        // Nine numbers times ten texts give 90 entries. The running number makes the key unique
        // where the text repeats, and it is increased last because the fields above use it.
        s.entries[t + std::to_string(i++)] = e;
      }
    }
    return Status{};
  }));
  EXPECT_EQ(readFile(libraryFile()), encodeState(store->snapshot()));
}

// Temporaries left by a save that was killed go at the next start; other files stay.
TEST_F(StoreTest, StartRemovesTemporariesOfInterruptedSaves) {
  for (const char* name : {".library-0123abcd.tmp", ".library-ffff.tmp"}) {
    writeFile(tmp.path() / name, "{\"half\": ");
  }
  // Near misses that must stay: another prefix, a name without the leading dot and, below, a
  // folder whose name matches in full.
  writeFile(tmp.path() / ".instance-1234.tmp", "x");
  writeFile(tmp.path() / "library-notes.tmp", "x");
  fs::create_directory(tmp.path() / ".library-dir.tmp");
  ASSERT_TRUE(load());
  // The folder still shows in tempFiles, which goes by name; the two files are gone.
  EXPECT_TRUE(tempFiles().size() == 1 && tempFiles()[0].filename() == ".library-dir.tmp");
  EXPECT_TRUE(fs::exists(tmp.path() / ".instance-1234.tmp"));
  EXPECT_TRUE(fs::exists(tmp.path() / "library-notes.tmp"));
}

TEST_F(StoreTest, UpsertOps) {
  struct Case {
    const char* op;
    bool on;
    // Only the fields given here differ between rows. The rest is set the same for all rows in the
    // loop.
    Entry start;  // the stored entry before the op
    // play and select make the entry the last one; the other ops leave last alone.
    bool setsLast;
    // Playing a finished entry starts again from 0, while an unfinished one keeps its 50. select
    // clears dismissed but leaves a finished entry finished at its position. unheard resets both.
    // favorite changes its own flag and nothing else here, so a dismissed entry stays dismissed.
    Entry expect;  // the flags and position afterwards
  } cases[] = {
      {"play",
       false,
       {.position = 50, .completed = true, .dismissed = true},
       true,
       {.position = 0}},
      {"play", false, {.position = 50}, true, {.position = 50}},
      {"select",
       false,
       {.position = 50, .completed = true, .dismissed = true},
       true,
       {.position = 50, .completed = true}},
      {"prepare", false, {.position = 5, .dismissed = true}, false, {.position = 5}},
      {"unheard",
       false,
       {.position = 5, .completed = true, .dismissed = true},
       false,
       {.position = 0}},
      {"favorite",
       true,
       {.position = 5, .dismissed = true},
       false,
       {.position = 5, .favorite = true, .dismissed = true}},
      {"favorite", false, {.position = 5, .favorite = true}, false, {.position = 5}},
  };
  for (const auto& c : cases) {
    State s;
    // Not a real key, and the load leaves it as it is, so an op that does not set last can be told
    // apart.
    s.last = "previous";
    Entry start = c.start;
    // Set in each row to show that none of these ops lifts a download the user turned down.
    start.downloadDismissed = true;
    // Different from the 1800 the sample episode brings, so an op that took the feed's figure
    // would be seen.
    start.duration = 1234;
    const std::string k = addEntry(s, "e1", start);
    auto store = loadWith(s);
    // Moves time on, so the stamp checked below can only come from the op.
    clock.advance(1000);
    Episode renamed = sampleEpisode("e1");
    renamed.title = "Novo título";

    // Same address under a new title and podcast: the op must find the stored entry and refresh
    // what the feed says about it.
    auto got = store->upsert(samplePodcast("b"), renamed, c.op, c.on);
    ASSERT_TRUE(got) << c.op << ": " << got.error().message;
    EXPECT_EQ(*got, k);
    const State after = store->snapshot();
    const Entry& e = after.entries.at(k);
    const std::string label = std::string(c.op) + (c.on ? " on" : "");
    EXPECT_EQ(after.last, c.setsLast ? k : "previous") << label;
    EXPECT_EQ(e.position, c.expect.position) << label;
    EXPECT_EQ(e.completed, c.expect.completed) << label;
    EXPECT_EQ(e.dismissed, c.expect.dismissed) << label;
    EXPECT_EQ(e.favorite, c.expect.favorite) << label;
    EXPECT_TRUE(e.downloadDismissed) << label;
    EXPECT_EQ(e.duration, 1234) << label;
    EXPECT_EQ(e.episode.title, "Novo título") << label;
    EXPECT_EQ(e.podcast, samplePodcast("b")) << label;
    EXPECT_EQ(e.updated, clock.nowMillis()) << label;
    EXPECT_EQ(readFile(libraryFile()), encodeState(after)) << label;
  }
}

TEST_F(StoreTest, UpsertRefusals) {
  State s;
  addEntry(s, "e1", {.position = 5});
  auto store = loadWith(s);
  const std::string fileBefore = readFile(libraryFile());
  const State before = store->snapshot();

  // The podcast and episode are fine here, so the refusal can only be about the op.
  auto unknown = store->upsert(samplePodcast(), sampleEpisode(), "delete", false);
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().message, "ação inválida");
  Episode bad = sampleEpisode();
  bad.url = "http://media.example/e1.mp3";
  auto invalidEpisode = store->upsert(samplePodcast(), bad, "play", false);
  ASSERT_FALSE(invalidEpisode);
  EXPECT_EQ(invalidEpisode.error().message, "episódio inválido");
  Podcast noFeed = samplePodcast();
  noFeed.feed = "";
  // The error is read without a check, so this line depends on the call being refused.
  EXPECT_EQ(store->upsert(noFeed, sampleEpisode(), "play", false).error().message,
            "podcast inválido");

  // A single comparison after the three refusals is enough, because none may change anything.
  EXPECT_EQ(store->snapshot(), before);
  EXPECT_EQ(readFile(libraryFile()), fileBefore);
}

TEST_F(StoreTest, RemovingTheFavouriteOfAFinishedDownloadDeletesItsFile) {
  // Two favourites with downloads, one finished and one not. Both lose the favourite mark, and
  // only the finished one may lose its file.
  State s;
  const auto finished =
      addEntry(s, "e1", {.favorite = true, .completed = true, .downloaded = true});
  const auto listening = addEntry(s, "e2", {.favorite = true, .downloaded = true});
  writeFile(libraryFile(), encodeState(s));
  // Placed before the load; without the files the load would clear both downloaded flags and leave
  // nothing to test.
  fs::create_directories(tmp.path() / "audio");
  writeFile(tmp.path() / "audio" / (finished + ".media"), "x");
  writeFile(tmp.path() / "audio" / (listening + ".media"), "x");
  auto store = load();

  ASSERT_TRUE(store->upsert(samplePodcast(), sampleEpisode("e1"), "favorite", false));
  // A failed change right after goes back to the state with the clean-up in it.
  const State cleaned = store->snapshot();
  // The unknown op makes the store undo. If it kept an older copy to go back to, the downloaded
  // flag of the deleted file would return.
  EXPECT_FALSE(store->upsert(samplePodcast(), sampleEpisode("e1"), "nope", false));
  EXPECT_EQ(store->snapshot(), cleaned);
  ASSERT_TRUE(store->upsert(samplePodcast(), sampleEpisode("e2"), "favorite", false));
  EXPECT_FALSE(fs::exists(store->mediaPath(finished)));
  // An episode still being listened to keeps its download without being a favourite.
  EXPECT_TRUE(fs::exists(store->mediaPath(listening)));
  const State after = store->snapshot();
  EXPECT_FALSE(after.entries.at(finished).downloaded);
  EXPECT_TRUE(after.entries.at(listening).downloaded);
  EXPECT_EQ(readFile(libraryFile()), encodeState(after));
}

TEST_F(StoreTest, ProgressRecordsPositions) {
  State s;
  const auto k = addEntry(s, "e1", {.position = 1, .duration = 1800, .downloaded = true});
  const auto done = addEntry(s, "e2", {.position = 0, .completed = true});
  const auto gone = addEntry(s, "e3", {.position = 7, .dismissed = true});
  // There is no media file yet, so this load clears the downloaded flag of the first entry. The
  // store is needed here to learn the path.
  auto store = loadWith(s);
  putMedia(*store, k);
  store = load();  // picks up the media file
  // The entries carry older stamps, so the updated value checked below must come from progress.
  clock.advance(5000);

  ASSERT_TRUE(store->progress(k, 100.5, 0, false));
  Entry e = store->snapshot().entries.at(k);
  EXPECT_EQ(e.position, 100.5);
  EXPECT_EQ(e.duration, 1800);  // 0 is no news
  EXPECT_EQ(e.updated, clock.nowMillis());
  ASSERT_TRUE(store->progress(k, 200, 1795.25, false));
  // A duration above 0 replaces the known one, here 1800.
  EXPECT_EQ(store->snapshot().entries.at(k).duration, 1795.25);

  // Finished and dismissed entries ignore plain positions, without error.
  const State before = store->snapshot();
  // Not even updated may move, which is why the whole state is compared. The second call also
  // reports the end of a dismissed entry, and that is ignored too.
  ASSERT_TRUE(store->progress(done, 30, 60, false));
  ASSERT_TRUE(store->progress(gone, 30, 60, true));
  EXPECT_EQ(store->snapshot(), before);

  // Finishing clears the position and deletes the download of a non-favourite.
  ASSERT_TRUE(store->progress(k, 1790, 1795.25, true));
  e = store->snapshot().entries.at(k);
  EXPECT_TRUE(e.completed);
  EXPECT_EQ(e.position, 0);
  EXPECT_FALSE(e.downloaded);
  EXPECT_FALSE(fs::exists(store->mediaPath(k)));
  EXPECT_EQ(readFile(libraryFile()), encodeState(store->snapshot()));
}

TEST_F(StoreTest, ProgressRefusals) {
  State s;
  // One valid entry, so the rows that use its key fail only for their numbers.
  const auto k = addEntry(s, "e1");
  auto store = loadWith(s);
  const double inf = std::numeric_limits<double>::infinity();
  const double nan = std::numeric_limits<double>::quiet_NaN();
  struct Case {
    std::string key;
    double position, duration;
    // A malformed key gets the same message as a bad number, while a well-formed key without an
    // entry is reported as not found. Positions and durations must be finite and lie between 0 and
    // 604800.
    const char* message;
  } cases[] = {
      {"short", 1, 1, "posição inválida"},
      {k, -0.5, 1, "posição inválida"},
      {k, 604800.5, 1, "posição inválida"},
      {k, nan, 1, "posição inválida"},
      {k, 1, inf, "posição inválida"},
      {k, 1, -1, "posição inválida"},
      {key("https://media.example/unknown.mp3"), 1, 1, "episódio não encontrado"},
  };
  const State before = store->snapshot();
  for (const auto& c : cases) {
    auto status = store->progress(c.key, c.position, c.duration, false);
    ASSERT_FALSE(status) << c.key << " " << c.position << " " << c.duration;
    EXPECT_EQ(status.error().message, c.message);
  }
  EXPECT_EQ(store->snapshot(), before);
  // Both limits are inclusive, so the largest values are still recorded.
  EXPECT_TRUE(store->progress(k, 604800, 604800, false));
}

TEST_F(StoreTest, DownloadsMarkRemoveAndDismiss) {
  State s;
  const auto k = addEntry(s, "e1", {.position = 40});
  // Turned down by the user before the download ended: marking it as downloaded afterwards must be
  // refused.
  const auto cancelled = addEntry(s, "e2", {.downloadDismissed = true});
  s.last = k;
  auto store = loadWith(s);
  const auto unknown = key("https://media.example/unknown.mp3");

  EXPECT_EQ(store->setDownloaded(unknown).error().message, "episódio não encontrado");
  // The entry exists, so this message differs from the one for an unknown key.
  EXPECT_EQ(store->setDownloaded(cancelled).error().message, "download removido");
  EXPECT_FALSE(store->snapshot().entries.at(cancelled).downloaded);
  putMedia(*store, k);
  ASSERT_TRUE(store->setDownloaded(k));
  EXPECT_TRUE(store->snapshot().entries.at(k).downloaded);
  EXPECT_EQ(readFile(libraryFile()), encodeState(store->snapshot()));

  // Here a malformed key and an unknown one give different errors, unlike the malformed key in
  // progress.
  EXPECT_EQ(store->removeDownload("nope").error().message, "episódio inválido");
  EXPECT_EQ(store->removeDownload(unknown).error().message, "episódio não encontrado");
  ASSERT_TRUE(store->removeDownload(k));
  EXPECT_FALSE(fs::exists(store->mediaPath(k)));
  EXPECT_FALSE(store->snapshot().entries.at(k).downloaded);
  EXPECT_TRUE(store->removeDownload(k));  // already gone is fine

  // A deletion that fails for another reason is reported and changes nothing.
  ASSERT_TRUE(store->setDownloaded(k));
  // A folder with something in it cannot be removed by a plain file deletion, so the call fails
  // for a reason other than a missing file.
  fs::create_directories(store->mediaPath(k) / "inside");
  auto stuck = store->removeDownload(k);
  ASSERT_FALSE(stuck);
  EXPECT_NE(stuck.error().message.find(k + ".media"), std::string::npos) << stuck.error().message;
  // The flag stays because something is still at that path; clearing it would make the library
  // disagree with the disk.
  EXPECT_TRUE(store->snapshot().entries.at(k).downloaded);
  // Clears the obstacle, so the dismissal below meets an ordinary media file.
  fs::remove_all(store->mediaPath(k));

  putMedia(*store, k);
  EXPECT_EQ(store->dismissEpisode(unknown).error().message, "episódio não encontrado");
  // Does several things in one change: hides the entry, turns its download down, resets the
  // position, deletes the file and clears last, because last pointed at this entry.
  ASSERT_TRUE(store->dismissEpisode(k));
  const State after = store->snapshot();
  const Entry& e = after.entries.at(k);
  EXPECT_TRUE(e.dismissed);
  EXPECT_TRUE(e.downloadDismissed);
  EXPECT_EQ(e.position, 0);
  EXPECT_FALSE(e.downloaded);
  EXPECT_EQ(after.last, "");
  EXPECT_FALSE(fs::exists(store->mediaPath(k)));
  EXPECT_EQ(readFile(libraryFile()), encodeState(after));
}

TEST_F(StoreTest, DismissingAnotherEntryKeepsLast) {
  State s;
  const auto k = addEntry(s, "e1");
  const auto other = addEntry(s, "e2");
  // Points at the entry that is not dismissed, so clearing last without comparing keys would fail
  // the test.
  s.last = k;
  auto store = loadWith(s);
  ASSERT_TRUE(store->dismissEpisode(other));
  EXPECT_EQ(store->snapshot().last, k);
}

TEST_F(StoreTest, SortedSubscriptionsByLowerCasedTitle) {
  // The same table the pages' test reads: every script the pages speak, capitals that sort
  // apart from their small letters unless lower-cased in full.
  std::ifstream in(std::filesystem::path(std::getenv("KELVANE_TEST_DATA")) / "library" / "title_order.json");
  const auto expected = nlohmann::json::parse(in)["sorted"].get<std::vector<std::string>>();
  State s;
  // Goes through the titles backwards and names the feeds by a running number, so the order in
  // which the subscriptions are kept is not the expected one and the result depends on the
  // sorting.
  for (auto it = expected.rbegin(); it != expected.rend(); ++it) {
    // The size before the insertion serves as the number, which gives each feed its own address:
    // p0, p1 and so on.
    Podcast p = samplePodcast("p" + std::to_string(s.subscriptions.size()));
    p.title = *it;
    s.subscriptions[p.feed] = p;
  }
  auto store = loadWith(s);
  std::vector<std::string> titles;
  for (const Podcast& p : store->sortedSubscriptions()) titles.push_back(p.title);
  EXPECT_EQ(titles, expected);
}

TEST_F(StoreTest, SnapshotSharesNothingWithTheStore) {
  auto store = load();
  ASSERT_TRUE(store->mutate([](State& s) {
    s.localExtras["x"] = nlohmann::json{{"list", {1}}};
    return Status{};
  }));
  State copy = store->snapshot();
  // Changes the copy in two places, the text of an extra value and a list in the settings; neither
  // may show in the store.
  copy.localExtras["x"].text = R"({"list":[1,2]})";
  copy.settings.interests.clear();
  EXPECT_EQ(store->snapshot().localExtras.at("x").text, R"({"list":[1]})");
  // The default number of interests, which the cleared copy would otherwise have brought to 0.
  EXPECT_EQ(store->snapshot().settings.interests.size(), 3u);
}

// The text of a saved change comes with library.json as that save wrote it, still readable
// after a later save replaced the file; a text no save wrote has none.
TEST_F(StoreTest, ASavedTextComesWithTheFileItWasWrittenTo) {
  auto store = load();
  EXPECT_FALSE(store->text()->file);  // made at load
  const auto whole = [](const platform::ReadFile& file) {
    std::string out(file.size(), '\0');
    // A failed read counts as 0 bytes, so an error and a short read both show as a wrong length.
    EXPECT_EQ(file.readAt(0, out.data(), out.size()).value_or(0), out.size());
    return out;
  };
  ASSERT_TRUE(store->mutate([](State& s) {
    s.settings.speed = 1.5;
    return Status{};
  }));
  // Held across the next save on purpose. A save puts a new file in place of the old one, and a
  // file that is still open stays readable after its name has gone to another.
  const auto first = store->text();
  ASSERT_TRUE(first->file);
  const std::string written = readFile(libraryFile());
  EXPECT_EQ(whole(*first->file), written);
  ASSERT_TRUE(store->mutate([](State& s) {
    s.settings.speed = 2;
    return Status{};
  }));
  EXPECT_NE(readFile(libraryFile()), written);
  // The same open file again after the replacement: contents and length are those of the first
  // save.
  EXPECT_EQ(whole(*first->file), written);
  // The newer text comes with the newer file, so text and file always belong to the same save.
  EXPECT_EQ(whole(*store->text()->file), readFile(libraryFile()));
}

// A library.json in the store's own form keeps its entries' texts from the load on (each
// save copies them from the file the last one wrote); one in another form is rewritten in
// the store's form at the first change. Either way every save writes the whole state's
// encoding, also after another program wrote into the kept file in place.
TEST_F(StoreTest, EntryTextsStayInTheSavedFileUntilSomeoneWritesIntoIt) {
  State s;
  std::vector<std::string> keys;
  for (int i = 0; i < 30; ++i) keys.push_back(addEntry(s, "e" + std::to_string(i), {.position = i * 1.5}));
  // The store's own form, byte for byte. The other two cases are made from it and hold the same
  // state.
  const std::string own = encodeState(s);
  const struct {
    const char* label;
    std::string file;
    // Whether the load could take the texts from the file as it stands, seen from outside by
    // text() having a file before any save.
    bool kept;
  } cases[] = {
      {"own form", own, true},
      {"another form", nlohmann::json::parse(own).dump(1), false},
      {"same size, keys in another order",
       [&] {
         // Two neighbouring lines of the last entry change places, so the size is unchanged and
         // the state is the same. A load that compared only sizes would wrongly take this for its
         // own form.
         const std::string from = "\"favorite\": false,\n      \"completed\": false";
         std::string swapped = own;
         swapped.replace(swapped.rfind(from), from.size(), "\"completed\": false,\n      \"favorite\": false");
         return swapped;
       }(),
       false},
  };
  for (const auto& c : cases) {
    writeFile(libraryFile(), c.file);
    auto store = load();
    // Checked before the first change, because after a save there is a file in each case.
    EXPECT_EQ(store->text()->file != nullptr, c.kept) << c.label;
    ASSERT_TRUE(store->progress(keys[3], 10, 0, false));
    EXPECT_EQ(readFile(libraryFile()), encodeState(store->snapshot())) << c.label;
    EXPECT_TRUE(store->text()->file) << c.label;
    // An entry gone from between two kept ones.
    ASSERT_TRUE(store->mutate([&](State& state) {
      // What stays is copied from two stretches around the removed entry, so a wrong offset would
      // show in the comparison below.
      state.entries.erase(keys[10]);
      return Status{};
    }));
    EXPECT_EQ(readFile(libraryFile()), encodeState(store->snapshot())) << c.label;
  }
  writeFile(libraryFile(), own);

  auto store = load();
  ASSERT_TRUE(store->text()->file);
  // Past the granularity of file times, on systems where it is coarse.
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  std::string edited = readFile(libraryFile());
  // Eight characters for eight, so the size gives no hint of the edit; only the file's time can.
  // Copying from the file would now bring the damaged key into the next save.
  edited.replace(edited.find(keys[20]), 8, "editado!");
  {
    // Opened without cutting or replacing it, so the bytes change in the very file the store has
    // been keeping.
    std::fstream inPlace(libraryFile(), std::ios::in | std::ios::out | std::ios::binary);
    inPlace.write(edited.data(), static_cast<std::streamsize>(edited.size()));
  }
  ASSERT_TRUE(store->progress(keys[3], 20, 0, false));
  EXPECT_EQ(readFile(libraryFile()), encodeState(store->snapshot()));
  // The save above wrote a new file; this one checks that working from that file is right again.
  ASSERT_TRUE(store->progress(keys[4], 20, 0, false));
  EXPECT_EQ(readFile(libraryFile()), encodeState(store->snapshot()));
}

TEST_F(StoreTest, AViewIsSharedUntilTheLibraryChanges) {
  State library;
  const std::string kept = addEntry(library, "a");
  const std::string removed = addEntry(library, "b");
  auto store = loadWith(library);
  auto first = store->view();
  // Compares the pointers: without a change in between, both calls give the same object, not an
  // equal copy.
  EXPECT_EQ(store->view(), first);
  ASSERT_TRUE(store->mutate([](State& s) {
    s.settings.speed = 1.5;
    return Status{};
  }));
  auto later = store->view();
  EXPECT_NE(later, first);
  EXPECT_EQ(later->settings.speed, 1.5);
  EXPECT_NE(first->settings.speed, 1.5);  // a view keeps the library as it was
  // Keeps only the address, which does not hold the view, for the comparison after both views are
  // dropped.
  const State* keptView = later.get();
  first.reset();
  later.reset();

  // With no view held, the next one follows the changes made since: entries written, added
  // and removed, and the rest of the state; a failed change is not in it, and a view held
  // across a change makes the next one start over.
  const std::string added = key(sampleEpisode("c").url);
  ASSERT_TRUE(store->mutate([&](State& s) {
    // One action with an entry changed, one removed, one added and a setting changed, so the view
    // has to follow each kind at once.
    s.entries.at(kept).position = 77;
    s.entries.erase(removed);
    Entry copy = s.entries.at(kept);
    s.entries.insert_or_assign(added, std::move(copy));
    s.settings.speed = 1.75;
    return Status{};
  }));
  EXPECT_EQ(store->view().get(), keptView);  // followed in place, not copied again
  EXPECT_EQ(*store->view(), store->snapshot());
  EXPECT_FALSE(store->mutate([](State& s) {
    // The change is made and then refused, so the view must show the speed from before it.
    s.settings.speed = 3;
    return invalid("recusada");
  }));
  EXPECT_EQ(*store->view(), store->snapshot());
  {
    const auto held = store->view();
    ASSERT_TRUE(store->mutate([&](State& s) {
      s.entries.at(added).completed = true;
      return Status{};
    }));
    // The store may not write into a view that someone still holds, so this one keeps the old
    // flag.
    EXPECT_FALSE(held->entries.at(added).completed);
  }
  ASSERT_TRUE(store->mutate([&](State& s) {
    // The view was released just before, but it missed the change made while it was held.
    // Comparing with the snapshot below shows that both that change and this one are in the next
    // view.
    s.entries.at(kept).favorite = true;
    return Status{};
  }));
  const auto now = store->view();
  EXPECT_EQ(*now, store->snapshot());
  EXPECT_TRUE(now->entries.at(kept).favorite);
  EXPECT_FALSE(now->entries.contains(removed));
}

// Concurrent changes from several threads all land, and the file holds the final state.
TEST_F(StoreTest, ConcurrentChangesAreSerialised) {
  auto store = load();
  // Few threads with many turns each: 100 additions to the shared counter, and 25 positions for
  // each entry.
  constexpr int kThreads = 4, kEach = 25;
  std::vector<std::string> keys;
  for (int t = 0; t < kThreads; ++t) {
    // The entries are added before the threads start, so the list of keys is only read while they
    // run.
    auto k =
        store->upsert(samplePodcast(), sampleEpisode("e" + std::to_string(t)), "prepare", false);
    ASSERT_TRUE(k);
    keys.push_back(*k);
  }
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    // t is captured by value because the loop goes on changing it while the threads run.
    threads.emplace_back([&, t] {
      for (int i = 1; i <= kEach; ++i) {
        // Each thread writes only its own entry, so within an entry the positions arrive in order
        // and the last one must be 25.
        EXPECT_TRUE(store->progress(keys[t], i, 0, false));
        EXPECT_TRUE(store->mutate([&](State& s) {
          // Reads and writes one number that the threads share. If two actions could overlap, one
          // addition would be lost and the total would fall short of 100.
          ++s.seen["count"];
          return Status{};
        }));
        (void)store->snapshot();
      }
    });
  }
  // All threads have ended before the state is read, so the checks below see the final one.
  for (auto& thread : threads) thread.join();
  const State end = store->snapshot();
  EXPECT_EQ(end.seen.at("count"), kThreads * kEach);
  for (const auto& k : keys) EXPECT_EQ(end.entries.at(k).position, kEach);
  EXPECT_EQ(readFile(libraryFile()), encodeState(end));
}

}  // namespace
}  // namespace kelvane
