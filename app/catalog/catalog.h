// The RSS reader: a feed document becomes one podcast with its episodes (`FeedResult`).
// parseFeed is a pure function, safe for concurrent use; the result belongs to the caller.
// Fetcher::feed (declared with the fetcher) reads a feed over the network and parses it.
#pragma once

#include <cstddef>
#include <nlohmann/json.hpp>
#include <string_view>
#include <vector>

#include "app/base/error.h"
#include "app/library/model.h"

namespace kelvane {

inline constexpr std::size_t kFeedLimit = std::size_t{16} * 1024 * 1024;  // bytes read for one feed
inline constexpr std::size_t kMaxEpisodes = 10'000;
inline constexpr std::size_t kMaxChapters = 300;

struct FeedResult {
  Podcast podcast;
  std::vector<Episode> episodes;  // document order

  bool operator==(const FeedResult&) const = default;
};

// {"podcast": ..., "episodes": [...]}; `episodes` is an empty array when there are none.
void to_json(nlohmann::ordered_json& j, const FeedResult& v);

// Reads `document` (UTF-8, or Latin-1 when it says so) as the feed found at `feedURL`.
// Errors: "codificação RSS não suportada", "RSS sem título de canal", XML syntax errors.
// Items that do not qualify are skipped, never an error.
[[nodiscard]] Result<FeedResult> parseFeed(std::string_view feedURL, std::string_view document);

}  // namespace kelvane
