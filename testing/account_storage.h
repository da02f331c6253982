// What the account backend keeps, and the storage it keeps it in: the records of accounts,
// devices, pairing and recovery sessions, the sealed rows of the four exchange channels, the
// sealed library copy and the community's rooms and messages, behind a small interface with
// an in-memory implementation. A persistent implementation can take its place without
// touching the contract logic (AccountBackend).
// Not safe for concurrent use: the backend serialises every call. Values are copies.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kelvane::testing {

struct AccountRecord {
  std::int64_t identity = 0;
  std::string username{};
  bool communityBanned = false;  // the community (and the authorisation check) refuses it
  bool rulesAccepted = false;    // the community rules of the current version
};

// A paired computer: the bearer it calls with, for one account.
struct DeviceRecord {
  std::string token{};
  std::int64_t identity = 0;
  std::string deviceId{};
  std::string label{};
};

// A pairing code registered by a computer; approved once a phone has handed over its key.
struct PairingRecord {
  std::string code{};
  std::string token{};      // the bearer that registered the code, the only one that may poll it
  std::string publicKey{};  // the computer's key: standard Base64 of a DER SubjectPublicKeyInfo
  std::string label{};
  std::int64_t created = 0;  // Unix milliseconds
  std::int64_t expires = 0;  // Unix milliseconds; gone from this moment on
  // Set by the approval.
  std::int64_t identity = 0;
  std::string mobileKey{};
  std::string wrappedKey{};
  std::string deviceId{};
};

enum class Channel { progress, catalog, downloads, preferences };

// One sealed row: the backend sees its key, its revision and the sealed text only.
struct RowRecord {
  std::string key{};
  std::int64_t revision = 0;
  std::string ciphertext{};
};

struct LibraryCopy {
  std::int64_t revision = 0;
  std::string ciphertext{};
  std::string updatedAt{};  // RFC 3339, UTC
};

// An account recovery started by a trusted computer; "waiting", "staged" or "approved".
struct RecoveryRecord {
  std::string id{};  // the session id the computer chose (a digest of its secret)
  std::int64_t identity = 0;
  std::string status{};
  std::int64_t expires = 0;  // Unix milliseconds
  // Set by the new phone when it stages.
  std::string fingerprint{};
  std::string deviceRef{};
  std::string proof{};
  // Set by the computer's approval: the library key sealed for the new phone.
  std::string wrapped{};
};

struct RoomRecord {
  std::string id{};
  std::string slug{};
  std::string title{};
  std::string kind{};  // "standard", "custom" or "podcast"
  std::string language{};
  std::string feed{};  // podcast rooms: the digest of the feed address
  std::int64_t owner = 0;
};

struct MessageRecord {
  std::int64_t id = 0;
  std::string room{};
  std::int64_t author = 0;
  std::string username{};
  std::string createdAt{};  // RFC 3339, UTC
  std::string body{};
};

class AccountStorage {
 public:
  virtual ~AccountStorage() = default;

  // The next value of a named counter ("account", "message", ...), from 1.
  [[nodiscard]] virtual std::int64_t next(std::string_view counter) = 0;

  [[nodiscard]] virtual std::optional<AccountRecord> account(std::int64_t identity) const = 0;
  virtual void putAccount(const AccountRecord& account) = 0;

  [[nodiscard]] virtual std::optional<DeviceRecord> device(std::string_view token) const = 0;
  [[nodiscard]] virtual std::vector<DeviceRecord> devices(std::int64_t identity) const = 0;
  virtual void putDevice(const DeviceRecord& device) = 0;
  virtual void removeDevice(std::string_view token) = 0;

  [[nodiscard]] virtual std::optional<PairingRecord> pairing(std::string_view code) const = 0;
  [[nodiscard]] virtual std::vector<PairingRecord> pairings() const = 0;
  virtual void putPairing(const PairingRecord& pairing) = 0;
  virtual void removePairing(std::string_view code) = 0;

