/*
 * Wraps OpenSSL's hashing, Base64 and random generator in functions over strings and spans. The
 * hexadecimal forms share hexLower, and randomHex draws from randomBytes. Bad text given to a
 * decoder or checker is an ordinary result, while a failed HMAC or random source ends the process.
 */
#include "app/base/digest.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/rand.h>
#include <openssl/sha.h>

#include <cstdio>
#include <cstdlib>
#include <vector>

namespace kelvane {

std::string hexLower(std::span<const unsigned char> bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out(bytes.size() * 2, '\0');
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    // The high four bits pick the first digit and the low four the second: 0xa3 becomes "a3".
    out[2 * i] = kDigits[bytes[i] >> 4];
    out[2 * i + 1] = kDigits[bytes[i] & 0x0f];
  }
  return out;
}

std::string sha256Hex(std::string_view data) {
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(data.data()), data.size(), digest);
  return hexLower(digest);
}

// The result is binary and may contain zero bytes, so it must be handled by its size and not as a
// C string.
std::string hmacSHA256(std::string_view key, std::string_view data) {
  std::string out(SHA256_DIGEST_LENGTH, '\0');
  unsigned int length = 0;
  if (HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()),
           reinterpret_cast<const unsigned char*>(data.data()), data.size(),
           reinterpret_cast<unsigned char*>(out.data()), &length) == nullptr ||
      length != SHA256_DIGEST_LENGTH) {
    // Only an allocation failure inside OpenSSL gets here; nothing can go on without it.
    std::fputs("Kelvane Podcasts: HMAC-SHA256 failed\n", stderr);
    std::abort();
  }
  return out;
}

bool isHex(std::string_view text, std::size_t length) {
  if (text.size() != length) return false;
  for (char c : text) {
    const bool digit = c >= '0' && c <= '9';
    const bool lower = c >= 'a' && c <= 'f';
    const bool upper = c >= 'A' && c <= 'F';
    if (!digit && !lower && !upper) return false;
  }
  return true;
}

std::string encodeBase64(std::string_view bytes) {
  // Every started group of three bytes gives four characters, and the extra byte is for the NUL
  // that EVP_EncodeBlock appends. 28 bytes need 40 characters plus one; the resize drops the NUL.
  std::string out(4 * ((bytes.size() + 2) / 3) + 1, '\0');
  const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                reinterpret_cast<const unsigned char*>(bytes.data()),
                                static_cast<int>(bytes.size()));
  out.resize(static_cast<std::size_t>(n));
  return out;
}

std::optional<std::string> decodeBase64(std::string_view text) {
  if (text.size() % 4 != 0) return std::nullopt;
  // EVP_DecodeBlock skips blanks at the ends and counts padding as data; both are
  // settled here first.
  std::size_t padding = 0;
  // Counts two at most, so a third "=" is left for the alphabet check below to refuse.
  while (padding < 2 && padding < text.size() && text[text.size() - 1 - padding] == '=')
    ++padding;
  for (std::size_t i = 0; i + padding < text.size(); ++i) {
    const char c = text[i];
    const bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') ||
                    (c >= '0' && c <= '9') || c == '+' || c == '/';
    if (!ok) return std::nullopt;
  }
  if (text.empty()) return std::string();
  std::string out(text.size() / 4 * 3, '\0');
  const int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                reinterpret_cast<const unsigned char*>(text.data()),
                                static_cast<int>(text.size()));
  // The decoder yields three bytes for each four characters, padding included, so the padding is
  // cut off afterwards: "TQ==" decodes to three bytes and is trimmed to "M".
  if (n < 0 || static_cast<std::size_t>(n) != out.size()) return std::nullopt;
  out.resize(out.size() - padding);
  return out;
}

void randomBytes(std::span<unsigned char> out) {
  if (out.empty()) return;
  if (RAND_bytes(out.data(), static_cast<int>(out.size())) != 1) {
    std::fputs("Kelvane Podcasts: the system's random source failed\n", stderr);
    std::abort();
  }
}

std::string randomHex(std::size_t count) {
  std::vector<unsigned char> bytes(count);
  randomBytes(bytes);
  return hexLower(bytes);
}

bool equalConstantTime(std::string_view a, std::string_view b) {
  // CRYPTO_memcmp reads the same number of bytes from both sides, so the sizes must match before
  // it runs.
  if (a.size() != b.size()) return false;
  return CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

}  // namespace kelvane
