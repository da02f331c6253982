#include "app/sync/catalog_sync.h"

#include "app/base/url.h"

namespace kelvane {
namespace {

bool onOff(const std::string& value) { return value == "1" || value == "0"; }

}  // namespace

bool validCatalog(const CatalogEvent& event) {
  if (!isHTTPS(event.id) || event.id.size() > 4096) return false;
  if (!validatePodcast(event.podcast)) return false;
  const std::string& kind = event.kind;
  if (kind == "order") {
    return event.id == event.podcast.feed &&
           (event.value == "oldest" || event.value == "newest" || event.value == "default");
  }
  if (kind == "favorite" || kind == "excludeEpisode") {
    return event.episode && event.episode->url == event.id &&
           validateEntry(event.podcast, *event.episode) && onOff(event.value);
  }
  if (kind == "subscription" || kind == "excludePodcast") {
    return event.id == event.podcast.feed && onOff(event.value);
  }
  return false;
}

std::string catalogValue(const State& state, const CatalogEvent& event) {
  const std::string& kind = event.kind;
  auto present = [&](const auto& map) { return map.contains(event.id) ? "1" : "0"; };
  if (kind == "excludePodcast") return present(state.excludedPodcasts);
  if (kind == "excludeEpisode") return present(state.excludedEpisodes);
  if (kind == "subscription") return present(state.subscriptions);
  if (kind == "favorite") {
    const auto it = state.entries.find(key(event.id));
    return it != state.entries.end() && it->second.favorite ? "1" : "0";
  }
  if (kind == "order") {
    const auto it = state.orders.find(event.id);
    if (it != state.orders.end() && (it->second == "oldest" || it->second == "newest")) {
      return it->second;
    }
    return "default";
  }
  return "0";
}

void applyExclusion(State& state, const CatalogEvent& event) {
  if (event.kind == "excludePodcast") {
    if (event.value == "1") {
      state.excludedPodcasts[event.id] = event.podcast;
    } else {
      state.excludedPodcasts.erase(event.id);
    }
  } else if (event.kind == "excludeEpisode") {
    if (event.value == "1") {
      state.excludedEpisodes[event.id] = event;
    } else {
      state.excludedEpisodes.erase(event.id);
    }
  }
}

}  // namespace kelvane
