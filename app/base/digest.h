// Hashing, hexadecimal and the process's source of random bytes (OpenSSL).
// All functions are safe for concurrent use. A failure of the random source
// aborts the process: nothing here can continue safely without it.
#pragma once

#include <cstddef>
#include <span>
#include <string>
#include <string_view>

namespace kelvane {

// Lower-case hexadecimal, high nibble first.
[[nodiscard]] std::string hexLower(std::span<const unsigned char> bytes);
[[nodiscard]] std::string sha256Hex(std::string_view data);
// True when `text` has exactly `length` hexadecimal characters (either case).
[[nodiscard]] bool isHex(std::string_view text, std::size_t length);

void randomBytes(std::span<unsigned char> out);
// `count` random bytes written as 2*count lower-case hexadecimal characters.
[[nodiscard]] std::string randomHex(std::size_t count);
// Constant-time comparison of two texts (the length is not secret).
[[nodiscard]] bool equalConstantTime(std::string_view a, std::string_view b);

}  // namespace kelvane
