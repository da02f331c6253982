/*
 * Builds the library's JSON by reusing the stored text of entries that have not changed and
 * encoding the rest. The copy and its texts are replaced together at the end, because the next
 * call matches them by position.
 */
#include "app/service/state_text.h"

#include <utility>

#include "app/base/json_text.h"

namespace kelvane {

StateText::Encoded StateText::encode(State state) {
  // Both maps are in key order: one walk pairs each entry with its earlier self.
  std::vector<std::string> texts;
  texts.reserve(state.entries.size());
  auto old = base_.entries.begin();
  std::size_t oldIndex = 0;
  // Two bytes for the braces, then each text plus a comma. Texts of 5 and 7 bytes reserve 16 for
  // the 15 needed.
  std::size_t size = 2;
  for (const auto& [key, entry] : state.entries) {
    // Steps over removed entries, moving the index in step. From a, b, c to a, c, the last takes
    // texts_[2].
    while (old != base_.entries.end() && old->first < key) {
      ++old;
      ++oldIndex;
    }
    if (old != base_.entries.end() && old->first == key && old->second == entry) {
      texts.push_back(std::move(texts_[oldIndex]));
    } else {
      texts.push_back(encodeJSON(nlohmann::ordered_json(key)) + ":" + encodeJSON(nlohmann::ordered_json(entry)));
    }
    size += texts.back().size() + 1;
  }

  // Everything but the entries is small: encode it first, then write the text once, with
  // the entries in their place.
  State rest;
  // Fields are copied by hand to leave the entries out; a field added to State must be added here,
  // or its default is written.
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
    // The entries' part holds only its name and colon; their object is written after it below.
    parts.emplace_back(encodeJSON(nlohmann::ordered_json(name)) + ":" + (isEntries ? "" : encodeJSON(value)),
                       isEntries);
    total += parts.back().first.size() + 1 + (isEntries ? size : 0);
  }
  Encoded result;
  std::string& out = result.text;
  out.reserve(total);
  out += '{';
  bool first = true;
  for (const auto& [text, isEntries] : parts) {
    if (!first) out += ',';
    first = false;
    out += text;
    if (!isEntries) continue;
    out += '{';
    for (std::size_t i = 0; i < texts.size(); ++i) {
      if (i > 0) out += ',';
      out += texts[i];
    }
    out += '}';
  }
  out += '}';

  texts_ = std::move(texts);
  result.previous = std::exchange(base_, std::move(state));
  return result;
}

}  // namespace kelvane
