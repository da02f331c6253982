/*
 * Publishes this device's finished downloads as sealed rows and turns other rows into
 * `sharedDownload` marks that later start downloads here. prepareDownloads comes first in an
 * exchange, as it binds the store and the journal to the account; receiveDownloads then opens the
 * reply, marks the entries and moves the journal on. scheduleSharedDownloads works later from the
 * marks alone. Rows are only added: no removal is sent when an episode is completed or dismissed.
 */
#include "app/sync/download_sync.h"

#include <algorithm>
#include <string>
#include <utility>
#include <vector>

#include "app/account/sealed_record.h"
#include "app/base/json_text.h"
#include "app/catalog/extras_v1.h"
#include "app/library/model.h"

namespace kelvane {
namespace {

// Every entry's shared-download mark cleared; only the marked entries are written (a write
// makes an entry the change's to save).
void clearMarks(State& state) {
  std::vector<std::string> marked;
  // The read-only pass collects keys first, because access through a non-const `entries` is what
  // counts as a write.
  for (const auto& [key, entry] : std::as_const(state.entries)) {
    if (entry.sharedDownload) marked.push_back(key);
  }
  for (const auto& key : marked) state.entries[key].sharedDownload = false;
}

// The plaintext of a shared-download row.
struct DownloadEvent {
  Podcast podcast{};
  Episode episode{};
};

std::string encodeEvent(const DownloadEvent& event) {
  nlohmann::ordered_json j;
  j["podcast"] = event.podcast;
  j["episode"] = event.episode;
  return encodeJSON(j);
}

std::optional<DownloadEvent> decodeEvent(std::string_view text) {
  try {
    const auto j = nlohmann::json::parse(text);
    if (jsonNestingDepth(text) > kMaxJSONDepth || !j.is_object()) return std::nullopt;
    DownloadEvent event;
    from_json(j.at("podcast"), event.podcast);
    from_json(j.at("episode"), event.episode);
    return event;
  } catch (const std::exception&) {
    // Unreadable text, a missing part and a field of the wrong type all become an empty result,
    // which receiveDownloads reports as an invalid queue.
    return std::nullopt;
  }
}

// Measured on the JSON text, before sealing.
constexpr std::size_t kMaxDownloadEventBytes = 11900;

}  // namespace

std::string downloadKey(std::string_view libraryKey, std::string_view episodeURL) {
  return rowKey(libraryKey, "kelvane-download-id-v1:", episodeURL);
}

Result<std::vector<ProgressChange>> prepareDownloads(Store& store, std::shared_ptr<const State>& snapshot,
                                                     DownloadJournal journal, std::int64_t identity,
                                                     std::string_view libraryKey) {
  // clearSharedDownloads leaves 0 here, so pairing again takes this branch even when the account
  // is the same one.
  if (snapshot->downloadIdentity != identity) {
    // The marks belong to another account, or to none: this account starts over.
    const Status bound = store.mutate([&](State& state) -> Status {
      state.downloadIdentity = identity;
      clearMarks(state);
      return {};
    });
    if (!bound) return std::unexpected(bound.error());
    // Reset only once the store change has succeeded. The journal holds references, so this
    // reaches the caller's fields, and cursor 0 lets receiveDownloads take the new account's rows
    // from the start.
    journal.cursor = 0;
    journal.known.clear();
    snapshot = store.view();
  }
  std::vector<ProgressChange> changes;
  for (const auto& [k, entry] : snapshot->entries) {  // std::map: ascending keys
    if (!entry.downloaded || entry.completed || entry.downloadDismissed) continue;
    std::string dk = downloadKey(libraryKey, entry.episode.url);
    // `known` also holds keys received from the backend, so an episode that another device
    // published is not published again from here.
    if (journal.known.contains(dk)) continue;
    DownloadEvent event{.podcast = entry.podcast, .episode = entry.episode};
    event.episode.description.clear();
    if (!validateEntry(event.podcast, event.episode)) continue;
    std::string text = encodeEvent(event);
    if (text.size() > kMaxDownloadEventBytes) {
      event.podcast.artwork.clear();
      event.episode.link.clear();
      text = encodeEvent(event);
      // Skipped without failing the call or using a place in the batch; a seal failure below, in
      // contrast, ends the whole call.
      if (text.size() > kMaxDownloadEventBytes) continue;
    }
    auto sealed = seal(libraryKey, text, downloadLabel(identity, dk));
    if (!sealed) return std::unexpected(sealed.error());
    // The base is 0 because only keys without a known row get this far.
    changes.push_back(ProgressChange{.key = std::move(dk), .base = 0, .ciphertext = std::move(*sealed)});
    // Of ten new episodes, eight go now. The other two follow once receiveDownloads has recorded
    // the accepted keys.
    if (changes.size() == kDownloadBatch) break;
  }
  return changes;
}

// Opens and checks each new row before touching anything, then changes the store, then the
// journal, so a failure at any point leaves the later stages undone.
Result<bool> receiveDownloads(Store& store, DownloadJournal journal, std::int64_t identity,
                              std::string_view libraryKey, const std::optional<DownloadResponse>& part) {
  if (!part || !part->error.empty()) return false;
  std::vector<std::pair<const ProgressRow*, DownloadEvent>> decoded;
  for (const ProgressRow& row : part->rows) {
    // With cursor 12, row 12 is skipped and 13 is opened. The cursor does not move during this
    // loop, so the rows may come in any order.
    if (journal.cursor >= row.revision) continue;
    auto plain = unseal(libraryKey, row.ciphertext, downloadLabel(identity, row.key));
    if (!plain) return std::unexpected(plain.error());
    auto event = decodeEvent(*plain);
    // The key is derived again from the decoded address, so the content must belong to the row
    // that carried it.
    if (!event || !validateEntry(event->podcast, event->episode) ||
        downloadKey(libraryKey, event->episode.url) != row.key) {
      return invalid(kDownloadRemoteInvalid);
    }
    decoded.emplace_back(&row, std::move(*event));
  }
  bool changed = false;
  if (!decoded.empty()) {
    const std::int64_t now = store.clock().nowMillis();
    const Status marked = store.mutate([&](State& state) -> Status {
      changed = false;
      for (const auto& [row, event] : decoded) {
        const std::string k = key(event.episode.url);
        auto it = state.entries.find(k);
        if (it == state.entries.end()) it = state.entries.emplace(k, receivedEntry(event.podcast, event.episode, now)).first;
        // An entry already marked is left alone and does not count as a change.
        if (!it->second.sharedDownload) {
          it->second.sharedDownload = true;
          changed = true;
        }
      }
      return {};
    });
    if (!marked) return std::unexpected(marked.error());
  }
  // Recorded only after the marks are stored; a cursor moved earlier would skip these rows for
  // good if the store change failed.
  for (const auto& [row, event] : decoded) {
    journal.known.insert(row->key);
    journal.cursor = std::max(journal.cursor, row->revision);
  }
  for (const ProgressRow& row : part->accepted) {
    // Accepted keys stop a second publication but leave the cursor where it is.
    if (row.revision > 0 && validKey(row.key)) journal.known.insert(row.key);
  }
  return changed;
}

std::size_t scheduleSharedDownloads(const Store& store, const JobStatuses& jobs, const StartJob& start) {
  const State state = store.snapshot();
  if (!state.settings.autoDownload) return 0;
  std::size_t running = std::ranges::count_if(
      jobs, [](const auto& job) { return job.second == "queued" || job.second == "downloading"; });
  if (running >= kSharedJobLimit) return 0;
  std::vector<std::pair<std::int64_t, std::string>> waiting;  // episode date, entry key
  for (const auto& [k, entry] : state.entries) {
    if (!entry.sharedDownload || entry.downloaded || entry.downloadDismissed || entry.completed) continue;
    // Any job record excludes the entry, whatever its status, so a finished job is not started
    // again from here.
    if (jobs.contains(k) || !autoFor(state, entry.podcast.feed)) continue;
    waiting.emplace_back(entry.episode.date, k);
  }
  // Pairs sort by date and then by key, which gives episodes with the same date a fixed order.
  std::ranges::sort(waiting);
  std::size_t started = 0;
  for (const auto& [date, k] : waiting) {
    if (running >= kSharedJobLimit) break;
    // A failed start uses no slot: with one job running and five waiting, two are started, and if
    // the second attempt fails the third is tried.
    if (!start(k)) continue;
    ++running;
    ++started;
  }
  return started;
}

Status dismissDownload(Store& store, std::string_view entryKey, bool flag) {
  return store.mutate([&](State& state) -> Status {
    // The flag keeps the entry out of both prepareDownloads and scheduleSharedDownloads; an
    // unknown key changes nothing and still succeeds.
    if (const auto it = state.entries.find(std::string(entryKey)); it != state.entries.end()) it->second.downloadDismissed = flag;
    return {};
  });
}

Status clearSharedDownloads(Store& store) {
  return store.mutate([](State& state) -> Status {
    // The journal is not touched here; the changed identity makes the next prepareDownloads reset
    // it.
    state.downloadIdentity = 0;
    clearMarks(state);
    return {};
  });
}

}  // namespace kelvane
