// The exchange channels at 10,000 entries and 500 subscriptions, beside baselines measured in
// the same run: `prepareCatalog` beside a library snapshot, and a whole exchange cycle (all
// four channels, the backend double over loopback TLS) beside one store change. Then one
// cycle's local work with 8 listening events each way (the backend's contract answering in
// the process, no network), at 1,000 and 10,000 entries beside one store change, and the
// process's peak memory.
// Run: build/default/bench/channels_bench   (medians of 9 runs, milliseconds).
#include <stdlib.h>
#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <vector>

#include "app/account/pair.h"
#include "app/sync/catalog_sync.h"
#include "app/sync/download_sync.h"
#include "app/sync/listening.h"
#include "bench/bench_library.h"
#include "platform/platform.h"
#include "testing/fake_account.h"
#include "testing/fake_services.h"
#include "testing/phone_simulator.h"

namespace kelvane {
namespace {

namespace fs = std::filesystem;
using testing::Channel;

constexpr int kEntries = 10'000;
constexpr int kPodcasts = 500;
constexpr int kRuns = 9;

double median(const std::function<void()>& run) {
  std::vector<double> times;
  for (int i = 0; i < kRuns; ++i) {
    const auto start = std::chrono::steady_clock::now();
    run();
    times.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count());
  }
  std::ranges::sort(times);
  return times[times.size() / 2];
}

void check(bool ok, const char* what) {
  if (!ok) {
    std::fprintf(stderr, "channels_bench: %s failed\n", what);
    std::exit(1);
  }
}

double peakMiB() {
  rusage usage{};
  ::getrusage(RUSAGE_SELF, &usage);
  return static_cast<double>(usage.ru_maxrss) / 1024.0;
}

// A library in a data folder of its own, paired with the phone simulator's account on the
// backend double; the folder goes with it.
struct PairedLibrary {
  PairedLibrary(const std::string& name, State library, bool temporary)
      : dir(fs::temp_directory_path() / (name + "-" + std::to_string(::getpid()))),
        ca(testing::makeTestCA({testing::backendHost()})), fake(ca), phone(fake.backend(), "ana") {
    fs::create_directories(dir);
    setenv("XDG_DATA_HOME", (dir / "user-data").c_str(), 1);
    store = std::move(*loadStore(dir / "data", clock));
    check(store->mutate([&](State& s) {
      s = std::move(library);
      return Status{};
    }).has_value(), "library");
    options.backend = fake.options(ca);
    pair = newPairManager(*store, options);
    auto started = pair->start(ctx, temporary);
    check(started && phone.approvePairing((*started)["code"].get<std::string>()), "pairing");
    check(pair->status(ctx, false).has_value(), "pairing status");
  }
  ~PairedLibrary() {
    pair.reset();
    store.reset();
    fs::remove_all(dir);
  }

