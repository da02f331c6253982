#include "app/service/state_text.h"

#include <vector>

#include "app/base/json_text.h"

namespace kelvane {

std::string StateText::encode(const State& state) {
  // Both maps are in key order: one walk updates the kept texts in place.
  auto kept = entries_.begin();
  std::size_t size = 2;
  for (const auto& [key, entry] : state.entries) {
    while (kept != entries_.end() && kept->first < key) kept = entries_.erase(kept);
    if (kept == entries_.end() || kept->first != key) {
      kept = entries_.emplace_hint(kept, key, std::pair<Entry, std::string>{});
      kept->second.second.clear();
    }
    auto& [copy, text] = kept->second;
    if (text.empty() || !(copy == entry)) {
      copy = entry;
      text = encodeJSON(nlohmann::ordered_json(key)) + ":" + encodeJSON(nlohmann::ordered_json(entry));
    }
    size += text.size() + 1;
    ++kept;
  }
  entries_.erase(kept, entries_.end());

  // Everything but the entries is small: encode it first, then write the reply's text once,
  // with the entries in their place.
  State rest;
  rest.localExtras = state.localExtras;
  rest.excludedPodcasts = state.excludedPodcasts;
  rest.excludedEpisodes = state.excludedEpisodes;
  rest.schema = state.schema;
  rest.downloadIdentity = state.downloadIdentity;
  rest.preferenceSync = state.preferenceSync;
  rest.subscriptions = state.subscriptions;
  rest.last = state.last;
  rest.settings = state.settings;
  rest.orders = state.orders;
  rest.seen = state.seen;
  const nlohmann::ordered_json top(rest);
  std::vector<std::pair<std::string, bool>> parts;  // (text, is the entries' place)
  std::size_t total = 2;
  for (const auto& [name, value] : top.items()) {
    const bool isEntries = name == "entries";
    parts.emplace_back(encodeJSON(nlohmann::ordered_json(name)) + ":" + (isEntries ? "" : encodeJSON(value)), isEntries);
    total += parts.back().first.size() + 1 + (isEntries ? size : 0);
  }
  std::string out;
  out.reserve(total);
  out += '{';
  bool first = true;
  for (const auto& [text, isEntries] : parts) {
    if (!first) out += ',';
    first = false;
    out += text;
    if (!isEntries) continue;
    out += '{';
    bool firstEntry = true;
    for (const auto& [key, item] : entries_) {
      if (!firstEntry) out += ',';
      firstEntry = false;
      out += item.second;
    }
    out += '}';
  }
  out += '}';
  return out;
}

}  // namespace kelvane
