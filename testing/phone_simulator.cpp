/*
 * Plays the phone's side of pairing, sealed exchange and account recovery against an
 * AccountBackend in the same process. The functions at the top turn a key, a label and a payload
 * into a Base64 record and back; the simulator's methods choose key and label and pass the records
 * to and from the backend. Row keys, rows and the library copy all hang on libraryKey_, and the
 * labels of rows and library copy also on identity_. Recovery has an order: a stage call leaves
 * the id and secret that completeRecovery needs, and that call then replaces the account fields.
 */
#include "testing/phone_simulator.h"

#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/rand.h>
#include <openssl/x509.h>

#include <cstdio>
#include <cstdlib>
#include <memory>

namespace kelvane::testing {
namespace {

// The pointer borrows from the viewed string and holds only as long as that string lives and keeps
// its buffer.
const unsigned char* bytes(std::string_view s) {
  return reinterpret_cast<const unsigned char*>(s.data());
}

// Nothing here can go on without OpenSSL.
[[noreturn]] void fatal(const char* what) {
  std::fprintf(stderr, "phone simulator: OpenSSL failed: %s\n", what);
  std::abort();
}

}  // namespace

namespace phone_crypto {
namespace {

// Frees the context on every way out, the early error return in open included.
struct CipherFree {
  void operator()(EVP_CIPHER_CTX* c) const { EVP_CIPHER_CTX_free(c); }
};
using Cipher = std::unique_ptr<EVP_CIPHER_CTX, CipherFree>;

// The salt every phone and computer uses, assembled when needed.
std::string pairSalt() {
  std::string salt = "kelvane";
  // Joins the parts with dashes into "kelvane-pair-salt-v1".
  for (const char* part : {"pair", "salt", "v1"}) salt.append("-").append(part);
  return salt;
}

}  // namespace

std::string base64(std::string_view data) {
  // Four characters for each started group of three bytes: 32 bytes give 4 * (34 / 3) = 44.
  // EVP_EncodeBlock also writes a closing NUL, which falls on the string's own terminator.
  std::string out(4 * ((data.size() + 2) / 3), '\0');
  const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()), bytes(data),
                                static_cast<int>(data.size()));
  out.resize(static_cast<std::size_t>(n));
  return out;
}

std::optional<std::string> unbase64(std::string_view text) {
  if (text.size() % 4 != 0) return std::nullopt;
  std::size_t pad = 0;
  // Checks the text first because EVP_DecodeBlock tolerates white space around it, which this
  // function must refuse. '=' may stand only in the last two places, and after one '=' nothing
  // else may follow, so "AB=C" fails at the C.
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    const bool alphabet = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') ||
                          (c >= '0' && c <= '9') || c == '+' || c == '/';
    if (c == '=' && i + 2 >= text.size()) {
      ++pad;
    } else if (!alphabet || pad > 0) {
      return std::nullopt;
    }
  }
  std::string out(text.size() / 4 * 3, '\0');
  const int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()), bytes(text),
                                static_cast<int>(text.size()));
  if (n < 0) return std::nullopt;
  // EVP_DecodeBlock counts padding as zero bytes: "Zg==" gives n = 3 with pad = 2, which leaves
  // the single byte "f". Empty text gives an empty string, not nullopt.
  out.resize(static_cast<std::size_t>(n) - pad);
  return out;
}

std::string sha256(std::string_view data) {
  // A SHA-256 digest is 32 bytes, so the string has its final size from the start and n is not
  // used afterwards.
  std::string out(32, '\0');
  unsigned int n = 0;
  if (EVP_Digest(data.data(), data.size(), reinterpret_cast<unsigned char*>(out.data()), &n,
                 EVP_sha256(), nullptr) != 1)
    fatal("sha256");
  return out;
}

