// The one JSON encoder of the product: API replies and library.json both go through it.
// Inside strings "<", ">", "&", U+2028 and U+2029 are written as \u escapes, so a reply
// can never be read as markup or script; ill-formed UTF-8 becomes U+FFFD.
// Pure functions, safe for concurrent use.
#pragma once

#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

namespace kelvane {

// `indent` < 0 gives the compact form; otherwise that many spaces per level.
[[nodiscard]] std::string encodeJSON(const nlohmann::json& value, int indent = -1);
[[nodiscard]] std::string encodeJSON(const nlohmann::ordered_json& value, int indent = -1);
// Valid JSON text kept as it came (a local extra) with the same escapes inside its strings;
// every other byte stays as it is.
[[nodiscard]] std::string markupSafeJSON(std::string_view jsonText);

// Deepest nesting of arrays and objects the product accepts in outside JSON (library.json,
// request bodies). nlohmann copies and writes values recursively, so a deeper value would
// exhaust the stack later instead of failing where it came in.
inline constexpr int kMaxJSONDepth = 512;
// The deepest nesting of arrays and objects in JSON text, counting brackets outside strings.
[[nodiscard]] int jsonNestingDepth(std::string_view text);

}  // namespace kelvane
