/*
 * Keeps small JSON values under short keys in the library state, and answers two questions from
 * that state: whether a feed downloads by itself, and how much disk space each podcast takes. A
 * write passes from readLocalExtraRequest, which extracts the key and the value's exact text, to
 * writeLocalExtra, which checks both and changes the store in one step. Values stay as text, so
 * autoFor parses its option again on each call.
 */
#include "app/catalog/extras_v1.h"

#include <algorithm>
#include <filesystem>
#include <map>
#include <optional>
#include <sstream>
#include <system_error>

#include <simdjson.h>

#include "app/base/json_text.h"

namespace kelvane {
namespace {

constexpr char kInvalidExtra[] = "opção local inválida";
constexpr char kExtrasFull[] = "limite de preferências locais";

constexpr char kBadRequest[] = "pedido inválido";

std::string_view trimJSONSpace(std::string_view text) {
  const auto first = text.find_first_not_of(" \t\r\n");
  if (first == std::string_view::npos) return {};
  return text.substr(first, text.find_last_not_of(" \t\r\n") - first + 1);
}

// The `auto` member of the override of `feed`; nothing when absent. The whole option
// counts as absent when any override in it has members of the wrong type.
enum class Auto { unset, off, on };
// Gives nullopt for a malformed option and Auto::unset for a well-formed one that says nothing
// about the feed; autoFor falls back to the setting in both cases.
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
    // A match doesn't end the loop, because a malformed override further on must still void the
    // whole option.
    if (url == feed) {
      if (const auto it = o.find("auto"); it != o.end() && it->is_boolean())
        found = it->get<bool>() ? Auto::on : Auto::off;
    }
  }
  return found;
}

// The value's own text: the whole of an array or object, the token of anything else.
std::optional<std::string_view> rawText(simdjson::ondemand::value& value) {
  simdjson::ondemand::json_type type;
  if (value.type().get(type)) return std::nullopt;
  std::string_view raw;
  // Arrays and objects need raw_json, which walks to the closing bracket; raw_json_token covers
  // just the first token and would give only the opening bracket.
  if (type == simdjson::ondemand::json_type::array) {
    simdjson::ondemand::array array;
    if (value.get_array().get(array) || array.raw_json().get(raw)) return std::nullopt;
  } else if (type == simdjson::ondemand::json_type::object) {
    simdjson::ondemand::object object;
    if (value.get_object().get(object) || object.raw_json().get(raw)) return std::nullopt;
  } else {
    raw = value.raw_json_token();
  }
  return raw;
}

}  // namespace

bool validExtraKey(std::string_view key) {
  if (key.empty() || key.size() > kExtraKeyMax) return false;
  return std::all_of(key.begin(), key.end(), [](char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' ||
           c == ':' || c == '-';
  });
}

Result<LocalExtraRequest> readLocalExtraRequest(std::string_view body) {
  // Nesting is measured on the raw text, before either parser sees the body.
  if (body.empty() || jsonNestingDepth(body) > kMaxJSONDepth) return invalid(kBadRequest);
  // nlohmann judges the body as every route's is judged; simdjson then gives the value's
  // own text, which nlohmann cannot. Of repeated members the last counts, in both.
  // As every route reads its body: one value, and what follows it is not looked at.
  nlohmann::json parsed;
  try {
    std::istringstream in{std::string(body)};
    in >> parsed;
  } catch (const std::exception&) {
    return invalid(kBadRequest);
  }
  if (!parsed.is_object()) return invalid(kBadRequest);
  LocalExtraRequest out;
  if (const auto k = parsed.find("key"); k != parsed.end() && !k->is_null()) {
    if (!k->is_string()) return invalid(kBadRequest);
    out.key = k->get<std::string>();
  }
  // An absent value leaves out.value empty, which writeLocalExtra refuses. An explicit "value":
  // null goes on and becomes the text "null", which deletes the key.
  if (!parsed.contains("value")) return out;
  simdjson::ondemand::parser parser;
  // simdjson reads past the end of its input, so it needs this padded copy. The raw views below
  // point into it, which is why the value is copied into a string of its own.
  const simdjson::padded_string padded(body);
  simdjson::ondemand::document doc;
  simdjson::ondemand::object object;
  if (parser.iterate(padded).get(doc) != simdjson::SUCCESS || doc.get_object().get(object)) {
    return invalid(kBadRequest);
  }
  for (auto member : object) {
    std::string_view name;
    simdjson::ondemand::value value;
    if (member.unescaped_key().get(name) || member.value().get(value)) return invalid(kBadRequest);
    if (name != "value") continue;
    const auto raw = rawText(value);
    if (!raw) return invalid(kBadRequest);
    // Overwriting on each match makes the last of repeated members count. The trimming also
    // matters for deletion, since writeLocalExtra compares the text with "null" exactly.
    out.value = std::string(trimJSONSpace(*raw));
  }
  if (!out.value) return invalid(kBadRequest);
  return out;
}

