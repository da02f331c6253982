// The pairing's key agreement: P-256 key pairs, the phone's public key (`parseECDH`), the
// raw ECDH secret (`agreeECDH`) and the hand-over key derived from it (`wrapKey`).
// Pure functions, safe for concurrent use. Key values own their OpenSSL key and are
// move-only.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "app/base/error.h"

using EVP_PKEY = struct evp_pkey_st;

namespace kelvane {

inline constexpr char kCurveInvalid[] = "curva inválida";
inline constexpr char kKeyInvalid[] = "chave inválida";

struct PKeyFree {
  void operator()(EVP_PKEY* key) const;
};
using PKey = std::unique_ptr<EVP_PKEY, PKeyFree>;

// A key-agreement public key of the other side (an elliptic-curve key).
struct ECDHPublicKey {
  PKey key;
};
// A key pair of this side; `publicDER` is its DER SubjectPublicKeyInfo.
struct ECDHKeyPair {
  PKey key;
  std::string publicDER;
};

// A fresh P-256 key pair.
[[nodiscard]] Result<ECDHKeyPair> generateP256();
// A key pair from a DER PKCS#8 private key (test vectors, the phone simulator).
[[nodiscard]] Result<ECDHKeyPair> keyPairFromPKCS8(std::string_view der);

// Reads standard Base64 of a DER SubjectPublicKeyInfo. Base64 and DER errors come back as
// they are; an X25519 (or X448) key gives kCurveInvalid, an elliptic-curve key on a curve
// without key agreement too; any other kind (RSA, Ed25519, DSA ...) gives kKeyInvalid.
[[nodiscard]] Result<ECDHPublicKey> parseECDH(std::string_view text);
// The raw shared secret (the x coordinate, 32 bytes on P-256); keys on different curves fail.
[[nodiscard]] Result<std::string> agreeECDH(const ECDHKeyPair& own, const ECDHPublicKey& peer);

// The pairing protocol's salt: 20 ASCII bytes, the same on the desktop and the phone.
[[nodiscard]] std::string pairingSalt();
// HKDF-SHA256 of `secret` with the pairing salt and `info`: 32 bytes.
[[nodiscard]] std::string wrapKey(std::string_view secret, std::string_view info);

}  // namespace kelvane
