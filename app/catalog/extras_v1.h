// Local extras: the pages' own small key-value store inside the library (never synchronised),
// with its limits; `autoFor`, which reads the per-podcast download override from it; and the
// storage report per podcast. Pure functions over a State, or one store change; safe for
// concurrent use as the Store is.
#pragma once

#include <cstddef>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <vector>

#include "app/base/error.h"
#include "app/library/model.h"

namespace kelvane {

inline constexpr std::size_t kExtraKeyMax = 120;
inline constexpr std::size_t kExtraValueMax = 750'000;     // bytes of one value
inline constexpr std::size_t kExtrasTotalMax = 2'097'152;  // bytes of all values together
inline constexpr std::size_t kExtrasCountMax = 100;
inline constexpr std::size_t kExtrasBodyLimit = 1'048'576;

// 1 to 120 characters from A-Z, a-z, 0-9, "_", ":" and "-".
[[nodiscard]] bool validExtraKey(std::string_view key);

// Stores `value` under `key` (JSON null deletes the key) in one store change.
// Errors: "opção local inválida" (bad key, missing or oversized value), "limite de
// preferências locais" (the change would pass the total or the key count; nothing is
// stored), or the store's own error.
[[nodiscard]] Status writeLocalExtra(Store& store, std::string_view key,
                                     const nlohmann::json* value);

// Whether new episodes of `feed` download by themselves: the `auto` member of the feed's
// entry in the local extra "podcast-options" when present and well-formed, else the
// `autoDownload` setting.
[[nodiscard]] bool autoFor(const State& state, std::string_view feed);

struct SpaceRow {
  std::string title;
  std::int64_t bytes = 0;
};
void to_json(nlohmann::ordered_json& j, const SpaceRow& v);

// Bytes of downloaded audio per podcast feed, largest first. Entries whose media file is
// missing or not a regular file count for nothing.
[[nodiscard]] std::vector<SpaceRow> spaceByPodcast(const Store& store);

}  // namespace kelvane
