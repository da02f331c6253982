/*
 * Turns a change into JSON, derives row keys with a keyed hash, and builds a library entry from
 * received metadata; the three functions share no state.
 */
#include "app/sync/rows.h"

#include <span>

#include "app/base/digest.h"

namespace kelvane {

void to_json(nlohmann::json& j, const ProgressChange& change) {
  j = nlohmann::json{{"key", change.key}, {"base", change.base}, {"ciphertext", change.ciphertext}};
}

std::string rowKey(std::string_view libraryKey, std::string_view prefix, std::string_view id) {
  const std::string mac = hmacSHA256(libraryKey, std::string(prefix).append(id));
  // The MAC is raw bytes: its 32 bytes become 64 characters, and the span reads `mac` without
  // copying it.
  return hexLower(std::span(reinterpret_cast<const unsigned char*>(mac.data()), mac.size()));
}

Entry receivedEntry(const Podcast& podcast, const Episode& episode, std::int64_t now) {
  Entry entry;
  entry.podcast = podcast;
  entry.episode = episode;
  entry.duration = static_cast<double>(episode.duration);
  entry.updated = now;
  return entry;
}

}  // namespace kelvane
