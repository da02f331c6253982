// What every exchange channel sends: one change per row (key, the backend revision it was
// made on, the sealed event), and the row keys derived from the library key.
// Plain values and pure functions; safe for concurrent use.
#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "app/library/model.h"

namespace kelvane {

struct ProgressChange {
  std::string key;
  std::int64_t base = 0;  // 0: a row the backend never held
  std::string ciphertext;
};
// {"key", "base", "ciphertext"}
void to_json(nlohmann::json& j, const ProgressChange& change);

// Lower-case hexadecimal HMAC-SHA-256 under the library key of `prefix` + `id`.
[[nodiscard]] std::string rowKey(std::string_view libraryKey, std::string_view prefix, std::string_view id);

// The entry made for an episode another device sent: its podcast and episode, the episode's
// duration, `updated` = now.
[[nodiscard]] Entry receivedEntry(const Podcast& podcast, const Episode& episode, std::int64_t now);

}  // namespace kelvane
