// Sealed records: standard Base64 of nonce (12 bytes) ‖ AES-256-GCM ciphertext ‖ tag (16),
// with a label as associated data that the reader rebuilds (it is not stored), and the
// labels in use. Pure functions, safe for concurrent use.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include "app/base/aes_gcm.h"
#include "app/base/error.h"

namespace kelvane {

inline constexpr char kSealedInvalid[] = "dados cifrados inválidos";
// A record that fails authentication (wrong key, wrong label or a changed record are not
// told apart) gives the cipher's own error.
inline constexpr const char* kSealedAuthFailed = kGcmAuthFailed;
inline constexpr std::size_t kNonceSize = kGcmNonceSize;
inline constexpr std::size_t kTagSize = kGcmTagSize;

// Seals `payload` under `key` (32 bytes; another length fails with the cipher's error)
// and `label`, with a fresh random nonce.
[[nodiscard]] Result<std::string> seal(std::string_view key, std::string_view payload,
                                       std::string_view label);
// The same with a given nonce: for interop vectors only, never for real records.
[[nodiscard]] Result<std::string> sealWithNonce(std::string_view key, std::string_view payload,
                                                std::string_view label,
                                                const std::array<unsigned char, kNonceSize>& nonce);
// Opens a record. Not Base64 or under 28 bytes: kSealedInvalid; failed authentication:
// kSealedAuthFailed; a bad key length: the cipher's error.
[[nodiscard]] Result<std::string> unseal(std::string_view key, std::string_view sealed,
                                         std::string_view label);

// The labels, by use.
[[nodiscard]] std::string pairLabel(std::string_view code);
[[nodiscard]] std::string libraryLabel(std::int64_t identity);
[[nodiscard]] std::string recoveryLabel(std::string_view sessionID);
[[nodiscard]] std::string progressLabel(std::int64_t identity, std::string_view rowKey);
[[nodiscard]] std::string catalogLabel(std::int64_t identity, std::string_view rowKey);
[[nodiscard]] std::string downloadLabel(std::int64_t identity, std::string_view rowKey);
[[nodiscard]] std::string preferencesLabel(std::int64_t identity, std::string_view name);
// The key that carries the library key during a recovery: SHA-256 of
// "kelvane-recovery-wrap-v1:" + the recovery secret (32 bytes).
[[nodiscard]] std::string recoveryKey(std::string_view secret);

}  // namespace kelvane
