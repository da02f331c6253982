// The catalogue channel's rules: which catalogue events are acceptable, the value the library
// holds for an event's item, and the exclusions from suggestions applied to the library.
// `CatalogEvent` and its JSON form live with the library records (app/library/model.h), since
// the library keeps excluded episodes as events. Pure functions over values the caller owns;
// the caller runs `applyExclusion` inside one store change.
#pragma once

#include <string>

#include "app/library/model.h"

namespace kelvane {

// An event is acceptable when `id` is an https address of at most 4096 bytes, the podcast
// passes the podcast rule, and by kind:
// - "subscription", "excludePodcast": `id` is the podcast's feed, value "1" or "0";
// - "favorite", "excludeEpisode": an episode whose URL is `id`, podcast and episode pass the
//   entry rule, value "1" or "0";
// - "order": `id` is the podcast's feed, value "oldest", "newest" or "default".
// Any other kind is not.
[[nodiscard]] bool validCatalog(const CatalogEvent& event);

// The value the library holds now for the event's item: "1" or "0" for the map kinds and
// favourites, the stored order or "default" for "order", "0" for any other kind.
[[nodiscard]] std::string catalogValue(const State& state, const CatalogEvent& event);

// "excludePodcast" with value "1" stores the podcast under `id`, "excludeEpisode" with "1"
// stores the whole event under `id`; any other value lifts the exclusion. Other kinds change
// nothing. The event is expected to be valid.
void applyExclusion(State& state, const CatalogEvent& event);

}  // namespace kelvane
