/*
 * Converts Credentials to and from the JSON text that the pairing manager protects and stores, and
 * extracts the raw library key; one member of the wrong type fails the whole decoding.
 */
#include "app/account/credentials.h"

#include <nlohmann/json.hpp>

#include "app/account/json_fields.h"
#include "app/base/digest.h"
#include "app/base/json_text.h"

namespace kelvane {

std::string encodeCredentials(const Credentials& creds) {
  nlohmann::ordered_json j;
  j["token"] = creds.token;
  j["library_key"] = creds.libraryKey;
  j["identity"] = creds.identity;
  j["username"] = creds.username;
  j["device_id"] = creds.deviceID;
  return encodeJSON(j);
}

Result<Credentials> decodeCredentials(std::string_view text) {
  const auto j = nlohmann::json::parse(text, nullptr, false);
  Credentials c;
  using json_fields::read;
  // A missing token still decodes, giving an unpaired record, since read leaves absent members
  // untouched.
  if (j.is_discarded() || !j.is_object() || !read(j, "token", c.token) ||
      !read(j, "library_key", c.libraryKey) || !read(j, "identity", c.identity) ||
      !read(j, "username", c.username) || !read(j, "device_id", c.deviceID)) {
    return invalid("credenciais inválidas");
  }
  return c;
}

std::optional<std::string> libraryKeyBytes(const Credentials& creds) {
  std::optional<std::string> key = decodeBase64(creds.libraryKey);
  // Any other length becomes nothing, so callers never get a short key.
  if (!key || key->size() != 32) key.reset();
  return key;
}

}  // namespace kelvane
