// Account recovery onto a new phone, from this trusted computer: the one-time secret and its
// session (`RecoveryPending`), the phone's proof that it holds the secret, and the call to the
// backend's recovery function. The flow itself is `PairManager::recovery` (pair.h), defined in
// recovery.cpp, under the pairing manager's lock.
// Pure functions, safe for concurrent use; results belong to the caller.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <string>
#include <string_view>

#include "app/account/backend_channel.h"
#include "app/base/context.h"
#include "app/base/error.h"

namespace kelvane {

inline constexpr char kRecoveryQRPrefix[] = "KELVANE-R1:";
inline constexpr int kRecoveryQRSize = 300;
inline constexpr std::int64_t kRecoveryLifetimeMillis = 10 * 60 * 1000;
inline constexpr std::chrono::milliseconds kRecoveryTimeLimit{12'000};
inline constexpr std::size_t kRecoveryReplyLimit = 16'384;

inline constexpr char kRecoveryUnavailable[] = "Serviço de recuperação indisponível";
inline constexpr char kRecoveryNeedsTrust[] = "A recuperação exige um dispositivo de confiança.";
inline constexpr char kRecoveryNoKey[] = "Chave da biblioteca indisponível";
inline constexpr char kRecoveryExpired[] = "Código expirado. Cria outro.";
inline constexpr char kRecoveryUnauthenticated[] =
    "Pedido não autenticado. Cancela e gera outro código.";
inline constexpr char kRecoveryFingerprint[] = "Confirma a impressão digital do telemóvel.";
inline constexpr char kRecoveryBadAction[] = "Ação inválida";

// The recovery in progress; in memory only, one at a time.
struct RecoveryPending {
  std::string secret;      // 32 random bytes, lower-case hexadecimal
  std::string id;          // recoveryDigest(secret): the session's name at the backend
  std::int64_t until = 0;  // Unix milliseconds
};

using RecoveryReply = std::map<std::string, std::string, std::less<>>;

// Lower-case hexadecimal SHA-256 of `text`.
[[nodiscard]] std::string recoveryDigest(std::string_view text);
// Lower-case hexadecimal HMAC-SHA-256 under the bytes of `secret` of
// id + "\n" + fingerprint + "\n" + device reference: what the new phone shows it holds the
// secret with.
[[nodiscard]] std::string recoveryProof(std::string_view secret, std::string_view id,
                                        std::string_view fingerprint, std::string_view deviceRef);

// One call of the recovery function with the computer's `token`: {"action", "id", "data"},
// within 12 seconds, at most 16,384 bytes of reply. The reply's string members, or its
// "error" text, or kRecoveryUnavailable for a reply that is not a JSON object or a status
// other than 200; transport errors as the transport gives them. Every error is of kind
// upstream.
[[nodiscard]] Result<RecoveryReply> recoveryRPC(const Context& ctx, std::string_view token,
                                                std::string_view action, std::string_view id,
                                                const RecoveryReply& data,
                                                const BackendOptions& options = {});

}  // namespace kelvane
