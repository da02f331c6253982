// The whole-library copy the account keeps (`SyncSnapshot`): what goes into it, the limits a
// received copy must meet, and how it replaces the library. The exchange with the backend
// ("inspect", "send", "receive") is `PairManager::sync` (pair.h), defined in snapshot.cpp.
// Pure functions over plain values; safe for concurrent use.
#pragma once

#include <cstdint>
#include <map>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "app/base/error.h"
#include "app/library/model.h"

namespace kelvane {

inline constexpr char kSnapshotInvalid[] = "biblioteca inválida";
inline constexpr char kSnapshotTooLarge[] = "Biblioteca demasiado grande para esta versão.";
inline constexpr char kSnapshotNone[] =
    "Ainda não existe biblioteca publicada. Envia-a primeiro a partir do telemóvel.";
inline constexpr char kSnapshotUnreadable[] = "A biblioteca não pode ser desencriptada.";
inline constexpr char kSnapshotConflict[] = "snapshot_conflict";
inline constexpr char kLocalKeyInvalid[] = "chave local inválida";
inline constexpr std::size_t kSnapshotMaxBytes = 510'000;  // the JSON before sealing
inline constexpr std::size_t kSnapshotMaxItems = 5'000;

// Members start at their zero values, so a received copy that leaves one out fails
// `validate` rather than passing with a default; `makeSnapshot` fills every one.
struct SyncSnapshot {
  std::int64_t schema = 0;
  std::vector<Podcast> subscriptions{};
  std::vector<Entry> entries{};
  std::string order{};
  std::string downloadOrder{};
  std::map<std::string, std::string> orders{};  // feed -> "oldest" | "newest"
  std::string last{};
  double speed = 0;

  bool operator==(const SyncSnapshot&) const = default;
};

// Keys "schema", "subscriptions", "entries", "order", "downloadOrder", "orders", "last",
// "speed", in that order. Decoding throws std::invalid_argument on a wrong type (use
// decodeJSON for an Error).
void to_json(nlohmann::ordered_json& j, const SyncSnapshot& v);
void from_json(const nlohmann::json& j, SyncSnapshot& v);

// Every subscription, and the entries worth carrying (the last played one, favourites,
// completed and started ones) without their local download flags and descriptions.
[[nodiscard]] SyncSnapshot makeSnapshot(const State& state);
// The first failing limit: kSnapshotInvalid, a podcast's or entry's own rule, "posição
// inválida", "ordenação inválida", "último episódio inválido".
[[nodiscard]] Status validate(const SyncSnapshot& snapshot);
// Replaces the library's subscriptions, favourites, received entries and per-podcast orders
// with the copy's; local download flags and entries the copy leaves out stay. Settings are
// not taken (they travel with the preference exchange). The copy must have passed `validate`.
void mergeSnapshot(State& state, const SyncSnapshot& snapshot);

}  // namespace kelvane
