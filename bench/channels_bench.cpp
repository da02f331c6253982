// The exchange channels at 10,000 entries and 500 subscriptions, beside baselines measured in
// the same run: `prepareCatalog` beside a library snapshot, and a whole exchange cycle (all
// four channels, the backend double over loopback TLS) beside one store change.
// Run: build/default/bench/channels_bench   (medians of 9 runs, milliseconds).
#include <stdlib.h>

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

int run() {
  const fs::path dir = fs::temp_directory_path() / ("kelvane-channels-bench-" + std::to_string(::getpid()));
  fs::create_directories(dir);
  setenv("XDG_DATA_HOME", (dir / "user-data").c_str(), 1);
  SystemClock clock;
  const auto ca = testing::makeTestCA({testing::backendHost()});
  testing::FakeAccount fake(ca);
  testing::PhoneSimulator phone(fake.backend(), "ana");
  auto store = std::move(*loadStore(dir / "data", clock));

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
  check(store->mutate([&](State& s) {
    s = std::move(library);
    return Status{};
  }).has_value(), "library");

  PairOptions options;
  options.backend = fake.options(ca);
  auto pair = newPairManager(*store, options);
  Context ctx;
  auto started = pair->start(ctx, false);
  check(started && phone.approvePairing((*started)["code"].get<std::string>()), "pairing");
  check(pair->status(ctx, false).has_value(), "pairing status");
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
  const double journalWrite = median([&] {
    std::lock_guard lock(sync.mu);
    check(sync.persist().has_value(), "journal write");
  });
  const double call = median([&] {
    check(pairRPC(ctx, "desktop", pair->credentials().token, nlohmann::json{{"action", "status"}}, options.backend)
              .has_value(),
          "backend call");
  });
  State copy = snapshot;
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
  store.reset();
  fs::remove_all(dir);
  return 0;
}

}  // namespace
}  // namespace kelvane

int main() { return kelvane::run(); }
