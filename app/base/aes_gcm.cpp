/*
 * Encrypts and decrypts with OpenSSL's EVP interface. Both directions get a context from
 * makeCipher, which checks the key length and fixes the algorithm and nonce length, then supply
 * key and nonce, associated data, text and tag in that order. No state outlives a call.
 */
#include "app/base/aes_gcm.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>

#include <algorithm>
#include <memory>

namespace kelvane {
namespace {

// Lets unique_ptr release the context on every return path, early failures included.
struct CipherFree {
  void operator()(EVP_CIPHER_CTX* c) const { EVP_CIPHER_CTX_free(c); }
};
using Cipher = std::unique_ptr<EVP_CIPHER_CTX, CipherFree>;

const unsigned char* bytes(std::string_view s) {
  return reinterpret_cast<const unsigned char*>(s.data());
}

// AES-256 only: every key in the system is 32 bytes.
Result<Cipher> makeCipher(std::string_view key, bool encrypt) {
  if (key.size() != kGcmKeySize) {
    return invalid("crypto/aes: invalid key size " + std::to_string(key.size()));
  }
  Cipher c(EVP_CIPHER_CTX_new());
  // Key and nonce are left null here because the nonce length has to be set before a nonce is
  // given; the callers supply both in a second init.
  if (!c ||
      EVP_CipherInit_ex(c.get(), EVP_aes_256_gcm(), nullptr, nullptr, nullptr,
                        encrypt ? 1 : 0) != 1 ||
      EVP_CIPHER_CTX_ctrl(c.get(), EVP_CTRL_GCM_SET_IVLEN, kGcmNonceSize, nullptr) != 1) {
    return internal("cipher: AES-GCM unavailable");
  }
  return c;
}

}  // namespace

Result<std::string> gcmSeal(std::string_view key, const GcmNonce& nonce, std::string_view aad,
                            std::string_view plaintext) {
  auto c = makeCipher(key, true);
  if (!c) return std::unexpected(c.error());
  // Allocated at full size so that OpenSSL writes straight into place: 5 bytes of text make 33,
  // with ciphertext at offset 12 and the tag at 17.
  std::string record(kGcmNonceSize + plaintext.size() + kGcmTagSize, '\0');
  auto* out = reinterpret_cast<unsigned char*>(record.data());
  std::copy(nonce.begin(), nonce.end(), out);
  int n = 0;
  int tail = 0;
  // A null cipher keeps the one already chosen. The update with a null output only authenticates
  // its input, and must come before the text. The tag can be read only after the final call.
  if (EVP_CipherInit_ex(c->get(), nullptr, nullptr, bytes(key), nonce.data(), 1) != 1 ||
      EVP_EncryptUpdate(c->get(), nullptr, &n, bytes(aad), static_cast<int>(aad.size())) != 1 ||
      EVP_EncryptUpdate(c->get(), out + kGcmNonceSize, &n, bytes(plaintext),
                        static_cast<int>(plaintext.size())) != 1 ||
      EVP_EncryptFinal_ex(c->get(), out + kGcmNonceSize + n, &tail) != 1 ||
      EVP_CIPHER_CTX_ctrl(c->get(), EVP_CTRL_GCM_GET_TAG, kGcmTagSize,
                          out + kGcmNonceSize + plaintext.size()) != 1) {
    return internal("cipher: encryption failed");
  }
  return record;
}

Result<std::string> gcmOpen(std::string_view key, std::string_view record,
                            std::string_view aad) {
  auto c = makeCipher(key, false);
  if (!c) return std::unexpected(c.error());
  // Keeps the subtraction below from wrapping around. A record of exactly 28 bytes passes and
  // holds an empty text.
  if (record.size() < kGcmNonceSize + kGcmTagSize) return invalid(kGcmAuthFailed);
  const auto* in = bytes(record);
  const std::size_t n = record.size() - kGcmNonceSize - kGcmTagSize;
  std::string plaintext(n, '\0');
  auto* out = reinterpret_cast<unsigned char*>(plaintext.data());
  int len = 0;
  // Copied out: OpenSSL's tag control takes a writable pointer.
  std::array<unsigned char, kGcmTagSize> tag{};
  std::copy(in + kGcmNonceSize + n, in + record.size(), tag.begin());
  // The update writes plaintext before anything is authenticated; only the final call compares the
  // tag, so the result must not be used until it succeeds.
  if (EVP_CipherInit_ex(c->get(), nullptr, nullptr, bytes(key), in, 0) != 1 ||
      EVP_DecryptUpdate(c->get(), nullptr, &len, bytes(aad), static_cast<int>(aad.size())) !=
          1 ||
      EVP_DecryptUpdate(c->get(), out, &len, in + kGcmNonceSize, static_cast<int>(n)) != 1 ||
      EVP_CIPHER_CTX_ctrl(c->get(), EVP_CTRL_GCM_SET_TAG, kGcmTagSize, tag.data()) != 1 ||
      EVP_DecryptFinal_ex(c->get(), out + len, &len) != 1) {
    // Wipes the unauthenticated plaintext; OPENSSL_cleanse is not optimised away as a plain memset
    // could be.
    OPENSSL_cleanse(plaintext.data(), plaintext.size());
    return invalid(kGcmAuthFailed);
  }
  return plaintext;
}

}  // namespace kelvane
