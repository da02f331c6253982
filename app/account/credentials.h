// Credentials: the paired account as this computer keeps it, and its JSON form (the
// content of the protected credentials file). Plain value; the pairing manager owns the
// live one and others read copies under its lock.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "app/base/error.h"

namespace kelvane {

struct Credentials {
  std::string token;       // "token": non-empty exactly when paired
  std::string libraryKey;  // "library_key": 32 bytes, standard Base64 with padding
  std::int64_t identity = 0;
  std::string username;
  std::string deviceID;  // "device_id"

  [[nodiscard]] bool paired() const { return !token.empty(); }
  bool operator==(const Credentials&) const = default;
};

// The JSON object with the keys "token", "library_key", "identity", "username", "device_id".
[[nodiscard]] std::string encodeCredentials(const Credentials& creds);
// Reads that object; missing members stay empty or zero, wrong types or other text fail.
[[nodiscard]] Result<Credentials> decodeCredentials(std::string_view text);
// The 32 bytes of `libraryKey`, or nothing when it does not decode or has another length.
[[nodiscard]] std::optional<std::string> libraryKeyBytes(const Credentials& creds);

}  // namespace kelvane
