// OPML: the subscriptions as the exchange file of podcast players. writeOPML and readOPML
// are pure functions, safe for concurrent use; importOPML is one store change.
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

// Adds the podcasts not yet subscribed, in one change; returns how many were added.
// A store error is returned and nothing is added.
[[nodiscard]] Result<int> importOPML(Store& store, const std::vector<Podcast>& podcasts);

}  // namespace kelvane