std::string hex(std::string_view data) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  // The unsigned type matters: as a signed char, a byte from 0x80 up would be negative and index
  // in front of the table. 0xab becomes "ab".
  for (const unsigned char c : data) {
    out += kDigits[c >> 4];
    out += kDigits[c & 15];
  }
  return out;
}

std::string hmacSha256(std::string_view key, std::string_view data) {
  std::string out(32, '\0');
  unsigned int n = 0;
  if (!HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()), bytes(data), data.size(),
            reinterpret_cast<unsigned char*>(out.data()), &n))
    fatal("hmac");
  return out;
}

// The extract step takes the salt as HMAC key and the secret as data; the expand step then runs
// over info. One SHA-256 block already gives the 32 bytes an AES-256 key needs, so a single HMAC
// with the counter byte 1 replaces the expand loop. A longer output would need further blocks.
std::string wrapKey(std::string_view secret, std::string_view info) {
  // RFC 5869 with one block of output.
  const std::string prk = hmacSha256(pairSalt(), secret);
  std::string block(info);
  block += '\x01';
  return hmacSha256(prk, block);
}

// Builds nonce (12 bytes), ciphertext (as long as the payload) and tag (16 bytes) in one buffer,
// then encodes it. A 32-byte library key becomes 60 raw bytes and 80 Base64 characters. A wrong
// key or nonce length is a caller's mistake and aborts, unlike in open, which returns an error.
std::string sealWith(std::string_view key, std::string_view nonce, std::string_view payload,
                     std::string_view label) {
  if (key.size() != 32 || nonce.size() != 12) fatal("seal: key or nonce length");
  Cipher c(EVP_CIPHER_CTX_new());
  std::string out(nonce);
  out.resize(12 + payload.size() + 16);
  auto* at = reinterpret_cast<unsigned char*>(out.data()) + 12;
  int n = 0;
  // The order is fixed by GCM: the label goes in first, with a null output so that it is
  // authenticated but not written, then the payload, and the tag can be fetched only after the
  // final call. That call adds no bytes in GCM, so the tag starts right after the payload's
  // length.
  if (!c ||
      EVP_EncryptInit_ex(c.get(), EVP_aes_256_gcm(), nullptr, bytes(key), bytes(nonce)) != 1 ||
      EVP_EncryptUpdate(c.get(), nullptr, &n, bytes(label), static_cast<int>(label.size())) != 1 ||
      EVP_EncryptUpdate(c.get(), at, &n, bytes(payload), static_cast<int>(payload.size())) != 1 ||
      EVP_EncryptFinal_ex(c.get(), at + n, &n) != 1 ||
      EVP_CIPHER_CTX_ctrl(c.get(), EVP_CTRL_GCM_GET_TAG, 16, at + payload.size()) != 1)
    fatal("seal");
  return base64(out);
}

// Draws a fresh nonce for each record, since GCM loses its protection when a nonce repeats under
// one key. Sealing the same payload twice therefore gives different text.
std::string seal(std::string_view key, std::string_view payload, std::string_view label) {
  return sealWith(key, randomBytes(12), payload, label);
}

Result<std::string> open(std::string_view key, std::string_view sealed, std::string_view label) {
  const auto raw = unbase64(sealed);
  // 28 is the 12-byte nonce plus the 16-byte tag, the size of a record with an empty payload.
  // Anything shorter would make the subtraction below wrap around.
  if (!raw || raw->size() < 28 || key.size() != 32) return invalid("phone: not a sealed record");
  const std::string_view body = std::string_view(*raw).substr(12, raw->size() - 28);
  // A copy, because the control call that sets the tag takes a non-const pointer and raw is const.
  std::string tag = raw->substr(raw->size() - 16);
  std::string out(body.size(), '\0');
  Cipher c(EVP_CIPHER_CTX_new());
  int n = 0;
  auto* to = reinterpret_cast<unsigned char*>(out.data());
  // The first 12 bytes of raw serve as the nonce, which is GCM's default length. The update call
  // writes plaintext before anything is verified; the final call compares the tag, so out may be
  // returned only after it succeeds. A wrong key, a wrong label and a changed byte all end in the
  // same error.
  if (!c || EVP_DecryptInit_ex(c.get(), EVP_aes_256_gcm(), nullptr, bytes(key), bytes(*raw)) != 1 ||
      EVP_DecryptUpdate(c.get(), nullptr, &n, bytes(label), static_cast<int>(label.size())) != 1 ||
      EVP_DecryptUpdate(c.get(), to, &n, bytes(body), static_cast<int>(body.size())) != 1 ||
      EVP_CIPHER_CTX_ctrl(c.get(), EVP_CTRL_GCM_SET_TAG, 16, tag.data()) != 1 ||
      EVP_DecryptFinal_ex(c.get(), to + n, &n) != 1)
    return invalid("phone: the record does not open");
  return out;
}

