// AES-256-GCM over raw bytes in one layout, nonce (12) ‖ ciphertext ‖ tag (16), with
// associated data: the one cipher of sealed records and of the user data protection.
// Pure functions, safe for concurrent use.
#pragma once

#include <array>
#include <cstddef>
#include <string>
#include <string_view>

#include "app/base/error.h"

namespace kelvane {

inline constexpr std::size_t kGcmKeySize = 32;
inline constexpr std::size_t kGcmNonceSize = 12;
inline constexpr std::size_t kGcmTagSize = 16;
// The cipher's own wording for bytes that fail authentication (wrong key, wrong associated
// data or changed bytes are not told apart).
inline constexpr char kGcmAuthFailed[] = "cipher: message authentication failed";

using GcmNonce = std::array<unsigned char, kGcmNonceSize>;

// `plaintext` encrypted under `key` (32 bytes; another length fails) with `aad`.
[[nodiscard]] Result<std::string> gcmSeal(std::string_view key, const GcmNonce& nonce,
                                          std::string_view aad, std::string_view plaintext);
// The plaintext of `record` (at least nonce and tag long; the caller checks that first).
[[nodiscard]] Result<std::string> gcmOpen(std::string_view key, std::string_view record,
                                          std::string_view aad);

}  // namespace kelvane
