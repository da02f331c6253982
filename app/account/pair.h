// The pairing manager: the one owner of this computer's account state. It pairs with the
// phone (a one-time P-256 key pair and code registered with the backend, the library key
// handed over wrapped for this key), keeps the credentials (in memory for a session-only
// pairing, else protected in "pairing.secure"), checks now and then that the backend still
// accepts them, and revokes them on request.
// Safe for concurrent use: every operation takes `mu`, except those ending in `Locked`,
// `desktop` and `persist`, whose caller holds it. Lock order: the progress manager's mutex,
// then `mu`, then the store's; `mu` is held across backend calls.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "app/account/backend_channel.h"
#include "app/account/credentials.h"
#include "app/account/pair_ec.h"
#include "app/account/recovery.h"
#include "app/base/context.h"
#include "app/base/error.h"
#include "app/library/model.h"

namespace kelvane {

inline constexpr char kCredentialsFile[] = "pairing.secure";
inline constexpr char kAlreadyPaired[] = "Este computador já está associado. Desliga-o primeiro.";
inline constexpr char kNotPaired[] = "Computador não emparelhado";
inline constexpr char kKeyNotConfirmed[] = "Não foi possível confirmar a chave da biblioteca.";
inline constexpr char kCredentialsUnreadable[] = "Não foi possível abrir a credencial local.";
inline constexpr char kAuthorisationInactive[] =
    "A autorização já não está ativa. Desliga e volta a emparelhar.";
inline constexpr char kCheckFailed[] = "Não foi possível verificar a ligação.";
// The authorisation is checked with the backend at most this often while it succeeds.
inline constexpr std::int64_t kCheckIntervalMillis = 20'000;

// A pairing in progress; in memory only.
struct PendingPair {
  std::string code;         // 10 random bytes, upper-case hexadecimal
  std::string token;        // 32 random bytes, unpadded URL-safe Base64
  ECDHKeyPair keys;         // fresh for this pairing
  std::string publicKey;    // standard Base64 of the DER SubjectPublicKeyInfo
  std::string fingerprint;  // first 3 bytes of SHA-256 of that DER, upper-case hexadecimal
  std::int64_t expires = 0;  // Unix milliseconds
};

struct PairOptions {
  BackendOptions backend;  // tests reach the backend double through these
  FileWriter writer;       // empty: platform::writeFileAtomic
};

class PairManager {
 public:
  PairManager(Store& store, PairOptions options);
  PairManager(const PairManager&) = delete;
  PairManager& operator=(const PairManager&) = delete;

  // Starts a pairing (replacing any pending one); the public state.
  [[nodiscard]] Result<nlohmann::ordered_json> start(const Context& ctx, bool temporary);
  // Polls a pending pairing and takes over an approval; with `check`, confirms a paired
  // authorisation with the backend (at most every 20 s while that succeeds). The public state.
  [[nodiscard]] Result<nlohmann::ordered_json> status(const Context& ctx, bool check);
  // Revokes the authorisation and forgets the account (or drops a pending pairing).
  [[nodiscard]] Status disconnect(const Context& ctx);
  // Whether the pairing lives for this session only.
  [[nodiscard]] bool temporary();
  // A copy of the credentials (unpaired: empty token).
  [[nodiscard]] Credentials credentials();
  // How the backend is reached (constant).
  [[nodiscard]] const BackendOptions& backendOptions() const { return options_.backend; }
  // The data folder (constant).
  [[nodiscard]] const std::filesystem::path& dataDir() const { return store_.dir(); }

  // The library copy kept by the account (snapshot.cpp): "inspect" the stored revision,
  // "send" this library as the copy, or "receive" the copy in place of this library; the
  // given revision must be the stored one ("snapshot_conflict"). The result object.
  [[nodiscard]] Result<nlohmann::ordered_json> sync(const Context& ctx, std::string_view direction,
                                                    std::int64_t revision);
  // Account recovery onto a new phone (recovery.cpp): "start", "status", "approve" (with the
  // fingerprint the user confirmed) or "cancel". The result object of strings.
  [[nodiscard]] Result<nlohmann::ordered_json> recovery(const Context& ctx, std::string_view action,
                                                        std::string_view fingerprint);

  // The caller holds `mu`.
  // One desktop call of the paired computer: "action" and "data" under its token.
  [[nodiscard]] Result<PairResponse> desktop(const Context& ctx, std::string_view action,
                                             const nlohmann::json& data);
  [[nodiscard]] const Credentials& credentialsLocked() const { return creds_; }
  // "paired", "pending" or "unpaired" with their members (the pages' pairing object).
  [[nodiscard]] nlohmann::ordered_json publicLocked();
  // Writes the credentials to "pairing.secure", protected for this user, and only then
  // makes them the live ones.
  [[nodiscard]] Status persist(const Credentials& creds);

  std::mutex mu;

 private:
  [[nodiscard]] Status takeApprovalLocked(const PairResponse& reply);
  [[nodiscard]] std::int64_t now() const;

  // constant after construction
  Store& store_;
  const PairOptions options_;

  // guarded by mu
  Credentials creds_;
  std::optional<PendingPair> pending_;
  std::optional<RecoveryPending> recoverPending_;
  std::int64_t lastCheck_ = 0;  // Unix milliseconds of the backend's last confirmation
  std::string statusError_;
  bool temporary_ = false;

  friend std::unique_ptr<PairManager> newPairManager(Store&, PairOptions);
};

// The manager, paired from "pairing.secure" when it opens: no file leaves it unpaired;
// a file that cannot be unprotected leaves it unpaired with kCredentialsUnreadable; protected
// text that is not credentials leaves it unpaired silently.
[[nodiscard]] std::unique_ptr<PairManager> newPairManager(Store& store, PairOptions options = {});

}  // namespace kelvane
