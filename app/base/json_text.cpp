#include "app/base/json_text.h"

#include <algorithm>

namespace kelvane {
namespace {

// "<", ">" and "&" and the two line separators occur in JSON text only inside strings,
// so a pass over the encoded text rewrites exactly the characters inside strings.
std::string escapeMarkup(std::string_view encoded) {
  std::string out;
  out.reserve(encoded.size() + encoded.size() / 16);
  std::size_t run = 0;  // start of the text not copied yet; copied in runs, not byte by byte
  for (std::size_t i = 0; i < encoded.size(); ++i) {
    const char c = encoded[i];
    if (c != '<' && c != '>' && c != '&' && c != '\xE2') continue;
    const char* escape = nullptr;
    std::size_t length = 1;
    if (c == '<') {
      escape = "\\u003c";
    } else if (c == '>') {
      escape = "\\u003e";
    } else if (c == '&') {
      escape = "\\u0026";
    } else if (i + 2 < encoded.size() && encoded[i + 1] == '\x80' &&
               (encoded[i + 2] == '\xA8' || encoded[i + 2] == '\xA9')) {
      escape = encoded[i + 2] == '\xA8' ? "\\u2028" : "\\u2029";
      length = 3;
    }
    if (!escape) continue;
    out.append(encoded, run, i - run);
    out += escape;
    i += length - 1;
    run = i + 1;
  }
  out.append(encoded, run, std::string::npos);
  return out;
}

template <class Json>
std::string encode(const Json& value, int indent) {
  return escapeMarkup(value.dump(indent, ' ', false, nlohmann::json::error_handler_t::replace));
}

}  // namespace

std::string markupSafeJSON(std::string_view jsonText) { return escapeMarkup(jsonText); }

// A scan of the text, since nlohmann's parser callback is far too slow for this.
int jsonNestingDepth(std::string_view text) {
  int depth = 0, deepest = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '"') {
      // Jump to the closing quote: the first one after an even run of backslashes.
      for (;;) {
        const std::size_t quote = text.find('"', i + 1);
        if (quote == std::string_view::npos) return deepest;
        std::size_t slashes = 0;
        while (text[quote - 1 - slashes] == '\\') ++slashes;
        i = quote;
        if (slashes % 2 == 0) break;
      }
    } else if (c == '[' || c == '{') {
      deepest = std::max(deepest, ++depth);
    } else if (c == ']' || c == '}') {
      --depth;
    }
  }
  return deepest;
}

std::string encodeJSON(const nlohmann::json& value, int indent) { return encode(value, indent); }
std::string encodeJSON(const nlohmann::ordered_json& value, int indent) {
  return encode(value, indent);
}

}  // namespace kelvane