  [[nodiscard]] virtual std::optional<RowRecord> row(std::int64_t identity, Channel channel,
                                                     std::string_view key) const = 0;
  // Rows of the channel with a revision above `after`, in revision order, at most `limit`.
  [[nodiscard]] virtual std::vector<RowRecord> rowsAfter(std::int64_t identity, Channel channel,
                                                         std::int64_t after,
                                                         std::size_t limit) const = 0;
  // The highest revision of the channel (0 when it has no row).
  [[nodiscard]] virtual std::int64_t lastRevision(std::int64_t identity, Channel channel) const = 0;
  virtual void putRow(std::int64_t identity, Channel channel, const RowRecord& row) = 0;

  [[nodiscard]] virtual std::optional<LibraryCopy> library(std::int64_t identity) const = 0;
  virtual void putLibrary(std::int64_t identity, const LibraryCopy& copy) = 0;

  [[nodiscard]] virtual std::optional<RecoveryRecord> recovery(std::string_view id) const = 0;
  [[nodiscard]] virtual std::vector<RecoveryRecord> recoveries() const = 0;
  virtual void putRecovery(const RecoveryRecord& recovery) = 0;
  virtual void removeRecovery(std::string_view id) = 0;

  [[nodiscard]] virtual std::vector<RoomRecord> rooms() const = 0;
  virtual void putRoom(const RoomRecord& room) = 0;
  // The room's messages, oldest first.
  [[nodiscard]] virtual std::vector<MessageRecord> messages(std::string_view room) const = 0;
  virtual void putMessages(std::string_view room, const std::vector<MessageRecord>& messages) = 0;
};

class MemoryAccountStorage final : public AccountStorage {
 public:
  [[nodiscard]] std::int64_t next(std::string_view counter) override;

  [[nodiscard]] std::optional<AccountRecord> account(std::int64_t identity) const override;
  void putAccount(const AccountRecord& account) override;

  [[nodiscard]] std::optional<DeviceRecord> device(std::string_view token) const override;
  [[nodiscard]] std::vector<DeviceRecord> devices(std::int64_t identity) const override;
  void putDevice(const DeviceRecord& device) override;
  void removeDevice(std::string_view token) override;

  [[nodiscard]] std::optional<PairingRecord> pairing(std::string_view code) const override;
  [[nodiscard]] std::vector<PairingRecord> pairings() const override;
  void putPairing(const PairingRecord& pairing) override;
  void removePairing(std::string_view code) override;

  [[nodiscard]] std::optional<RowRecord> row(std::int64_t identity, Channel channel,
                                             std::string_view key) const override;
  [[nodiscard]] std::vector<RowRecord> rowsAfter(std::int64_t identity, Channel channel,
                                                 std::int64_t after,
                                                 std::size_t limit) const override;
  [[nodiscard]] std::int64_t lastRevision(std::int64_t identity, Channel channel) const override;
  void putRow(std::int64_t identity, Channel channel, const RowRecord& row) override;

  [[nodiscard]] std::optional<LibraryCopy> library(std::int64_t identity) const override;
  void putLibrary(std::int64_t identity, const LibraryCopy& copy) override;

  [[nodiscard]] std::optional<RecoveryRecord> recovery(std::string_view id) const override;
  [[nodiscard]] std::vector<RecoveryRecord> recoveries() const override;
  void putRecovery(const RecoveryRecord& recovery) override;
  void removeRecovery(std::string_view id) override;

  [[nodiscard]] std::vector<RoomRecord> rooms() const override;
  void putRoom(const RoomRecord& room) override;
  [[nodiscard]] std::vector<MessageRecord> messages(std::string_view room) const override;
  void putMessages(std::string_view room, const std::vector<MessageRecord>& messages) override;

 private:
  using ChannelOf = std::pair<std::int64_t, Channel>;
  struct Rows {
    std::map<std::string, RowRecord, std::less<>> byKey;
    std::map<std::int64_t, std::string> keyByRevision;
  };

  std::map<std::string, std::int64_t, std::less<>> counters_;
  std::map<std::int64_t, AccountRecord> accounts_;
  std::map<std::string, DeviceRecord, std::less<>> devices_;
  std::map<std::string, PairingRecord, std::less<>> pairings_;
  std::map<ChannelOf, Rows> rows_;
  std::map<std::int64_t, LibraryCopy> libraries_;
  std::map<std::string, RecoveryRecord, std::less<>> recoveries_;
  std::vector<RoomRecord> rooms_;
  std::map<std::string, std::vector<MessageRecord>, std::less<>> messages_;
};

}  // namespace kelvane::testing
