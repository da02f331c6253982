// Background downloads of episode media: the job table the pages poll (App::jobs under
// App::jobMu, held briefly), at most two transfers at once (two workers over a queue in
// arrival order, App::downloadQueue), cancellation
// through each job's context, and the hand-over from "<key>.media.partial" to
// "<key>.media". Every function is safe for concurrent use; snapshots belong to the caller.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <thread>

#include "app/base/context.h"
#include "app/base/error.h"

namespace kelvane {

class App;

// One download as the pages see it.
struct Job {
  std::string status{};       // "queued", "downloading", "done", "error" or "cancelled"
  std::int64_t received = 0;  // bytes so far
  std::int64_t total = 0;     // announced length; -1 unknown; 0 until the response came
  std::string error{};        // the failure of a job in "error"
  Context context{};          // cancelling it cancels the job; not serialised
};
// {"status", "received", "total", "error" (omitted when empty)}
void to_json(nlohmann::ordered_json& j, const Job& job);

// A download waiting for a worker.
struct QueuedDownload {
  std::string key;
  std::string url;
  Context context;
};

// One of the (at most kParallelDownloads) tasks that run queued downloads one after the
// other; `finished` is set as its last act so it can be joined at once.
inline constexpr std::size_t kParallelDownloads = 2;
struct DownloadWorker {
  std::jthread thread;
  std::shared_ptr<std::atomic<bool>> finished;
};

// Both the largest announced length accepted and the most bytes received.
inline constexpr std::int64_t kMaxDownloadBytes = 2147483648;

// Queues a download of the entry: "episódio não encontrado" for an invalid or unknown
// key; nothing happens for an entry already downloaded or a job already queued or running.
[[nodiscard]] Status startDownload(App& app, std::string_view key);

// The transfer itself, run by a job: the publisher's media into the entry's media file.
// `limit` replaces kMaxDownloadBytes in tests only.
[[nodiscard]] Status download(App& app, const Context& ctx, std::string_view key,
                              std::string_view url, std::int64_t limit = kMaxDownloadBytes);

// A copy of the job table.
[[nodiscard]] std::map<std::string, Job> jobSnapshot(App& app);
// Applies `change` to the key's job, if there is one, under jobMu.
void updateJob(App& app, std::string_view key, const std::function<void(Job&)>& change);
// Cancels the key's job if there is one (a queued one turns "cancelled" at once); cancelAll
// cancels every job.
void cancelJob(App& app, std::string_view key);
void cancelAll(App& app);
// Cancels every job and waits for their tasks to end (shutdown and tests).
void stopDownloads(App& app);

}  // namespace kelvane
