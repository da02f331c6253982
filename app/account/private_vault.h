// The private vault: small JSON records that the private conversations keep on this computer,
// one file per record, each protected for the current user (`protectLocal`). Records live in
// "private-chat-v2"/<SHA-256 of "identity:device id">/ inside the data folder, so another
// account or a re-paired computer sees its own, empty vault (old folders stay on disk).
// A record's file name is the lower-case hexadecimal of its key (which itself allows only
// "a"-"z", "0"-"9", "_" and "-") followed by ".sealed": no key can name another folder, a
// device or a file of another kind, and names still sort as their keys do.
// `privateVault` takes the pairing manager's lock for the whole request; safe for
// concurrent use.
#pragma once

#include <filesystem>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

namespace kelvane {

class PairManager;

inline constexpr char kVaultFolder[] = "private-chat-v2";
inline constexpr char kVaultSuffix[] = ".sealed";
inline constexpr std::size_t kVaultBodyLimit = 34'816;
inline constexpr std::size_t kVaultValueLimit = 32'768;
inline constexpr std::size_t kVaultFileLimit = 40'960;
inline constexpr std::size_t kVaultKeyLimit = 120;
inline constexpr char kVaultSessionExpired[] = "session_expired";
inline constexpr char kVaultRequestInvalid[] = "request_invalid";
inline constexpr char kVaultRecordInvalid[] = "registo privado inválido";

// 1 to 120 characters, each "a"-"z", "0"-"9", "_" or "-".
[[nodiscard]] bool validVaultKey(std::string_view key);
// The record file's name for a valid key; nothing for any other text.
[[nodiscard]] std::optional<std::string> vaultFileName(std::string_view key);
// The key a record file's name stands for; nothing when the name is not one.
[[nodiscard]] std::optional<std::string> vaultKeyOf(std::string_view fileName);

// The answer to one request: 200 with `body`, or `status` with the error text in `error`.
struct VaultAnswer {
  int status = 200;
  nlohmann::ordered_json body;
  std::string error;
};

// One request {"op", "scope", "key", "value"} (already read from the body) against the
// vault of the paired account and this computer's device identifier.
[[nodiscard]] VaultAnswer privateVault(PairManager& pair, const nlohmann::json& request);

}  // namespace kelvane
