// PhoneSimulator: the phone application as a computer meets it through the account backend.
// It holds an account (identity, user name, 32-byte library key), approves a computer's
// pairing (P-256 ECDH with the computer's key from the backend's record, the hand-over key
// derived from the secret and the pairing code, the library key sealed under
// "kelvane-pair-v1:" + code), seals and opens the rows of the four exchange channels and the
// library copy under their labels, and, as a new phone, recovers the account from a trusted
// computer with a valid or a wrong proof. It calls the backend in process, as the phone's own
// side of the service, which computers never see.
// Its cryptography is written here with OpenSSL, apart from the product's, so that the two
// are tied only by the independently made vectors. One thread at a time per simulator.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "app/base/error.h"
#include "testing/account_backend.h"

namespace kelvane::testing {

// The phone's primitives (bytes are held in std::string). Safe for concurrent use.
namespace phone_crypto {
[[nodiscard]] std::string base64(std::string_view bytes);
// Standard Base64 with padding; nothing when `text` is not that.
[[nodiscard]] std::optional<std::string> unbase64(std::string_view text);
[[nodiscard]] std::string sha256(std::string_view data);
[[nodiscard]] std::string hex(std::string_view bytes);
[[nodiscard]] std::string hmacSha256(std::string_view key, std::string_view data);
// HKDF-SHA256 of `secret` with the pairing salt and `info`, 32 bytes.
[[nodiscard]] std::string wrapKey(std::string_view secret, std::string_view info);
// Base64 of nonce, AES-256-GCM ciphertext and tag, the label as associated data.
[[nodiscard]] std::string sealWith(std::string_view key, std::string_view nonce,
                                   std::string_view payload, std::string_view label);
[[nodiscard]] std::string seal(std::string_view key, std::string_view payload,
                               std::string_view label);
// The payload, or an error when the record does not open under that key and label.
[[nodiscard]] Result<std::string> open(std::string_view key, std::string_view sealed,
                                       std::string_view label);
// The raw P-256 ECDH secret of a PKCS#8 private key and a peer's SubjectPublicKeyInfo (both
// DER); an error when either is not a P-256 key.
[[nodiscard]] Result<std::string> agree(std::string_view privatePKCS8,
                                        std::string_view peerPublicDER);
[[nodiscard]] std::string randomBytes(std::size_t count);
// The recovery proof: hex HMAC-SHA256 under the secret's text of id, fingerprint and device
// reference, one per line.
[[nodiscard]] std::string recoveryProof(std::string_view secret, std::string_view id,
                                        std::string_view fingerprint, std::string_view deviceRef);
}  // namespace phone_crypto

// How the phone hands the library key over when it approves a pairing.
enum class Approval {
  valid,
  wrongKey,     // sealed under a key not derived from the key agreement
  wrongLength,  // 31 bytes, sealed correctly
};

class PhoneSimulator {
 public:
  // A phone signed in to a new account, with a fresh library key.
  PhoneSimulator(AccountBackend& backend, std::string username);
  // A phone holding an existing account.
  PhoneSimulator(AccountBackend& backend, std::int64_t identity, std::string libraryKey);
  // A new phone with no account yet (recovery).
  explicit PhoneSimulator(AccountBackend& backend);

  [[nodiscard]] std::int64_t identity() const { return identity_; }
  [[nodiscard]] const std::string& username() const { return username_; }
  [[nodiscard]] const std::string& libraryKey() const { return libraryKey_; }  // 32 bytes

  // Pairing: the code read from the computer's QR code ("KELVANE1:" + code, or the code).
  [[nodiscard]] Status approvePairing(std::string_view qr, Approval how = Approval::valid);
  // The newest code waiting at the backend, for callers that read no QR code.
  [[nodiscard]] Status approveNewestPairing(Approval how = Approval::valid);

  // Row keys and labels of the account.
  [[nodiscard]] std::string listenKey(std::string_view episodeURL) const;
  [[nodiscard]] std::string catalogKey(std::string_view kind, std::string_view id) const;
  [[nodiscard]] std::string downloadKey(std::string_view episodeURL) const;
  [[nodiscard]] std::string rowLabel(Channel channel, std::string_view key) const;
  [[nodiscard]] std::string libraryLabel() const;

  [[nodiscard]] std::string sealRow(Channel channel, std::string_view key,
                                    std::string_view payload) const;
  [[nodiscard]] Result<std::string> openRow(Channel channel, std::string_view key,
                                            std::string_view sealed) const;
  // Stores one row on top of the key's current revision; the stored row.
  [[nodiscard]] Result<RowRecord> publish(Channel channel, std::string_view key,
                                          std::string_view payload);
  // Every row of the channel with its opened payload, oldest first.
  [[nodiscard]] Result<std::vector<std::pair<RowRecord, std::string>>> read(Channel channel) const;

  // The library copy: stored on top of the current revision (its new revision), and read.
  [[nodiscard]] Result<std::int64_t> publishLibrary(std::string_view snapshotJSON);
  [[nodiscard]] Result<std::string> readLibrary() const;

  // Recovery as a new phone: stages itself for the session of the computer's QR text
  // ("KELVANE-R1:" + secret, or the secret), with a proof made from that secret, or from
  // another one when `validProof` is false.
  [[nodiscard]] Status stageRecovery(std::string_view qr, bool validProof = true);
  // Stages a wrong proof for the newest waiting session (whose secret it never saw).
  [[nodiscard]] Status stageNewestRecoveryWrongly();
  // What the computer must show beside the staged request ("fingerprint").
  [[nodiscard]] const std::string& fingerprint() const { return fingerprint_; }
  // Once the computer approved: opens the hand-over and takes over the account.
  [[nodiscard]] Status completeRecovery();

 private:
  // Every row of the channel as stored, oldest first.
  [[nodiscard]] Result<std::vector<RowRecord>> rows(Channel channel) const;
  [[nodiscard]] Status stage(std::string_view id, std::string_view proofSecret);

  AccountBackend& backend_;
  std::int64_t identity_ = 0;
  std::string username_;
  std::string libraryKey_;
  std::string fingerprint_;  // of this phone's own key, shown during recovery
  std::string deviceRef_;
  std::string recoverySecret_;
  std::string recoveryID_;
};

}  // namespace kelvane::testing
