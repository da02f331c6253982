// AccountBackend: the contract logic of the account service that computers pair with and
// exchange sealed rows through, apart from its transport (FakeAccount puts it on HTTPS) and
// its storage (AccountStorage). Safe for concurrent use: one mutex serialises every call.
//
// Computers call two functions (JSON in, JSON out; a failure is {"error": code} with a 4xx
// status, success is status 200):
//   pairing "start"   bearer: a fresh pairing token; {"code", "public_key", "label"}
//                     -> {"expires_in"}; the code stays valid for the pairing lifetime
//   pairing "poll"    the same bearer; {"code"} -> {"status": "pending"} until a phone
//                     approved, then {"status": "approved", "identity", "username",
//                     "device_id", "mobile_key", "wrapped_key"} (the bearer is now the
//                     computer's token) until the code expires; then "pair_expired"
//   pairing "desktop" bearer: a paired computer's token; {"action", "data"}:
//     "status"            -> {"username", "identity", "device_id"}
//     "disconnect"        -> {"ok": true}; the token is no longer accepted
//     "get"               -> {"revision"} (0: nothing stored) and, when stored,
//                            {"ciphertext", "updated_at"}
//     "put"               {"revision", "ciphertext"} -> {"revision", "updated_at"}: stored as
//                            revision + 1 when "revision" is the stored one, else
//                            "snapshot_conflict" (with the stored "revision")
//     "community"         {"action", "data"} -> {"community": the relay's reply}
//                            (community_relay.h)
//     "progress_exchange" the four channels below
//   recovery          bearer: a paired computer's token; {"action", "id", "data"}:
//     "start" -> {"status": "waiting"}; "desktop_status" -> {"status"} and, when "staged",
//     {"fingerprint", "device_ref", "proof"}; "approve" {"fingerprint", "proof", "wrapped"}
//     -> {"status": "approved"} (only when staged with that fingerprint and proof);
//     "cancel" -> {"status": "cancelled"}. A session lasts 10 minutes; an unknown or
//     expired one is "recovery_expired".
//
// Exchange: each account has four channels of rows (key, revision, sealed text). Revisions
// count up per account and channel, from 1. A change {"key", "base", "ciphertext"} is stored
// when its base is the key's current revision (0 for a new key) and answered in "accepted"
// with its new revision; otherwise the key's current row is answered in "conflicts".
// Shared-download rows are only ever created: a key already held is accepted as it is.
// "rows" are the rows above the request's "after", oldest first, at most the page size
// (`setPageSize`), with "more" true when further rows wait. Preference rows (keyed by the
// preference's name) come back whole in every reply and need "preferences_version" 2.
//
// Codes and statuses: "request_invalid" 400 (nothing is applied), "session_expired" 401,
// "community_banned" and "permission_denied" (another bearer polling a code) 403,
// "recovery_expired" and "room_not_found" 404, "snapshot_conflict", "pair_code_taken",
// "pair_used" (approved by another account), "recovery_mismatch" (an approval whose
// fingerprint or proof is not the staged one) and "recovery_pending" 409, "pair_expired" 410;
// the community's own codes 400. A failing part of an exchange carries {"error"} in its place.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/base/clock.h"
#include "app/base/error.h"
#include "testing/account_storage.h"

namespace kelvane::testing {

struct ContractReply {
  int status = 200;
  nlohmann::json body = nlohmann::json::object();
};

// One change sent to a channel.
struct RowChange {
  std::string key;
  std::int64_t base = 0;
  std::string ciphertext;
};

// A channel's answer to one exchange (`accepted` rows carry no ciphertext).
struct ChannelReply {
  std::vector<RowRecord> rows;
  std::vector<RowRecord> accepted;
  std::vector<RowRecord> conflicts;
  bool more = false;
};

// What a new phone receives once a computer approved its recovery.
struct RecoveryHandOver {
  std::int64_t identity = 0;
  std::string username;
  std::string wrapped;  // the library key, sealed for the holder of the recovery secret
};

// How one part of the exchange reply misbehaves: left out, or carrying an error (its
// changes are then not applied either).
struct PartFault {
  bool omit = false;
  std::string error;
};

class AccountBackend {
 public:
  AccountBackend(AccountStorage& storage, const Clock& clock);

