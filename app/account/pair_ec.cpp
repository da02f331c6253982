#include "app/account/pair_ec.h"

#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/x509.h>

#include <array>
#include <cstdlib>
#include <cstdio>

#include "app/base/digest.h"

namespace kelvane {
namespace {

constexpr std::size_t kWrapKeySize = 32;

struct PKeyCtxFree {
  void operator()(EVP_PKEY_CTX* c) const { EVP_PKEY_CTX_free(c); }
};
using PKeyCtx = std::unique_ptr<EVP_PKEY_CTX, PKeyCtxFree>;

// OpenSSL's reason for the last failure, for the error's detail.
std::string sslReason() {
  const unsigned long code = ERR_get_error();
  ERR_clear_error();
  if (code == 0) return {};
  std::array<char, 256> text{};
  ERR_error_string_n(code, text.data(), text.size());
  return text.data();
}

Result<std::string> publicDER(EVP_PKEY* key) {
  unsigned char* der = nullptr;
  const int n = i2d_PUBKEY(key, &der);
  if (n <= 0) return makeError(ErrorKind::internal, "chave pública ilegível", sslReason());
  std::string out(reinterpret_cast<const char*>(der), static_cast<std::size_t>(n));
  OPENSSL_free(der);
  return out;
}

std::string groupName(EVP_PKEY* key) {
  std::array<char, 80> name{};
  std::size_t len = 0;
  if (EVP_PKEY_get_utf8_string_param(key, OSSL_PKEY_PARAM_GROUP_NAME, name.data(), name.size(),
                                     &len) != 1) {
    return {};
  }
  return std::string(name.data(), len);
}

// Curves on which an elliptic-curve signature key also serves for key agreement.
bool agreementCurve(std::string_view group) {
  return group == "prime256v1" || group == "secp384r1" || group == "secp521r1";
}

}  // namespace

void PKeyFree::operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }

Result<ECDHKeyPair> generateP256() {
  PKey key(EVP_EC_gen("P-256"));
  if (!key) return makeError(ErrorKind::internal, "geração de chave falhou", sslReason());
  auto der = publicDER(key.get());
  if (!der) return std::unexpected(der.error());
  return ECDHKeyPair{std::move(key), std::move(*der)};
}

Result<ECDHKeyPair> keyPairFromPKCS8(std::string_view der) {
  const auto* p = reinterpret_cast<const unsigned char*>(der.data());
  PKey key(d2i_AutoPrivateKey(nullptr, &p, static_cast<long>(der.size())));
  if (!key || EVP_PKEY_get_base_id(key.get()) != EVP_PKEY_EC) {
    return makeError(ErrorKind::invalid, kKeyInvalid, sslReason());
  }
  auto pub = publicDER(key.get());
  if (!pub) return std::unexpected(pub.error());
  return ECDHKeyPair{std::move(key), std::move(*pub)};
}

Result<ECDHPublicKey> parseECDH(std::string_view text) {
  const auto der = decodeBase64(text);
  if (!der) return invalid("Base64 inválido");
  const auto* p = reinterpret_cast<const unsigned char*>(der->data());
  PKey key(d2i_PUBKEY(nullptr, &p, static_cast<long>(der->size())));
  if (!key || p != reinterpret_cast<const unsigned char*>(der->data()) + der->size()) {
    return makeError(ErrorKind::invalid, "chave pública DER inválida", sslReason());
  }
  switch (EVP_PKEY_get_base_id(key.get())) {
    case EVP_PKEY_X25519:
    case EVP_PKEY_X448:
      // Already agreement keys, but not on P-256.
      return invalid(kCurveInvalid);
    case EVP_PKEY_EC:
      // A key on P-384 or P-521 passes here and fails at the agreement with a P-256 key.
      if (!agreementCurve(groupName(key.get()))) return invalid(kCurveInvalid);
      return ECDHPublicKey{std::move(key)};
    default:
      return invalid(kKeyInvalid);
  }
}

Result<std::string> agreeECDH(const ECDHKeyPair& own, const ECDHPublicKey& peer) {
  PKeyCtx ctx(EVP_PKEY_CTX_new(own.key.get(), nullptr));
  std::size_t len = 0;
  if (!ctx || EVP_PKEY_derive_init(ctx.get()) != 1 ||
      EVP_PKEY_derive_set_peer(ctx.get(), peer.key.get()) != 1 ||
      EVP_PKEY_derive(ctx.get(), nullptr, &len) != 1) {
    return makeError(ErrorKind::invalid, "acordo de chaves ECDH falhou", sslReason());
  }
  std::string secret(len, '\0');
  if (EVP_PKEY_derive(ctx.get(), reinterpret_cast<unsigned char*>(secret.data()), &len) != 1) {
    return makeError(ErrorKind::invalid, "acordo de chaves ECDH falhou", sslReason());
  }
  secret.resize(len);
  return secret;
}

std::string pairingSalt() {
  // A protocol constant shared with the phone, assembled here rather than kept as one text.
  std::string salt;
  for (const char* part : {"kelvane", "pair", "salt", "v1"}) {
    if (!salt.empty()) salt += '-';
    salt += part;
  }
  return salt;
}

std::string wrapKey(std::string_view secret, std::string_view info) {
  // HKDF-SHA256 (RFC 5869) with one block of output, written as its two HMAC steps: the
  // library's HKDF refuses an empty secret, and this must hold for any input.
  std::string prk = hmacSHA256(pairingSalt(), secret);
  std::string expand(info);
  expand += '\x01';
  std::string out = hmacSHA256(prk, expand);
  OPENSSL_cleanse(prk.data(), prk.size());
  return out.substr(0, kWrapKeySize);
}

}  // namespace kelvane
