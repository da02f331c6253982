/*
 * Seals short payloads with AES-GCM into Base64 text and opens them again, and builds the labels
 * and the recovery key that go with them. Sealing draws a fresh nonce, and the record carries it,
 * so opening needs just the key, the text and the same label. Each label names a purpose and its
 * owner or session, which keeps a record from being opened as one of another kind.
 */
#include "app/account/sealed_record.h"

#include <openssl/sha.h>

#include "app/base/aes_gcm.h"
#include "app/base/digest.h"

namespace kelvane {
namespace {

std::string cat(std::string_view a, std::string_view b) {
  std::string out(a);
  out += b;
  return out;
}

// For "progress", identity 42 and key "k" this gives "kelvane-progress-v1:42:k". The key comes
// last, so colons inside it cannot be confused with the separators.
std::string rowLabel(std::string_view channel, std::int64_t identity, std::string_view key) {
  return "kelvane-" + std::string(channel) + "-v1:" + std::to_string(identity) + ":" +
         std::string(key);
}

}  // namespace

// The caller must not use a nonce twice with the same key: GCM loses both secrecy and authenticity
// when one repeats.
Result<std::string> sealWithNonce(std::string_view key, std::string_view payload,
                                  std::string_view label,
                                  const std::array<unsigned char, kNonceSize>& nonce) {
  auto record = gcmSeal(key, nonce, label, payload);
  if (!record) return std::unexpected(record.error());
  return encodeBase64(*record);
}

Result<std::string> seal(std::string_view key, std::string_view payload,
                         std::string_view label) {
  std::array<unsigned char, kNonceSize> nonce{};
  randomBytes(nonce);
  return sealWithNonce(key, payload, label, nonce);
}

Result<std::string> unseal(std::string_view key, std::string_view sealed,
                           std::string_view label) {
  // The key is checked first, as the cipher is made before the text is read.
  if (key.size() != kGcmKeySize) return gcmOpen(key, {}, label);
  const auto record = decodeBase64(sealed);
  // A shorter record cannot hold a nonce and a tag. One of exactly that length is let through, as
  // it stands for an empty payload.
  if (!record || record->size() < kNonceSize + kTagSize) return invalid(kSealedInvalid);
  return gcmOpen(key, *record, label);
}

std::string pairLabel(std::string_view code) { return cat("kelvane-pair-v1:", code); }
std::string libraryLabel(std::int64_t identity) {
  return "kelvane-library-v1:" + std::to_string(identity);
}
std::string recoveryLabel(std::string_view sessionID) {
  return cat("kelvane-recovery-v1:", sessionID);
}
std::string progressLabel(std::int64_t identity, std::string_view rowKey) {
  return rowLabel("progress", identity, rowKey);
}
std::string catalogLabel(std::int64_t identity, std::string_view rowKey) {
  return rowLabel("catalog", identity, rowKey);
}
std::string downloadLabel(std::int64_t identity, std::string_view rowKey) {
  return rowLabel("download", identity, rowKey);
}
std::string preferencesLabel(std::int64_t identity, std::string_view name) {
  return rowLabel("preferences", identity, name);
}

// The prefix makes this differ from `recoveryDigest` of the same secret. That digest is the
// session's name and is known to the backend, so without the prefix the backend would hold the
// sealing key.
std::string recoveryKey(std::string_view secret) {
  const std::string text = cat("kelvane-recovery-wrap-v1:", secret);
  // Raw digest bytes, 32 of them, not hexadecimal text: the cipher checks the key's length.
  std::string digest(SHA256_DIGEST_LENGTH, '\0');
  SHA256(reinterpret_cast<const unsigned char*>(text.data()), text.size(),
         reinterpret_cast<unsigned char*>(digest.data()));
  return digest;
}

}  // namespace kelvane
