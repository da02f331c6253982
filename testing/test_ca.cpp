/*
 * Builds a two-level certificate chain in memory and returns it as PEM text. makeTestCA creates a
 * self-signed CA, then a leaf with its own key, signed with the CA's key. Both certificates go
 * through the same order: newCert fills in the fields, addExtension adds the extensions, X509_sign
 * seals the result. OpenSSL objects sit in owning pointers, and a failure that is checked ends in
 * die.
 */
#include "testing/test_ca.h"

#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <cstdio>
#include <cstdlib>
#include <memory>

namespace kelvane::testing {
namespace {

[[noreturn]] void die(const char* what) {
  std::fprintf(stderr, "test CA: %s failed\n", what);
  std::abort();
}

template <class T, void (*F)(T*)>
struct Free {
  void operator()(T* p) const { F(p); }
};
using Key = std::unique_ptr<EVP_PKEY, Free<EVP_PKEY, EVP_PKEY_free>>;
using Cert = std::unique_ptr<X509, Free<X509, X509_free>>;
// BIO_free returns an int, so it does not fit Free's function parameter and needs a deleter of its
// own.
struct BioFree {
  void operator()(BIO* b) const { BIO_free(b); }
};
using Bio = std::unique_ptr<BIO, BioFree>;

Key newKey() {
  Key k(EVP_EC_gen("P-256"));
  if (!k) die("EVP_EC_gen");
  return k;
}

void addExtension(X509* cert, X509* issuer, int nid, const char* value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  // The context supplies the certificates for computed values: "hash" reads the subject's public
  // key, "keyid" the issuer's key identifier.
  X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
  if (ext == nullptr) die("X509V3_EXT_conf_nid");
  // X509_add_ext stores a copy (-1 appends it), so `ext` still has to be freed here.
  X509_add_ext(cert, ext, -1);
  X509_EXTENSION_free(ext);
}

Cert newCert(EVP_PKEY* key, const char* commonName, X509* issuer, long serial) {
  Cert c(X509_new());
  if (!c) die("X509_new");
  // Versions count from zero: 2 means X.509 v3, which extensions need.
  X509_set_version(c.get(), 2);
  ASN1_INTEGER_set(X509_get_serialNumber(c.get()), serial);
  X509_gmtime_adj(X509_getm_notBefore(c.get()), -3600);
  X509_gmtime_adj(X509_getm_notAfter(c.get()), 7 * 24 * 3600);
  X509_set_pubkey(c.get(), key);
  X509_NAME* name = X509_get_subject_name(c.get());
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>(commonName), -1, -1, 0);
  // Without an issuer the certificate names itself, so the CN must already be in `name` here.
  X509_set_issuer_name(c.get(), issuer != nullptr ? X509_get_subject_name(issuer) : name);
  return c;
}

std::string pem(const auto& write) {
  Bio bio(BIO_new(BIO_s_mem()));
  if (!bio || write(bio.get()) != 1) die("PEM write");
  char* data = nullptr;
  const long n = BIO_get_mem_data(bio.get(), &data);
  // The bytes belong to the BIO; the string copies them before it is freed.
  return std::string(data, static_cast<std::size_t>(n));
}

}  // namespace

TestCA makeTestCA(const std::vector<std::string>& hostNames) {
  Key caKey = newKey();
  Cert ca = newCert(caKey.get(), "Kelvane Test CA", nullptr, 1);
  addExtension(ca.get(), ca.get(), NID_basic_constraints, "critical,CA:TRUE");
  addExtension(ca.get(), ca.get(), NID_key_usage, "critical,keyCertSign,cRLSign");
  addExtension(ca.get(), ca.get(), NID_subject_key_identifier, "hash");
  // Signing comes last because the signature covers the extensions.
  if (X509_sign(ca.get(), caKey.get(), EVP_sha256()) == 0) die("X509_sign (CA)");

  Key leafKey = newKey();
  Cert leaf =
      newCert(leafKey.get(), hostNames.empty() ? "localhost" : hostNames[0].c_str(), ca.get(), 2);
  std::string names;
  // {"a.test", "b.test"} gives "DNS:a.test,DNS:b.test".
  for (const std::string& h : hostNames) names += (names.empty() ? "DNS:" : ",DNS:") + h;
  if (names.empty()) names = "DNS:localhost";
  addExtension(leaf.get(), ca.get(), NID_subject_alt_name, names.c_str());
  addExtension(leaf.get(), ca.get(), NID_basic_constraints, "CA:FALSE");
  addExtension(leaf.get(), ca.get(), NID_ext_key_usage, "serverAuth");
  // Needs the CA's subject key identifier, added above.
  addExtension(leaf.get(), ca.get(), NID_authority_key_identifier, "keyid");
  if (X509_sign(leaf.get(), caKey.get(), EVP_sha256()) == 0) die("X509_sign (leaf)");

  TestCA out;
  out.caPEM = pem([&](BIO* b) { return PEM_write_bio_X509(b, ca.get()); });
  out.leafPEM = pem([&](BIO* b) { return PEM_write_bio_X509(b, leaf.get()); });
  out.leafKeyPEM = pem([&](BIO* b) {
    return PEM_write_bio_PrivateKey(b, leafKey.get(), nullptr, nullptr, 0, nullptr, nullptr);
  });
  return out;
}

}  // namespace kelvane::testing
