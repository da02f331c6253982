// OPML: the subscriptions as the exchange file of podcast players. Pure functions, safe for
// concurrent use; the import runs mergeSubscriptions inside one store change.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "app/base/error.h"
#include "app/library/model.h"

namespace kelvane {

inline constexpr std::size_t kOPMLBodyLimit = 4'194'304;
inline constexpr int kOPMLMaxLevel = 24;               // outline levels below body: 0..24
inline constexpr std::size_t kOPMLMaxPodcasts = 5000;  // checked as each level is entered

// The export document: declaration, then opml 2.0 with one outline per podcast, two
// spaces per level, no newline after the closing tag.
[[nodiscard]] std::string writeOPML(const std::vector<Podcast>& podcasts);

// The podcasts of an OPML document in depth-first document order, each feed once, each
// passing the podcast rule. Any parse failure or a root other than opml: "OPML inválido".
[[nodiscard]] Result<std::vector<Podcast>> readOPML(std::string_view text);

// Adds to `state` the podcasts whose feed is not yet subscribed, in list order; returns how
// many were added.
int mergeSubscriptions(State& state, const std::vector<Podcast>& podcasts);

}  // namespace kelvane
