/*
 * Turns library JSON text into a `State`, and refuses instead of reporting: a false from any
 * reader travels up through its callers to `readStateFast`, which then leaves the caller's state
 * alone. The type of the output picks the `read` overload. Each record passes its key names and a
 * callback to `readFields`, which calls back with the index of each known key, and containers
 * recurse into the overload of their element type. Records are filled in place over what they
 * already hold, while lists and maps are built apart and then replace the old ones.
 */
#include "app/library/state_reader.h"

#include <simdjson.h>

#include <bitset>
#include <cstdint>
#include <limits>

namespace kelvane {
namespace {

using simdjson::dom::element;
using simdjson::dom::element_type;
using J = nlohmann::json;

// Every reader returns false to give up: the nlohmann path decides instead.

bool read(element e, std::string& out) {
  // The view points into memory owned by the parser in `readStateFast`, so the bytes are copied to
  // outlive it.
  std::string_view text;
  if (e.get_string().get(text) != simdjson::SUCCESS) return false;
  out.assign(text);
  return true;
}
bool read(element e, bool& out) { return e.get_bool().get(out) == simdjson::SUCCESS; }
// simdjson types a number by how it is written: `"speed": 1` arrives as INT64 and `"speed": 1.5`
// as DOUBLE, so all three numeric types must be taken. Integers beyond 2^53 in magnitude may be
// rounded by the cast.
bool read(element e, double& out) {
  switch (e.type()) {
    case element_type::INT64: {
      std::int64_t v = 0;
      if (e.get_int64().get(v) != simdjson::SUCCESS) return false;
      out = static_cast<double>(v);
      return true;
    }
    case element_type::UINT64: {
      std::uint64_t v = 0;
      if (e.get_uint64().get(v) != simdjson::SUCCESS) return false;
      out = static_cast<double>(v);
      return true;
    }
    case element_type::DOUBLE:
      return e.get_double().get(out) == simdjson::SUCCESS;
    default:
      return false;
  }
}
// simdjson reports UINT64 only for integers above the signed range, so 9223372036854775807 is read
// and 9223372036854775808 gives up. A number written with a fraction or exponent, even 5.0, is a
// DOUBLE and gives up too.
bool read(element e, std::int64_t& out) {
  return e.type() == element_type::INT64 && e.get_int64().get(out) == simdjson::SUCCESS;
}

// The one place the local extras' values are made: nlohmann values, as its parser gives
// them (positive integers unsigned, a repeated key's last value kept).
bool read(element e, J& out) {
  switch (e.type()) {
    case element_type::OBJECT: {
      out = J::object();
      simdjson::dom::object object;
      if (e.get_object().get(object) != simdjson::SUCCESS) return false;
      for (const auto field : object) {
        J value;
        if (!read(field.value, value)) return false;
        // Unlike in `readMap`, a repeat does not give up here: {"a":1,"a":2} ends as {"a":2}.
        out[std::string(field.key)] = std::move(value);
      }
      return true;
    }
    case element_type::ARRAY: {
      out = J::array();
      simdjson::dom::array array;
      if (e.get_array().get(array) != simdjson::SUCCESS) return false;
      for (const element item : array) {
        J value;
        if (!read(item, value)) return false;
        out.push_back(std::move(value));
      }
      return true;
    }
    case element_type::INT64: {
      std::int64_t v = 0;
      if (e.get_int64().get(v) != simdjson::SUCCESS) return false;
      out = v >= 0 ? J(static_cast<std::uint64_t>(v)) : J(v);
      return true;
    }
    case element_type::UINT64: {
      std::uint64_t v = 0;
      if (e.get_uint64().get(v) != simdjson::SUCCESS) return false;
      out = v;
      return true;
    }
    case element_type::DOUBLE: {
      double v = 0;
      if (e.get_double().get(v) != simdjson::SUCCESS) return false;
      out = v;
      return true;
    }
    case element_type::STRING: {
      std::string v;
      if (!read(e, v)) return false;
      out = std::move(v);
      return true;
    }
    case element_type::BOOL: {
      bool v = false;
      if (!read(e, v)) return false;
      out = v;
      return true;
    }
    case element_type::NULL_VALUE:
      // Null is a value of its own here: `readMap` does not skip nulls, so {"x": null} among the
      // local extras keeps "x" with the text null.
      out = nullptr;
      return true;
  }
  return false;
}

// A local extra: the text of the value as the nlohmann path would give it, so both readers
// load the same library alike.
bool read(element e, RawJSON& out) {
  J value;
  if (!read(e, value)) return false;
  out = RawJSON(value);
  return true;
}

// These must be declared ahead of the templates below. A call to `read` inside a template finds
// only overloads declared before that template, because argument-dependent lookup does not search
// the unnamed namespace.
bool read(element e, Podcast& out);
bool read(element e, Episode& out);
bool read(element e, EpisodeChapter& out);
bool read(element e, Entry& out);
bool read(element e, Preferences& out);
bool read(element e, CatalogEvent& out);
bool read(element e, PrefJournal& out);

// Decodes into a fresh T, so fields missing from the JSON get their defaults and not those of a
// value `out` already held. Even an empty object engages the optional.
template <class T>
bool read(element e, std::optional<T>& out) {
  T value{};
  if (!read(e, value)) return false;
  out = std::move(value);
  return true;
}

// Replaces the list whole, and only once every item has been read. An empty array therefore clears
// `out`, and a null item gives up unless T accepts null.
template <class T>
bool read(element e, std::vector<T>& out) {
  simdjson::dom::array array;
  if (e.get_array().get(array) != simdjson::SUCCESS) return false;
  std::vector<T> items;
  // simdjson caps this count at 0xFFFFFF, which is enough for a reservation; a longer array just
  // grows the vector further.
  items.reserve(array.size());
  for (const element item : array) {
    if (!read(item, items.emplace_back())) return false;
  }
  out = std::move(items);
  return true;
}

// Maps are replaced whole; a repeated key gives up (nlohmann keeps only the last one).
template <class Map>
bool readMap(element e, Map& out) {
  simdjson::dom::object object;
  if (e.get_object().get(object) != simdjson::SUCCESS) return false;
  Map items;
  for (const auto field : object) {
    std::string key(field.key);
    // Tested before `items[key]`, which creates the element and would hide the repeat.
    if (items.contains(key)) return false;
    // `items` started empty, so each record is decoded over defaults, never over the record `out`
    // holds under the same key.
    if (!read(field.value, items[key])) return false;
  }
  out = std::move(items);
  return true;
}
template <class T>
bool read(element e, std::map<std::string, T>& out) {
  return readMap(e, out);
}
bool read(element e, EntryMap& out) { return readMap(e, out); }

// An object of known fields, read over `out`: a missing key or null keeps the value,
// unknown keys are skipped, a repeated known key gives up.
template <std::size_t N, class Each>
bool readFields(element e, const std::array<std::string_view, N>& names, Each&& each) {
  simdjson::dom::object object;
  if (e.get_object().get(object) != simdjson::SUCCESS) return false;
  std::bitset<N> seen;
  for (const auto field : object) {
    std::size_t i = 0;
    while (i < N && names[i] != field.key) ++i;
    if (i == N) continue;
    if (seen[i]) return false;
    // Marked before the null test, so {"title": null, "title": "x"} counts as a repeat and gives
    // up.
    seen[i] = true;
    if (field.value.is_null()) continue;
    // Fields read before a failure stay written in the record, so a caller that needs it unchanged
    // must pass a copy.
    if (!each(i, field.value)) return false;
  }
  return true;
}

bool read(element e, EpisodeChapter& out) {
  static constexpr std::array<std::string_view, 2> kNames = {"start", "title"};
  return readFields(e, kNames, [&](std::size_t i, element v) {
    return i == 0 ? read(v, out.start) : read(v, out.title);
  });
}

bool read(element e, Podcast& out) {
  static constexpr std::array<std::string_view, 4> kNames = {"title", "feed", "artwork", "author"};
  // Parallel to `kNames`: the index found there selects the target, so both lists must keep the
  // same order.
  std::string* fields[] = {&out.title, &out.feed, &out.artwork, &out.author};
  return readFields(e, kNames, [&](std::size_t i, element v) { return read(v, *fields[i]); });
}

bool read(element e, Episode& out) {
  // The case numbers below are positions in this list, and `default` stands for the last one. A
  // name added or moved here needs the switch changed with it, or values land in the wrong field.
  static constexpr std::array<std::string_view, 9> kNames = {
      "id", "title", "url", "date", "link", "duration", "description", "chapters", "chaptersUrl"};
  return readFields(e, kNames, [&](std::size_t i, element v) {
    switch (i) {
      case 0: return read(v, out.id);
      case 1: return read(v, out.title);
      case 2: return read(v, out.url);
      case 3: return read(v, out.date);
      case 4: return read(v, out.link);
      case 5: return read(v, out.duration);
      case 6: return read(v, out.description);
      case 7: return read(v, out.chapters);
      default: return read(v, out.chaptersUrl);
    }
  });
}

// `duration` is a double here but an integer in `Episode`: 90.5 is read at this level and gives up
// inside `episode`.
bool read(element e, Entry& out) {
  static constexpr std::array<std::string_view, 11> kNames = {
      "podcast",        "episode",           "position",  "duration", "favorite", "completed",
      "downloaded",     "sharedDownload",    "downloadDismissed", "dismissed", "updated"};
  return readFields(e, kNames, [&](std::size_t i, element v) {
    switch (i) {
      case 0: return read(v, out.podcast);
      case 1: return read(v, out.episode);
      case 2: return read(v, out.position);
      case 3: return read(v, out.duration);
      case 4: return read(v, out.favorite);
      case 5: return read(v, out.completed);
      case 6: return read(v, out.downloaded);
      case 7: return read(v, out.sharedDownload);
      case 8: return read(v, out.downloadDismissed);
      case 9: return read(v, out.dismissed);
      default: return read(v, out.updated);
    }
  });
}

// A missing or null `interests` keeps the list `out` already has, while [] empties it.
bool read(element e, Preferences& out) {
  static constexpr std::array<std::string_view, 11> kNames = {
      "language", "theme",        "order",     "downloadOrder", "country",       "interests",
      "speed",    "autoDownload", "onboarded", "localScope",    "localOverrides"};
  return readFields(e, kNames, [&](std::size_t i, element v) {
    switch (i) {
      case 0: return read(v, out.language);
      case 1: return read(v, out.theme);
      case 2: return read(v, out.order);
      case 3: return read(v, out.downloadOrder);
      case 4: return read(v, out.country);
      case 5: return read(v, out.interests);
      case 6: return read(v, out.speed);
      case 7: return read(v, out.autoDownload);
      case 8: return read(v, out.onboarded);
      case 9: return read(v, out.localScope);
      default: return read(v, out.localOverrides);
    }
  });
}

// Without an `episode` key, or with a null one, the optional stays as it was, which is empty for
// an event newly made by `readMap`.
bool read(element e, CatalogEvent& out) {
  static constexpr std::array<std::string_view, 5> kNames = {"kind", "id", "value", "podcast", "episode"};
  return readFields(e, kNames, [&](std::size_t i, element v) {
    switch (i) {
      case 0: return read(v, out.kind);
      case 1: return read(v, out.id);
      case 2: return read(v, out.value);
      case 3: return read(v, out.podcast);
      default: return read(v, out.episode);
    }
  });
}

// `seen` and `pending` are replaced whole when present, while an absent key leaves its member
// alone. One revision that is not a signed 64-bit integer gives up the whole document.
bool read(element e, PrefJournal& out) {
  static constexpr std::array<std::string_view, 4> kNames = {"identity", "sequence", "seen", "pending"};
  return readFields(e, kNames, [&](std::size_t i, element v) {
    switch (i) {
      case 0: return read(v, out.identity);
      case 1: return read(v, out.sequence);
      case 2: return read(v, out.seen);
      default: return read(v, out.pending);
    }
  });
}

// `settings` and `preferenceSync` are merged field by field into what `out` holds, whereas a map
// such as `subscriptions` drops its old content. `schema` is only read here, with no check of its
// value.
bool read(element e, State& out) {
  static constexpr std::array<std::string_view, 12> kNames = {
      "localExtras",    "excludedPodcasts", "excludedEpisodes", "schema", "downloadIdentity",
      "preferenceSync", "subscriptions",    "entries",          "last",   "settings",
      "orders",         "seen"};
  return readFields(e, kNames, [&](std::size_t i, element v) {
    switch (i) {
      case 0: return read(v, out.localExtras);
      case 1: return read(v, out.excludedPodcasts);
      case 2: return read(v, out.excludedEpisodes);
      case 3: return read(v, out.schema);
      case 4: return read(v, out.downloadIdentity);
      case 5: return read(v, out.preferenceSync);
      case 6: return read(v, out.subscriptions);
      case 7: return read(v, out.entries);
      case 8: return read(v, out.last);
      case 9: return read(v, out.settings);
      case 10: return read(v, out.orders);
      default: return read(v, out.seen);
    }
  });
}

}  // namespace

bool readStateFast(std::string_view text, State& out) {
  // Owns the memory that `root` and every element under it refer to, so it must live until the
  // walk is over.
  simdjson::dom::parser parser;
  element root;
  // simdjson reads in blocks past the end of its input; with the default arguments it makes a
  // padded copy when needed, so `text` needs no spare bytes after it.
  if (parser.parse(text.data(), text.size()).get(root) != simdjson::SUCCESS) return false;
  // A copy and not an empty `State`, because absent keys must keep the caller's values; it also
  // takes the partial writes of a failed walk.
  State work = out;
  if (!read(root, work)) return false;
  out = std::move(work);
  return true;
}

}  // namespace kelvane
