// The progress manager: the owner of this desktop's exchange with the account. It keeps the
// journal of the paired account ("listening-<identity>.json": cursors, the revisions seen
// per listen key and the local listening changes not yet accepted), records listening
// changes as the routes make them, and runs one exchange cycle at a time: the pending
// changes of every channel go out in one backend call, and the reply's rows are opened and
// applied to the library.
// Safe for concurrent use through `mu`, the first lock of the product's order (progress
// manager, pairing manager, store). The routes that change listening state hold `mu` around
// their store change and `recordLocked`; operations said to need `mu` expect the caller to
// hold it; the backend call of a cycle runs without it.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <span>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "app/account/backend_channel.h"
#include "app/account/credentials.h"
#include "app/base/context.h"
#include "app/base/error.h"
#include "app/library/model.h"
#include "app/sync/catalog_sync.h"

namespace kelvane {

class PairManager;

inline constexpr char kEventTooLarge[] = "metadados de episódio demasiado grandes";
inline constexpr char kRemoteInvalid[] = "estado remoto inválido";
inline constexpr std::size_t kMaxEventBytes = 11900;
inline constexpr double kMaxSeconds = 604800;  // seven days
inline constexpr double kSamePosition = 0.5;   // seconds closer than this count as equal
inline constexpr std::size_t kListenBatch = 8;

// The plaintext of a listening row.
struct ListenEvent {
  Podcast podcast{};
  Episode episode{};
  double position = 0;
  double duration = 0;
  bool completed = false;
  bool reset = false;      // omitted when false
  bool dismissed = false;  // omitted when false

  bool operator==(const ListenEvent&) const = default;
};

// A local change not yet accepted: the backend revision it was made on (0: never seen) and
// the value of the journal's sequence when it was recorded.
struct OutboxEvent {
  ListenEvent event{};
  std::int64_t base = 0;
  std::int64_t nonce = 0;

  bool operator==(const OutboxEvent&) const = default;
};

// One account's journal, as stored (keys in this order, compact).
struct ListenJournal {
  std::int64_t catalogCursor = 0;
  CatalogKnownMap catalogKnown{};  // what the backend holds for each catalogue item
  std::int64_t cursor = 0;
  std::int64_t downloadCursor = 0;
  std::set<std::string> downloadKnown{};  // shared-download keys the backend holds (key -> true)
  std::int64_t sequence = 0;
  std::map<std::string, std::int64_t> seen{};
  std::map<std::string, OutboxEvent> pending{};

  bool operator==(const ListenJournal&) const = default;
};

[[nodiscard]] std::string encodeListenEvent(const ListenEvent& event);
[[nodiscard]] Result<ListenEvent> decodeListenEvent(std::string_view text);  // kRemoteInvalid
[[nodiscard]] std::string encodeJournal(const ListenJournal& journal);
// Nothing when the text is not a journal this manager can use (then a fresh one is used).
[[nodiscard]] std::optional<ListenJournal> decodeJournal(std::string_view text);

// The listen key of an episode: lower-case hexadecimal HMAC-SHA-256 under the library key of
// "kelvane-progress-id-v1:" + the episode address.
[[nodiscard]] std::string listenKey(std::string_view libraryKey, std::string_view episodeURL);
// The event that stands for an entry: descriptions, links, artwork and author left out.
[[nodiscard]] ListenEvent trimmedListen(const Entry& entry, bool reset);
// The entry rules hold and both times are numbers from 0 to seven days.
[[nodiscard]] bool validListen(const ListenEvent& event);
// Whether a pending local event wins over a remote one for the same episode.
[[nodiscard]] bool preferLocal(const ListenEvent& local, const ListenEvent& remote);

// The backend call of a cycle: pairRPC in the product, a double in tests.
using BackendCall = std::function<Result<PairResponse>(const Context& ctx, std::string_view path,
                                                       std::string_view token,
                                                       const nlohmann::json& body)>;

class ProgressManager {
 public:
  // `rpc` empty: pairRPC with the pairing manager's backend options. `writer` empty:
  // platform::writeFileAtomic.
  ProgressManager(Store& store, PairManager& pair, BackendCall rpc = {}, FileWriter writer = {});
  ProgressManager(const ProgressManager&) = delete;
  ProgressManager& operator=(const ProgressManager&) = delete;

  [[nodiscard]] Store& store() const { return store_; }

  // The paired account and its 32-byte library key, or nothing while there is no usable
  // pairing (no token, no identity, or a key that is not 32 bytes). Takes the pairing
  // manager's lock for the copy.
  struct Account {
    Credentials creds;
    std::string libraryKey;
  };
  [[nodiscard]] std::optional<Account> credentials() const;

  // The caller holds `mu`.
  // Loads the journal of `identity` unless it is the one loaded.
  void activate(std::int64_t identity);
  [[nodiscard]] std::filesystem::path path() const;
  [[nodiscard]] Status persist();
  // Records the entry's current state as the pending listening event of its episode
  // (nothing while unpaired, for an unknown entry or an invalid event).
  [[nodiscard]] Status recordLocked(std::string_view entryKey, bool reset);

  // Applies listening events to the library, in order and in one store change; `active` is
  // the episode playing here, whose local position is kept. True when the library changed.
  [[nodiscard]] Result<bool> apply(std::string_view active, std::span<const ListenEvent> events);
  // Forgets what was received (listening and shared-download cursors, `seen`) and applies
  // the pending events again: after the whole library was replaced. Takes `mu`.
  void resetCursor();
  // One exchange cycle. "unpaired" or "busy" as {"status": ...}; else the completed status.
  [[nodiscard]] Result<nlohmann::ordered_json> exchange(const Context& ctx, const std::string& activeKey);

  // The journal in memory, for tests. The caller holds `mu`.
  [[nodiscard]] const ListenJournal& journalLocked() const { return journal_; }

  std::mutex mu;
  // guarded by mu
  std::string active;  // entry key of the episode playing on this desktop; "" for none

 private:
  struct Sent {
    std::string key;
    std::int64_t nonce = 0;
  };
  // A received event to apply, and the row it came in.
  struct Received {
    std::string key;
    std::int64_t revision = 0;
    ListenEvent event;
  };
  // One received row: its event joins `received` when it wins, or it is ignored as already
  // seen or lost to a local change. A row that cannot be used (bad key or revision, does not
  // open, not a valid event of its key) changes nothing, counts as seen and leaves its error
  // in `refused` (the first one only).
  void takeListenRowLocked(const Account& account, const ProgressRow& row, std::vector<Received>& received,
                           std::optional<Error>& refused);

  // constant after construction
  Store& store_;
  PairManager& pair_;
  const BackendCall rpc_;
  const FileWriter writer_;

  // guarded by mu
  ListenJournal journal_;
  std::optional<ListenJournal> written_;  // as last read or written: an unchanged journal is not written again
  std::int64_t identity_ = 0;
  bool loaded_ = false;
  bool busy_ = false;
  std::int64_t epoch_ = 0;
};

}  // namespace kelvane
