// Local extras: the pages' own small key-value store inside the library (never synchronised),
// with its limits; `autoFor`, which reads the per-podcast download override from it; and the
// storage report per podcast. Pure functions over a State, or one store change; safe for
// concurrent use as the Store is.
#pragma once

#include <cstddef>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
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
// Deepest nesting of arrays and objects in one value. The pages' values nest a few levels;
// the bound keeps library.json loadable (it nests values two levels down) and keeps its
// indentation from multiplying a value's size.
inline constexpr int kExtraDepthMax = 16;

// 1 to 120 characters from A-Z, a-z, 0-9, "_", ":" and "-".
[[nodiscard]] bool validExtraKey(std::string_view key);

// A write request's body, {"key": ..., "value": ...}: the key, and the value's own JSON
// text (surrounding white space removed); nothing when the body has no value. Errors:
// "pedido inválido" (not a JSON object, or a key that is not a string).
struct LocalExtraRequest {
  std::string key;
  std::optional<std::string> value;
};
[[nodiscard]] Result<LocalExtraRequest> readLocalExtraRequest(std::string_view body);

// Stores `value`, JSON text kept exactly as given, under `key` ("null" deletes the key), in
// one store change. Errors: "opção local inválida" (bad key; missing, invalid, too deep or
// oversized value), "limite de preferências locais" (the change would pass the total or the
// key count; nothing is stored), or the store's own error. Sizes are those of the texts.
[[nodiscard]] Status writeLocalExtra(Store& store, std::string_view key,
                                     std::optional<std::string_view> value);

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
