// The catalogue channel: subscriptions, favourites, per-podcast orders and exclusions kept in
// step with the account's other devices. Nothing is recorded when the user changes them: each
// exchange turns the library into one event per item and sends those whose value differs
// from what the backend is known to hold (`catalogKnown` in the exchange journal).
// `CatalogEvent` and its JSON form live with the library records (app/library/model.h), since
// the library keeps excluded episodes as events. Pure functions over values the caller owns,
// apart from `receiveCatalog`, which changes the store in one transactional change; the
// exchange calls both under the progress manager's `mu`.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/account/backend_channel.h"
#include "app/library/model.h"
#include "app/sync/rows.h"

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

inline constexpr char kCatalogRemoteInvalid[] = "catálogo remoto inválido";
inline constexpr std::size_t kCatalogBatch = 8;
inline constexpr std::size_t kMaxCatalogEventBytes = 11900;

// What the backend holds for one item: the row's revision and its event.
struct CatalogKnown {
  std::int64_t revision = 0;
  CatalogEvent event{};

  bool operator==(const CatalogKnown&) const = default;
};
using CatalogKnownMap = std::map<std::string, CatalogKnown>;  // catalogue key -> known
// {"revision", "event"}; the decoder throws on a wrong type, as the library's do.
void to_json(nlohmann::ordered_json& j, const CatalogKnown& v);
void from_json(const nlohmann::json& j, CatalogKnown& v);

// The item's key: lower-case hexadecimal HMAC-SHA-256 under the library key of
// "kelvane-catalog-id-v1:" + kind + ":" + id; the same whatever the value.
[[nodiscard]] std::string catalogKey(std::string_view libraryKey, const CatalogEvent& event);
// The library as catalogue events (valid ones only), by key.
[[nodiscard]] std::map<std::string, CatalogEvent> catalogLocal(std::string_view libraryKey,
                                                               const State& state);

// The changes of one exchange: at most 8, in ascending key order, of the items whose value
// differs from the known one (items known but gone locally go as "0" or "default"), each
// sealed for `identity`; with the events sent by key.
struct CatalogOut {
  std::vector<ProgressChange> changes;
  std::map<std::string, CatalogEvent> sent;
};
[[nodiscard]] CatalogOut prepareCatalog(const CatalogKnownMap& known, std::int64_t identity,
                                        std::string_view libraryKey, const State& snapshot);

// Applies the catalogue part of a reply: accepted rows become known, conflicts and newer rows
// are opened and applied to the library in one store change, unless the user changed the
// item since `snapshot` (taken before the call). `known` and `cursor` change only when the
// whole part was used; an error ("catálogo remoto inválido", a row that does not open, a
// failed store change) leaves them and the library as they were. No part, or one carrying an
// error, changes nothing. `more`: the reply's, or a full batch was sent.
struct CatalogIn {
  bool changed = false;
  bool more = false;
};
[[nodiscard]] Result<CatalogIn> receiveCatalog(Store& store, CatalogKnownMap& known, std::int64_t& cursor,
                                               std::int64_t identity, std::string_view libraryKey,
                                               const std::map<std::string, CatalogEvent>& sent,
                                               const std::optional<CatalogResponse>& part,
                                               const State& snapshot);

}  // namespace kelvane
