#include "app/service/state_text.h"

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
  std::string entries;
  entries.reserve(size);
  entries += '{';
  bool first = true;
  for (const auto& [key, item] : entries_) {
    if (!first) entries += ',';
    first = false;
    entries += item.second;
  }
  entries += '}';

  // Everything but the entries is small: encode it whole, then put the entries in place.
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
  std::string out;
  out.reserve(entries.size() + 4096);
  out += '{';
  first = true;
  for (const auto& [name, value] : top.items()) {
    if (!first) out += ',';
    first = false;
    out += encodeJSON(nlohmann::ordered_json(name));
    out += ':';
    if (name == "entries") {
      out += entries;
    } else {
      out += encodeJSON(value);
    }
  }
  out += '}';
  return out;
}

}  // namespace kelvane
