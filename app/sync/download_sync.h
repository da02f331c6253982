// Shared downloads between this account's devices: the desktop publishes its downloaded,
// unfinished episodes to the account's queue, marks the episodes other devices published
// (`sharedDownload`, which belongs to the account in `downloadIdentity`) and starts a few
// downloads for the marked ones after an exchange.
// Functions over the store; each library change is one store change. The exchange calls
// `prepareDownloads` and `receiveDownloads` under the progress manager's `mu`, which guards
// the journal fields passed in.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "app/account/backend_channel.h"
#include "app/base/error.h"
#include "app/sync/rows.h"

namespace kelvane {

class Store;
struct State;

inline constexpr char kDownloadRemoteInvalid[] = "fila remota inválida";
inline constexpr std::size_t kDownloadBatch = 8;
inline constexpr std::size_t kSharedJobLimit = 3;  // queued or running jobs of any origin

// The journal's part of this channel: the highest revision received and every key the
// backend is known to hold.
struct DownloadJournal {
  std::int64_t& cursor;
  std::set<std::string>& known;
};

// Lower-case hexadecimal HMAC-SHA-256 under the library key of "kelvane-download-id-v1:" +
// the episode address.
[[nodiscard]] std::string downloadKey(std::string_view libraryKey, std::string_view episodeURL);

// The downloaded, unfinished, not dismissed episodes the backend does not hold yet, at most 8
// in ascending entry-key order, sealed for `identity`. When `snapshot` belongs to another
// account (first exchange after pairing), the marks are cleared in one store change, the
// journal starts over and `snapshot` is taken again. A failed store change or seal fails it.
[[nodiscard]] Result<std::vector<ProgressChange>> prepareDownloads(Store& store,
                                                                   std::shared_ptr<const State>& snapshot,
                                                                   DownloadJournal journal,
                                                                   std::int64_t identity,
                                                                   std::string_view libraryKey);
// Marks the episodes of the reply's rows (creating entries for unknown ones) in one store
// change and records the rows and accepted keys as known. True when a mark was set. "fila
// remota inválida" or a row that does not open: nothing applied or recorded. No part, or one
// carrying an error: nothing changes.
[[nodiscard]] Result<bool> receiveDownloads(Store& store, DownloadJournal journal, std::int64_t identity,
                                            std::string_view libraryKey,
                                            const std::optional<DownloadResponse>& part);

// Entry key -> the status of its download job ("queued", "downloading", "done", ...).
using JobStatuses = std::map<std::string, std::string>;
// Queues the download of an entry (startDownload in the product).
using StartJob = std::function<Status(const std::string& key)>;
// Starts downloads for marked episodes, oldest first, while fewer than 3 jobs are queued or
// running: only with automatic downloads on, for episodes neither downloaded, dismissed
// nor completed, without any job record, whose podcast downloads automatically. A start
// that fails is skipped. The number started.
std::size_t scheduleSharedDownloads(const Store& store, const JobStatuses& jobs, const StartJob& start);

// In one store change, when the entry exists: its `downloadDismissed` set to `flag`.
[[nodiscard]] Status dismissDownload(Store& store, std::string_view entryKey, bool flag);
// In one store change: `downloadIdentity` back to 0 and `sharedDownload` cleared on every
// entry (the desktop was unpaired).
[[nodiscard]] Status clearSharedDownloads(Store& store);

}  // namespace kelvane