  // The computer's calls. `path` is "start", "poll" or "desktop".
  [[nodiscard]] ContractReply pairing(std::string_view path, std::string_view bearer,
                                      const nlohmann::json& body);
  [[nodiscard]] ContractReply recovery(std::string_view bearer, const nlohmann::json& body);

  // The phone application's calls (made in process; errors carry the backend's code).
  [[nodiscard]] std::int64_t createAccount(std::string username);
  [[nodiscard]] std::optional<AccountRecord> account(std::int64_t identity) const;
  // An unexpired pairing code, as a phone finds it after reading the QR code.
  [[nodiscard]] Result<PairingRecord> pairingFor(std::string_view code) const;
  // The newest unexpired code not yet approved, for phones that read no QR code.
  [[nodiscard]] std::optional<PairingRecord> newestPairing() const;
  [[nodiscard]] Status approvePairing(std::string_view code, std::int64_t identity,
                                      std::string mobileKey, std::string wrappedKey);
  [[nodiscard]] Result<ChannelReply> exchange(std::int64_t identity, Channel channel,
                                              const std::vector<RowChange>& changes,
                                              std::int64_t after);
  [[nodiscard]] std::optional<LibraryCopy> library(std::int64_t identity) const;
  // Stores the copy when `revision` is the stored one; the new revision.
  [[nodiscard]] Result<std::int64_t> putLibrary(std::int64_t identity, std::int64_t revision,
                                                std::string ciphertext);
  // The newest unexpired recovery session still waiting for a phone.
  [[nodiscard]] std::optional<RecoveryRecord> newestRecovery() const;
  [[nodiscard]] Status stageRecovery(std::string_view id, std::string fingerprint,
                                     std::string deviceRef, std::string proof);
  // "recovery_pending" until a computer approved.
  [[nodiscard]] Result<RecoveryHandOver> recoveryHandOver(std::string_view id) const;

  // Settings and test controls.
  void setPairingLifetime(std::chrono::seconds lifetime);  // 300 s unless set
  void setPageSize(std::size_t rows);                      // 100 unless set
  void partFault(Channel channel, PartFault fault);        // {} ends it
  [[nodiscard]] std::vector<DeviceRecord> devices(std::int64_t identity) const;
  // The account's computers are refused from now on ("session_expired").
  void revokeDevices(std::int64_t identity);
  void setCommunityBanned(std::int64_t identity, bool banned);

 private:
  [[nodiscard]] Result<nlohmann::json> desktopLocked(const DeviceRecord& device,
                                                     std::string_view action,
                                                     const nlohmann::json& data);
  [[nodiscard]] Result<nlohmann::json> progressExchangeLocked(std::int64_t identity,
                                                              const nlohmann::json& data);
  [[nodiscard]] Result<ChannelReply> exchangeLocked(std::int64_t identity, Channel channel,
                                                    const std::vector<RowChange>& changes,
                                                    std::int64_t after);
  // Stores the copy on top of `revision` when that is the stored one (0: none).
  [[nodiscard]] Result<LibraryCopy> putLibraryLocked(std::int64_t identity, std::int64_t revision,
                                                     std::string ciphertext);
  [[nodiscard]] std::string nowText() const;

  const Clock& clock_;
  mutable std::mutex mu_;
  // guarded by mu_
  AccountStorage& storage_;
  std::chrono::seconds pairingLifetime_{300};
  std::size_t pageSize_ = 100;
  std::map<Channel, PartFault> partFaults_;
};

// The channel's name: "progress", "catalog", "downloads" or "preferences".
[[nodiscard]] std::string channelName(Channel channel);

}  // namespace kelvane::testing