  fs::path dir;
  SystemClock clock;
  testing::TestCA ca;
  testing::FakeAccount fake;
  testing::PhoneSimulator phone;
  std::unique_ptr<Store> store;
  PairOptions options;
  std::unique_ptr<PairManager> pair;
  Context ctx;
};

// One listening cycle's own work: 8 changes recorded here go out, 8 rows the phone wrote come
// in and are applied; the backend's contract answers in the process and the time it takes to
// make its reply is left out, so the backend answers at once and no network counts (reading
// the reply is the cycle's, and counts).
void listeningCycles(int entries) {
  PairedLibrary lib("kelvane-listening-bench", bench::makeState(entries), true);
  Store* store = lib.store.get();
  testing::PhoneSimulator& phone = lib.phone;
  Context& ctx = lib.ctx;
  double backendMillis = 0;  // of the cycle being timed
  const BackendCall inProcess = [&](const Context&, std::string_view path, std::string_view token,
                                    const nlohmann::json& body) {
    const auto start = std::chrono::steady_clock::now();
    const std::string reply = lib.fake.backend().pairing(path, token, body).body.dump();
    backendMillis += std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
    return decodePairResponse(reply);
  };
  ProgressManager sync(*store, *lib.pair, inProcess);
  check(sync.exchange(ctx, "").has_value(), "first cycle");

  std::vector<std::string> keys;
  for (const auto& [k, entry] : store->snapshot().entries) {
    if (!entry.completed && keys.size() < 16) keys.push_back(k);
  }
  std::vector<double> cycles, changes;
  double position = 10;
  for (int run = 0; run < kRuns; ++run) {
    position += 5;
    {
      std::lock_guard lock(sync.mu);
      for (int e = 0; e < 8; ++e) {
        check(store->progress(keys[e], position, 3600, false).has_value(), "progress");
        check(sync.recordLocked(keys[e], false).has_value(), "record");
      }
    }
    for (int e = 8; e < 16; ++e) {
      const Entry entry = *store->entry(keys[e]);
      nlohmann::ordered_json event = {{"podcast", entry.podcast}, {"episode", entry.episode},
                                      {"position", position}, {"duration", 3600.0}, {"completed", false}};
      check(phone.publish(Channel::progress, phone.listenKey(entry.episode.url), event.dump()).has_value(), "publish");
    }
    backendMillis = 0;
    auto start = std::chrono::steady_clock::now();
    auto status = sync.exchange(ctx, "");
    cycles.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count() -
                     backendMillis);
    check(status && (*status)["changed"] == true && (*status)["pending"] == 0, "cycle");
    start = std::chrono::steady_clock::now();
    check(store->mutate([&](State& s) {
      s.entries.at(keys[0]).position = position + 1;
      return Status{};
    }).has_value(), "change");
    changes.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count());
  }
  std::ranges::sort(cycles);
  std::ranges::sort(changes);
  const double cycle = cycles[cycles.size() / 2], change = changes[changes.size() / 2];
  std::printf("%-34s %10.2f %10.2f %8.2f %8s   (%d entries; min-max %.1f-%.1f / %.1f-%.1f)\n",
              "listening cycle, 8+8 / store change", cycle, change, cycle / change, "2", entries, cycles.front(),
              cycles.back(), changes.front(), changes.back());
  std::printf("peak resident memory of the process: %.0f MiB\n", peakMiB());
}