std::string randomBytes(std::size_t count) {
  std::string out(count, '\0');
  if (RAND_bytes(reinterpret_cast<unsigned char*>(out.data()), static_cast<int>(count)) != 1)
    fatal("random");
  return out;
}

std::string recoveryProof(std::string_view secret, std::string_view id,
                          std::string_view fingerprint, std::string_view deviceRef) {
  // The line breaks keep neighbouring fields apart: without them "ab" and "c" would give the same
  // proof as "a" and "bc". No break follows the last field.
  return hex(hmacSha256(secret, std::string(id) + "\n" + std::string(fingerprint) + "\n" +
                                    std::string(deviceRef)));
}

}  // namespace phone_crypto

namespace {

using namespace phone_crypto;

struct KeyFree {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
using Key = std::unique_ptr<EVP_PKEY, KeyFree>;
struct DeriveFree {
  void operator()(EVP_PKEY_CTX* c) const { EVP_PKEY_CTX_free(c); }
};

Key newP256() {
  Key key(EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256"));
  if (!key) fatal("P-256 key");
  return key;
}

std::string derOf(EVP_PKEY* key) {
  // With a null pointer i2d_PUBKEY allocates the buffer itself, so the bytes are copied out and
  // the buffer is released with OPENSSL_free.
  unsigned char* der = nullptr;
  const int n = i2d_PUBKEY(key, &der);
  if (n <= 0) fatal("DER");
  std::string out(reinterpret_cast<char*>(der), static_cast<std::size_t>(n));
  OPENSSL_free(der);
  return out;
}

// The type is tested first, so the group name is asked of EC keys alone. "prime256v1" is OpenSSL's
// name for P-256.
bool isP256(EVP_PKEY* key) {
  char group[64] = {};
  std::size_t length = 0;
  return EVP_PKEY_get_base_id(key) == EVP_PKEY_EC &&
         EVP_PKEY_get_utf8_string_param(key, OSSL_PKEY_PARAM_GROUP_NAME, group, sizeof group,
                                        &length) == 1 &&
         std::string_view(group) == "prime256v1";
}

// The computer's key from its Base64 DER, when it is a P-256 key.
Result<Key> computerKey(std::string_view base64DER) {
  const auto der = unbase64(base64DER);
  if (!der) return invalid("phone: the computer's key is not Base64");
  // d2i_PUBKEY moves the pointer it is given past what it has read, so it gets a separate one.
  const auto* p = reinterpret_cast<const unsigned char*>(der->data());
  Key key(d2i_PUBKEY(nullptr, &p, static_cast<long>(der->size())));
  if (!key || !isP256(key.get())) return invalid("phone: the computer's key is not a P-256 key");
  return key;
}

// Both keys must already be known to be P-256, as agree and approvePairing make sure. A peer on
// another curve would fail in EVP_PKEY_derive_set_peer and abort the program instead of returning
// an error.
std::string sharedSecret(EVP_PKEY* own, EVP_PKEY* peer) {
  std::unique_ptr<EVP_PKEY_CTX, DeriveFree> c(EVP_PKEY_CTX_new(own, nullptr));
  std::size_t n = 0;
  if (!c || EVP_PKEY_derive_init(c.get()) != 1 || EVP_PKEY_derive_set_peer(c.get(), peer) != 1 ||
      EVP_PKEY_derive(c.get(), nullptr, &n) != 1)
    fatal("ECDH");
  std::string secret(n, '\0');
  if (EVP_PKEY_derive(c.get(), reinterpret_cast<unsigned char*>(secret.data()), &n) != 1)
    fatal("ECDH");
  secret.resize(n);
  return secret;
}

std::string upperHex(std::string_view data) {
  std::string out = hex(data);
  for (char& c : out) {
    if (c >= 'a' && c <= 'f') c = static_cast<char>(c - 'a' + 'A');
  }
  return out;
}

// Text without the prefix comes back whole, which lets callers pass either the full QR text or the
// bare code. The result is a view into text.
std::string_view after(std::string_view text, std::string_view prefix) {
  if (text.starts_with(prefix)) text.remove_prefix(prefix.size());
  return text;
}

}  // namespace

// Encodes the peer's DER so that computerKey can decode and check it, which keeps one path for
// both forms of the key.
Result<std::string> phone_crypto::agree(std::string_view privatePKCS8,
                                        std::string_view peerPublicDER) {
  const auto* p = reinterpret_cast<const unsigned char*>(privatePKCS8.data());
  Key own(d2i_AutoPrivateKey(nullptr, &p, static_cast<long>(privatePKCS8.size())));
  if (!own || !isP256(own.get())) return invalid("phone: not a P-256 private key");
  auto peer = computerKey(base64(peerPublicDER));
  if (!peer) return std::unexpected(peer.error());
  return sharedSecret(own.get(), peer->get());
}

// Members are initialised in the order the class declares them, so createAccount gets the name
// before it is moved into username_. Declaring username_ ahead of identity_ would hand over a
// moved-from string.
PhoneSimulator::PhoneSimulator(AccountBackend& backend, std::string username)
    : backend_(backend),
      identity_(backend.createAccount(username)),
      username_(std::move(username)),
      libraryKey_(randomBytes(32)) {}

// The key's length is not checked here, but sealing with one that is not 32 bytes aborts in
// sealWith. The user name stays empty when the backend has no such account.
PhoneSimulator::PhoneSimulator(AccountBackend& backend, std::int64_t identity,
                               std::string libraryKey)
    : backend_(backend), identity_(identity), libraryKey_(std::move(libraryKey)) {
  if (const auto account = backend.account(identity)) username_ = account->username;
}

// Identity stays 0 and the library key empty until completeRecovery succeeds; sealing a row before
// that aborts on the key length.
PhoneSimulator::PhoneSimulator(AccountBackend& backend) : backend_(backend) {}

// The code serves three times: to look up the pairing, as info for the hand-over key, and in the
// record's label. A hand-over made for one code therefore does not open under another.
Status PhoneSimulator::approvePairing(std::string_view qr, Approval how) {
  const std::string code(after(qr, "KELVANE1:"));
  auto pairing = backend_.pairingFor(code);
  if (!pairing) return std::unexpected(pairing.error());
  auto peer = computerKey(pairing->publicKey);
  if (!peer) return std::unexpected(peer.error());
  // A new key pair for each approval, so each one agrees on a different secret.
  const Key own = newP256();
  // With wrongKey the computer still gets a genuine public key and a well-formed record, and fails
  // only when it opens it. With wrongLength the record opens and yields 31 bytes.
  const std::string handOver = how == Approval::wrongKey
                                   ? randomBytes(32)
                                   : wrapKey(sharedSecret(own.get(), peer->get()), code);
  const std::string payload =
      how == Approval::wrongLength ? libraryKey_.substr(0, 31) : libraryKey_;
  return backend_.approvePairing(code, identity_, base64(derOf(own.get())),
                                 seal(handOver, payload, "kelvane-pair-v1:" + code));
}

Status PhoneSimulator::approveNewestPairing(Approval how) {
  const auto newest = backend_.newestPairing();
  if (!newest) return invalid("no pairing waits");
  return approvePairing(newest->code, how);
}

// The key depends on both the library key and the URL: the same episode maps to the same 64 hex
// digits within an account and to others under another library key. The text in front keeps these
// keys apart from downloadKey's for the same URL.
std::string PhoneSimulator::listenKey(std::string_view episodeURL) const {
  return hex(hmacSha256(libraryKey_, "kelvane-progress-id-v1:" + std::string(episodeURL)));
}

std::string PhoneSimulator::catalogKey(std::string_view kind, std::string_view id) const {
  return hex(hmacSha256(libraryKey_,
                        "kelvane-catalog-id-v1:" + std::string(kind) + ":" + std::string(id)));
}

std::string PhoneSimulator::downloadKey(std::string_view episodeURL) const {
  return hex(hmacSha256(libraryKey_, "kelvane-download-id-v1:" + std::string(episodeURL)));
}

// Binds a record to its place: moved to another channel, account or row key, it no longer opens.
// Identity 7 with progress key "ab" gives "kelvane-progress-v1:7:ab". A channel other than the
// first three falls through to the preferences prefix.
std::string PhoneSimulator::rowLabel(Channel channel, std::string_view key) const {
  const char* prefix = channel == Channel::progress    ? "kelvane-progress-v1:"
                       : channel == Channel::catalog   ? "kelvane-catalog-v1:"
                       : channel == Channel::downloads ? "kelvane-download-v1:"
                                                       : "kelvane-preferences-v1:";
  return prefix + std::to_string(identity_) + ":" + std::string(key);
}

std::string PhoneSimulator::libraryLabel() const {
  return "kelvane-library-v1:" + std::to_string(identity_);
}

std::string PhoneSimulator::sealRow(Channel channel, std::string_view key,
                                    std::string_view payload) const {
  return seal(libraryKey_, payload, rowLabel(channel, key));
}

Result<std::string> PhoneSimulator::openRow(Channel channel, std::string_view key,
                                            std::string_view sealed) const {
  return open(libraryKey_, sealed, rowLabel(channel, key));
}

// Fetches page after page with an empty change list, passing the highest revision seen so far as
// the next cursor. If a page ends at revision 40 and more is set, the next request starts from 40.
Result<std::vector<RowRecord>> PhoneSimulator::rows(Channel channel) const {
  std::vector<RowRecord> out;
  std::int64_t cursor = 0;
  for (bool more = true; more;) {
    auto reply = backend_.exchange(identity_, channel, {}, cursor);
    if (!reply) return std::unexpected(reply.error());
    for (RowRecord& row : reply->rows) {
      cursor = std::max(cursor, row.revision);
      out.push_back(std::move(row));
    }
    // An empty page cannot move the cursor, so it ends the loop even when the backend reports
    // more; the same request would otherwise repeat forever.
    more = reply->more && !reply->rows.empty();
  }
  return out;
}

Result<RowRecord> PhoneSimulator::publish(Channel channel, std::string_view key,
                                          std::string_view payload) {
  const auto all = rows(channel);
  if (!all) return std::unexpected(all.error());
  // The base stays 0 for a key that has no row yet. Should a key occur more than once, the last
  // one in the list counts.
  std::int64_t base = 0;
  for (const RowRecord& row : *all) {
    if (row.key == key) base = row.revision;
  }
  const RowChange change{std::string(key), base, sealRow(channel, key, payload)};
  auto reply = backend_.exchange(identity_, channel, {change}, 0);
  if (!reply) return std::unexpected(reply.error());
  // One change was sent, so an empty accepted list means that this one was turned down.
  if (reply->accepted.empty()) return invalid("phone: the row was not accepted");
  return RowRecord{change.key, reply->accepted.front().revision, change.ciphertext};
}

// All or nothing: a single row that does not open fails the whole read. The key and ciphertext are
// used before the row is moved into the result.
Result<std::vector<std::pair<RowRecord, std::string>>> PhoneSimulator::read(Channel channel) const {
  auto all = rows(channel);
  if (!all) return std::unexpected(all.error());
  std::vector<std::pair<RowRecord, std::string>> out;
  for (RowRecord& row : *all) {
    auto payload = openRow(channel, row.key, row.ciphertext);
    if (!payload) return std::unexpected(payload.error());
    out.emplace_back(std::move(row), std::move(*payload));
  }
  return out;
}

Result<std::int64_t> PhoneSimulator::publishLibrary(std::string_view snapshotJSON) {
  const auto copy = backend_.library(identity_);
  // Without a copy to build on, the base revision is 0, as for a new row in publish.
  return backend_.putLibrary(identity_, copy ? copy->revision : 0,
                             seal(libraryKey_, snapshotJSON, libraryLabel()));
}

Result<std::string> PhoneSimulator::readLibrary() const {
  const auto copy = backend_.library(identity_);
  if (!copy) return notFound("phone: no library copy");
  return open(libraryKey_, copy->ciphertext, libraryLabel());
}

Status PhoneSimulator::stage(std::string_view id, std::string_view proofSecret) {
  const Key own = newP256();
  // Three digest bytes make six characters: 0a ff 1c is shown as "0AFF1C". The fingerprint and
  // device reference are set before the backend is asked, so they change even when it refuses.
  fingerprint_ = upperHex(sha256(derOf(own.get())).substr(0, 3));
  deviceRef_ = "phone-" + hex(randomBytes(8));
  const std::string proof = recoveryProof(proofSecret, id, fingerprint_, deviceRef_);
  return backend_.stageRecovery(id, fingerprint_, deviceRef_, proof);
}

// The session id is the hash of the secret's text, so the backend gets the id without the secret.
// With validProof false just the proof uses another random secret; the real one stays in
// recoverySecret_ for completeRecovery.
Status PhoneSimulator::stageRecovery(std::string_view qr, bool validProof) {
  recoverySecret_ = std::string(after(qr, "KELVANE-R1:"));
  recoveryID_ = hex(sha256(recoverySecret_));
  return stage(recoveryID_, validProof ? recoverySecret_ : hex(randomBytes(32)));
}

Status PhoneSimulator::stageNewestRecoveryWrongly() {
  const auto newest = backend_.newestRecovery();
  if (!newest) return invalid("no recovery waits");
  // Drops the secret of an earlier session, which does not belong to the id taken over next.
  recoverySecret_.clear();
  recoveryID_ = newest->id;
  return stage(recoveryID_, hex(randomBytes(32)));
}

Status PhoneSimulator::completeRecovery() {
  auto handOver = backend_.recoveryHandOver(recoveryID_);
  if (!handOver) return std::unexpected(handOver.error());
  // The text in front of the secret makes this key differ from recoveryID_, the plain hash of the
  // same secret that the backend has been given.
  const std::string key = sha256("kelvane-recovery-wrap-v1:" + recoverySecret_);
  auto libraryKey = open(key, handOver->wrapped, "kelvane-recovery-v1:" + recoveryID_);
  if (!libraryKey) return std::unexpected(libraryKey.error());
  if (libraryKey->size() != 32) return invalid("phone: the recovered key is not 32 bytes");
  // The account fields change only after the record has opened and its length is right, so a
  // failed recovery leaves the phone as it was.
  identity_ = handOver->identity;
  username_ = handOver->username;
  libraryKey_ = std::move(*libraryKey);
  return {};
}

}  // namespace kelvane::testing
