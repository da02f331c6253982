#include "app/base/json_text.h"

namespace kelvane {
namespace {

// "<", ">" and "&" and the two line separators occur in JSON text only inside strings,
// so a pass over the encoded text rewrites exactly the characters inside strings.
std::string escapeMarkup(const std::string& encoded) {
  std::string out;
  out.reserve(encoded.size() + encoded.size() / 16);
  for (std::size_t i = 0; i < encoded.size(); ++i) {
    const char c = encoded[i];
    switch (c) {
      case '<': out += "\\u003c"; break;
      case '>': out += "\\u003e"; break;
      case '&': out += "\\u0026"; break;
      case '\xE2':
        if (i + 2 < encoded.size() && encoded[i + 1] == '\x80' &&
            (encoded[i + 2] == '\xA8' || encoded[i + 2] == '\xA9')) {
          out += encoded[i + 2] == '\xA8' ? "\\u2028" : "\\u2029";
          i += 2;
          break;
        }
        out += c;
        break;
      default: out += c;
    }
  }
  return out;
}

template <class Json>
std::string encode(const Json& value, int indent) {
  return escapeMarkup(value.dump(indent, ' ', false, nlohmann::json::error_handler_t::replace));
}

}  // namespace

std::string encodeJSON(const nlohmann::json& value, int indent) { return encode(value, indent); }
std::string encodeJSON(const nlohmann::ordered_json& value, int indent) {
  return encode(value, indent);
}

}  // namespace kelvane