int run() {
  // The library: a favourite in 13, a download in 10 (unfinished), an order for one podcast
  // in 10, and 20 excluded podcasts.
  State library = bench::makeState(kEntries, kPodcasts);
  int i = 0;
  for (auto& [k, entry] : library.entries) {
    if (i % 10 == 1) {
      entry.downloaded = true;
      entry.completed = false;
    }
    ++i;
  }
  i = 0;
  for (const auto& [feed, podcast] : library.subscriptions) {
    if (i % 10 == 0) library.orders[feed] = "newest";
    if (i < 20) library.excludedPodcasts["https://other.exemplo.pt/" + std::to_string(i) + "/rss"] =
        Podcast{.title = "Outro", .feed = "https://other.exemplo.pt/" + std::to_string(i) + "/rss"};
    ++i;
  }
  PairedLibrary lib("kelvane-channels-bench", std::move(library), false);
  Store* store = lib.store.get();
  testing::PhoneSimulator& phone = lib.phone;
  Context& ctx = lib.ctx;
  PairManager* pair = lib.pair.get();
  const PairOptions& options = lib.options;
  const std::int64_t identity = phone.identity();
  const std::string& libraryKey = phone.libraryKey();

  // The steady state: every item already known to the backend, as after the first cycles.
  check(store->mutate([&](State& s) {
    s.downloadIdentity = identity;
    s.preferenceSync.identity = identity;
    return Status{};
  }).has_value(), "binding");
  ListenJournal journal;
  std::int64_t revision = 0;
  const State snapshot = store->snapshot();
  for (auto& [k, event] : catalogLocal(libraryKey, snapshot)) {
    journal.catalogKnown[k] = CatalogKnown{.revision = ++revision, .event = event};
  }
  for (const auto& [k, entry] : snapshot.entries) {
    if (entry.downloaded) journal.downloadKnown.insert(downloadKey(libraryKey, entry.episode.url));
  }
  check(platform::writeFileAtomic(store->dir() / ("listening-" + std::to_string(identity) + ".json"),
                                  encodeJournal(journal), "listening").has_value(),
        "journal");
  ProgressManager sync(*store, *pair);
  const auto cycle = [&] {
    auto status = sync.exchange(ctx, "");
    check(status && (*status)["status"] == "paired", "cycle");
  };
  cycle();

  const double snap = median([&] { (void)store->snapshot(); });
  double sent = 0;
  const double prepare = median([&] {
    sent = static_cast<double>(prepareCatalog(journal.catalogKnown, identity, libraryKey, snapshot).changes.size());
  });
  check(sent == 0, "steady state");
  const std::string first = snapshot.entries.begin()->first;
  double position = 0;
  const double change = median([&] {
    position += 1;
    check(store->mutate([&](State& s) {
      s.entries.at(first).position = position;
      return Status{};
    }).has_value(), "change");
  });
  const double steady = median(cycle);
  // A cycle that brings one catalogue row from the phone, applied in one store change.
  int n = 0;
  const double received = median([&] {
    ++n;
    const CatalogEvent e{.kind = "excludePodcast", .id = "https://new.exemplo.pt/" + std::to_string(n) + "/rss", .value = "1",
                         .podcast = Podcast{.title = "Novo", .feed = "https://new.exemplo.pt/" + std::to_string(n) + "/rss"}};
    nlohmann::ordered_json j = e;
    check(phone.publish(Channel::catalog, phone.catalogKey(e.kind, e.id), j.dump()).has_value(), "publish");
    cycle();
  });

  // Where a quiet cycle's time goes.
  // A quiet cycle leaves the journal as it was and does not write it; this is what a cycle that
  // changes it pays.
  const double journalWrite = median([&] {
    std::lock_guard lock(sync.mu);
    check(platform::writeFileAtomic(sync.path(), encodeJournal(sync.journalLocked()), "listening").has_value(),
          "journal write");
  });
  const double call = median([&] {
    check(pairRPC(ctx, "desktop", pair->credentials().token, nlohmann::json{{"action", "status"}}, options.backend)
              .has_value(),
          "backend call");
  });
  auto copy = std::make_shared<const State>(snapshot);
  std::int64_t cursor = 0;
  std::set<std::string> known = journal.downloadKnown;
  const double downloads = median([&] {
    check(prepareDownloads(*store, copy, DownloadJournal{.cursor = cursor, .known = known}, identity, libraryKey)
              .has_value(),
          "prepareDownloads");
  });

  std::printf("%d entries, %d subscriptions, %zu catalogue items, %zu shared downloads known\n", kEntries, kPodcasts,
              journal.catalogKnown.size(), journal.downloadKnown.size());
  std::printf("%-34s %10s %10s %8s %8s\n", "", "ms", "baseline", "ratio", "target");
  std::printf("%-34s %10.2f %10.2f %8.2f %8s\n", "prepareCatalog / snapshot", prepare, snap, prepare / snap, "1.5");
  std::printf("%-34s %10.2f %10.2f %8.2f %8s\n", "cycle, nothing new / store change", steady, change,
              steady / change, "2");
  std::printf("%-34s %10.2f %10.2f %8.2f %8s\n", "cycle, one row in / store change", received, change,
              received / change, "2");
  std::printf("parts of a cycle: journal write %.2f, a bare backend call %.2f, prepareDownloads %.2f\n",
              journalWrite, call, downloads);
  for (const int entries : {1'000, 10'000}) listeningCycles(entries);
  return 0;
}

}  // namespace
}  // namespace kelvane

int main() { return kelvane::run(); }
