#include "app/catalog/extras_v1.h"

#include <algorithm>
#include <filesystem>
#include <map>
#include <optional>
#include <system_error>

namespace kelvane {
namespace {

constexpr char kInvalidExtra[] = "opção local inválida";
constexpr char kExtrasFull[] = "limite de preferências locais";

std::size_t encodedSize(const nlohmann::json& value) {
  return value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace).size();
}

// The `auto` member of the override of `feed`; nothing when absent. The whole option
// counts as absent when any override in it has members of the wrong type.
enum class Auto { unset, off, on };
std::optional<Auto> overrideAuto(const nlohmann::json& options, std::string_view feed) {
  if (options.is_null()) return Auto::unset;
  if (!options.is_object()) return std::nullopt;
  Auto found = Auto::unset;
  for (const auto& [url, o] : options.items()) {
    if (o.is_null()) continue;
    if (!o.is_object()) return std::nullopt;
    for (const char* member : {"auto", "silence"}) {
      if (const auto it = o.find(member); it != o.end() && !it->is_null() && !it->is_boolean()) {
        return std::nullopt;
      }
    }
    if (const auto it = o.find("speed"); it != o.end() && !it->is_null() && !it->is_number()) {
      return std::nullopt;
    }
    if (url == feed) {
      if (const auto it = o.find("auto"); it != o.end() && it->is_boolean())
        found = it->get<bool>() ? Auto::on : Auto::off;
    }
  }
  return found;
}

}  // namespace

bool validExtraKey(std::string_view key) {
  if (key.empty() || key.size() > kExtraKeyMax) return false;
  return std::all_of(key.begin(), key.end(), [](char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' ||
           c == ':' || c == '-';
  });
}

Status writeLocalExtra(Store& store, std::string_view key, const nlohmann::json* value) {
  if (!validExtraKey(key) || value == nullptr || value->is_discarded() ||
      encodedSize(*value) > kExtraValueMax) {
    return invalid(kInvalidExtra);
  }
  return store.mutate([&](State& state) -> Status {
    if (value->is_null()) {
      state.localExtras.erase(std::string(key));
    } else {
      state.localExtras[std::string(key)] = *value;
    }
    std::size_t total = 0;
    for (const auto& [k, v] : state.localExtras) total += encodedSize(v);
    if (total > kExtrasTotalMax || state.localExtras.size() > kExtrasCountMax)
      return invalid(kExtrasFull);
    return {};
  });
}

bool autoFor(const State& state, std::string_view feed) {
  if (const auto it = state.localExtras.find("podcast-options"); it != state.localExtras.end()) {
    if (const auto chosen = overrideAuto(it->second, feed); chosen && *chosen != Auto::unset)
      return *chosen == Auto::on;
  }
  return state.settings.autoDownload;
}

void to_json(nlohmann::ordered_json& j, const SpaceRow& v) {
  j = nlohmann::ordered_json{{"title", v.title}, {"bytes", v.bytes}};
}

std::vector<SpaceRow> spaceByPodcast(const Store& store) {
  const State state = store.snapshot();
  std::map<std::string, SpaceRow> byFeed;
  for (const auto& [k, entry] : state.entries) {
    if (!entry.downloaded || !validKey(k)) continue;
    std::error_code ec;
    const auto path = store.mediaPath(k);
    if (!std::filesystem::is_regular_file(path, ec)) continue;
    const auto size = std::filesystem::file_size(path, ec);
    if (ec) continue;
    SpaceRow& row = byFeed[entry.podcast.feed];
    row.title = entry.podcast.title;
    row.bytes += static_cast<std::int64_t>(size);
  }
  std::vector<SpaceRow> rows;
  rows.reserve(byFeed.size());
  for (auto& [feed, row] : byFeed) rows.push_back(std::move(row));
  std::stable_sort(rows.begin(), rows.end(),
                   [](const SpaceRow& a, const SpaceRow& b) { return a.bytes > b.bytes; });
  return rows;
}

}  // namespace kelvane
