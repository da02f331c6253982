#include "app/catalog/refresh.h"

#include <algorithm>

#include "app/catalog/catalog.h"
#include "app/catalog/extras_v1.h"
#include "app/catalog/fetcher.h"
#include "app/library/model.h"

namespace kelvane {

void to_json(nlohmann::ordered_json& j, const RefreshCounts& v) {
  j = nlohmann::ordered_json{{"updated", v.updated}, {"total", v.total}, {"downloads", v.downloads}};
}

RefreshCounts refreshSubscriptions(Store& store, const Fetcher& fetch, const Context& ctx,
                                   const DownloadStarter& startDownload) {
  const std::vector<Podcast> subscriptions = store.sortedSubscriptions();
  RefreshCounts counts;
  counts.total = static_cast<int>(subscriptions.size());
  for (const Podcast& stored : subscriptions) {
    if (ctx.done()) break;  // the page went away
    auto read = fetch.feed(ctx, stored.feed);
    if (!read) continue;

    const State state = store.snapshot();
    // The reference point never passes the time of this refresh: an episode dated in the
    // future would otherwise hide every episode published before that date. A reference
    // stored in the future by an earlier version is brought back the same way.
    const std::int64_t now = store.clock().nowMillis();
    const auto seenIt = state.seen.find(stored.feed);
    const std::int64_t previous =
        seenIt == state.seen.end() ? 0 : std::min(seenIt->second, now);
    std::int64_t newest = previous;
    for (const Episode& e : read->episodes) newest = std::max(newest, std::min(e.date, now));

    Podcast fresh = read->podcast;
    if (fresh.artwork.empty()) fresh.artwork = stored.artwork;
    if (fresh.author.empty()) fresh.author = stored.author;

    // The first refresh only sets the reference point; afterwards only episodes dated after
    // it are candidates.
    if (previous > 0 && autoFor(state, stored.feed)) {
      int started = 0;
      for (const Episode& episode : read->episodes) {
        if (started >= kAutoDownloadsPerFeed) break;
        // A future date becomes a candidate once it has passed, at the first refresh after.
        if (episode.date <= previous || episode.date > now) continue;
        if (const auto it = state.entries.find(key(episode.url));
            it != state.entries.end() && (it->second.completed || it->second.downloadDismissed)) {
          continue;
        }
        const auto entryKey = store.upsert(fresh, episode, "prepare", false);
        if (!entryKey) continue;
        if (!startDownload(*entryKey)) continue;
        ++started;
        ++counts.downloads;
      }
    }

    // The user may have unsubscribed meanwhile: then nothing comes back.
    (void)store.mutate([&](State& s) -> Status {
      const auto it = s.subscriptions.find(stored.feed);
      if (it == s.subscriptions.end()) return {};
      it->second = fresh;
      s.seen[stored.feed] = newest;
      return {};
    });
    ++counts.updated;
  }
  return counts;
}

}  // namespace kelvane
