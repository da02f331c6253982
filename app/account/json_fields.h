// Typed reads of members of an outside JSON object, shared by the account records: a
// missing or null member leaves the target as it was, a member of another type fails.
// Pure functions.
#pragma once

#include <cstdint>
#include <limits>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

namespace kelvane::json_fields {

// The member `key` of `object`, or nullptr when it is absent or null.
[[nodiscard]] inline const nlohmann::json* member(const nlohmann::json& object,
                                                  std::string_view key) {
  const auto it = object.find(key);
  if (it == object.end() || it->is_null()) return nullptr;
  return &*it;
}

[[nodiscard]] inline bool read(const nlohmann::json& object, std::string_view key,
                               std::string& out) {
  const auto* v = member(object, key);
  if (v == nullptr) return true;
  if (!v->is_string()) return false;
  out = v->get<std::string>();
  return true;
}

// Whole numbers only, within the signed 64-bit range.
[[nodiscard]] inline bool read(const nlohmann::json& object, std::string_view key,
                               std::int64_t& out) {
  const auto* v = member(object, key);
  if (v == nullptr) return true;
  if (v->is_number_unsigned()) {
    const auto u = v->get<std::uint64_t>();
    if (u > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) return false;
    out = static_cast<std::int64_t>(u);
    return true;
  }
  if (!v->is_number_integer()) return false;
  out = v->get<std::int64_t>();
  return true;
}

[[nodiscard]] inline bool read(const nlohmann::json& object, std::string_view key, bool& out) {
  const auto* v = member(object, key);
  if (v == nullptr) return true;
  if (!v->is_boolean()) return false;
  out = v->get<bool>();
  return true;
}

}  // namespace kelvane::json_fields
