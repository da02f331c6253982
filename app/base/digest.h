// Hashing, hexadecimal, Base64 and the process's source of random bytes (OpenSSL).
// All functions are safe for concurrent use. A failure of the random source
// aborts the process: nothing here can continue safely without it.
#pragma once

#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace kelvane {

// Lower-case hexadecimal, high nibble first.
[[nodiscard]] std::string hexLower(std::span<const unsigned char> bytes);
[[nodiscard]] std::string sha256Hex(std::string_view data);
// HMAC-SHA-256 of `data` under `key`: 32 raw bytes.
[[nodiscard]] std::string hmacSHA256(std::string_view key, std::string_view data);
// True when `text` has exactly `length` hexadecimal characters (either case).
[[nodiscard]] bool isHex(std::string_view text, std::size_t length);

// Standard Base64 (RFC 4648: "+", "/", padded with "=").
[[nodiscard]] std::string encodeBase64(std::string_view bytes);
// Strict: only the standard alphabet, padded to a multiple of four, no blanks.
[[nodiscard]] std::optional<std::string> decodeBase64(std::string_view text);

void randomBytes(std::span<unsigned char> out);
// `count` random bytes written as 2*count lower-case hexadecimal characters.
[[nodiscard]] std::string randomHex(std::size_t count);
// Constant-time comparison of two texts (the length is not secret).
[[nodiscard]] bool equalConstantTime(std::string_view a, std::string_view b);

}  // namespace kelvane