Status writeLocalExtra(Store& store, std::string_view key, std::optional<std::string_view> value) {
  // The size test comes before the depth scan and the full parse, so an oversized value costs
  // neither.
  if (!validExtraKey(key) || !value || value->size() > kExtraValueMax ||
      jsonNestingDepth(*value) > kExtraDepthMax || !nlohmann::json::accept(*value)) {
    return invalid(kInvalidExtra);
  }
  return store.mutate([&](State& state) -> Status {
    if (*value == "null") {
      state.localExtras.erase(std::string(key));
    } else {
      state.localExtras[std::string(key)] = RawJSON(std::string(*value));
    }
    // The limits are checked on the state after the change, so replacing a value counts its new
    // size only, and a deletion frees its share first. Key lengths are not part of the total.
    std::size_t total = 0;
    for (const auto& [k, v] : state.localExtras) total += v.text.size();
    if (total > kExtrasTotalMax || state.localExtras.size() > kExtrasCountMax)
      return invalid(kExtrasFull);
    return {};
  });
}

bool autoFor(const State& state, std::string_view feed) {
  if (const auto it = state.localExtras.find("podcast-options"); it != state.localExtras.end()) {
    // Parsing without exceptions gives a discarded value for bad text; that is neither null nor an
    // object, so overrideAuto reports it as malformed and the setting decides.
    const auto options = nlohmann::json::parse(it->second.text, nullptr, false);
    if (const auto chosen = overrideAuto(options, feed); chosen && *chosen != Auto::unset)
      return *chosen == Auto::on;
  }
  return state.settings.autoDownload;
}

void to_json(nlohmann::ordered_json& j, const SpaceRow& v) {
  j = nlohmann::ordered_json{{"title", v.title}, {"bytes", v.bytes}};
}

std::vector<SpaceRow> spaceByPodcast(const Store& store) {
  // Works on a snapshot, so the file system calls below run on a copy of the state and not inside
  // a store change.
  const State state = store.snapshot();
  std::map<std::string, SpaceRow> byFeed;
  for (const auto& [k, entry] : state.entries) {
    if (!entry.downloaded || !validKey(k)) continue;
    std::error_code ec;
    const auto path = store.mediaPath(k);
    if (!std::filesystem::is_regular_file(path, ec)) continue;
    const auto size = std::filesystem::file_size(path, ec);
    // The file can vanish between the two calls; its entry is then skipped like a missing one.
    if (ec) continue;
    // Rows are grouped by feed, so two podcasts with the same title stay apart. The title shown is
    // that of the last counted entry.
    SpaceRow& row = byFeed[entry.podcast.feed];
    row.title = entry.podcast.title;
    row.bytes += static_cast<std::int64_t>(size);
  }
  std::vector<SpaceRow> rows;
  rows.reserve(byFeed.size());
  for (auto& [feed, row] : byFeed) rows.push_back(std::move(row));
  // The map yields rows in feed order and the sort is stable, so podcasts of equal size keep a
  // fixed order.
  std::stable_sort(rows.begin(), rows.end(),
                   [](const SpaceRow& a, const SpaceRow& b) { return a.bytes > b.bytes; });
  return rows;
}

}  // namespace kelvane
