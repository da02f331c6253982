/*
 * Downloads episodes in the background and keeps a job record for each that the routes can read
 * and cancel. startDownload queues a job and starts a worker if fewer than the permitted number
 * run; the worker calls download, which streams into a ".partial" file and renames it once
 * complete, and finishJob records the outcome. Jobs, queue and workers are shared under app.jobMu,
 * which is not recursive: it must be free when download, updateJob or a join runs.
 */
#include "app/service/downloads.h"

#include <charconv>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <optional>
#include <vector>

#include "app/catalog/fetcher.h"
#include "app/library/model.h"
#include "app/service/app.h"
#include "app/service/media.h"
#include "platform/platform.h"

namespace kelvane {
namespace {

using SteadyClock = std::chrono::steady_clock;

constexpr std::size_t kBlock = 65536;
// 8 MiB, which is 128 full blocks.
constexpr std::uint64_t kFlushHintEvery = 8 << 20;
constexpr auto kProgressEvery = std::chrono::milliseconds(100);
constexpr char kRefused[] = "ficheiro áudio inválido ou demasiado grande";
constexpr char kTooBig[] = "download excede 2 GB";
constexpr char kIncomplete[] = "download incompleto";

// A job in either state is not started again; in any other it may be.
bool running(const Job& job) { return job.status == "queued" || job.status == "downloading"; }

// The announced length, or -1 when absent or not a plain number.
std::int64_t announcedLength(const Headers& headers) {
  const std::string_view text = headerValue(headers, "Content-Length");
  std::int64_t n = -1;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), n);
  if (text.empty() || ec != std::errc() || end != text.data() + text.size() || n < 0) return -1;
  return n;
}

// Deletes the partial file on every way out unless the rename took it away.
struct PartialFile {
  std::filesystem::path path;
  std::unique_ptr<platform::WriteFile> file;
  bool renamed = false;
  ~PartialFile() {
    // Closed before the removal, since Windows may refuse to delete a file that is still open.
    file.reset();
    if (!renamed && !path.empty()) (void)platform::removeFile(path);
  }
};

// Records how a transfer ended.
void finishJob(App& app, const std::string& key, const Context& ctx, const Status& outcome) {
  updateJob(app, key, [&](Job& job) {
    if (outcome) {
      // Success is tested first: a cancel that arrives after the file is in place does not turn a
      // finished download into a cancelled one.
      job.status = "done";
    } else if (ctx.cancelled()) {
      // Tested before the error, so that whatever error the broken transfer returned, the user's
      // cancel is not shown as a failure.
      job.status = "cancelled";
    } else {
      job.status = "error";
      job.error = outcome.error().message;
    }
  });
}

// A worker: takes queued downloads in arrival order until none is left. Cancelled ones
// have left the queue already (cancelJob).
void runWorker(App& app, const std::shared_ptr<std::atomic<bool>>& finished) {
  for (;;) {
    QueuedDownload next;
    {
      std::lock_guard lock(app.jobMu);
      if (app.downloadQueue.empty()) {
        finished->store(true);  // under jobMu: startDownload then knows to start another
        return;
      }
      next = std::move(app.downloadQueue.front());
      app.downloadQueue.pop_front();
      // Changed under the same lock as the pop, so cancelLocked sees a job either as queued and
      // still in the queue, or as downloading and stopped through its context.
      if (const auto it = app.jobs.find(next.key); it != app.jobs.end()) it->second.status = "downloading";
    }
    // Runs without jobMu, because download reports its progress through updateJob, which takes it.
    const Status outcome = download(app, next.context, next.key, next.url);
    finishJob(app, next.key, next.context, outcome);
  }
}

// Cancels one job; caller holds jobMu. A queued job leaves the queue and ends at once.
void cancelLocked(App& app, const std::string& key, Job& job) {
  // A job already downloading only gets the signal here; its status changes when the worker
  // reaches finishJob.
  job.context.cancel();
  if (job.status != "queued") return;
  job.status = "cancelled";
  std::erase_if(app.downloadQueue, [&](const QueuedDownload& q) { return q.key == key; });
}

}  // namespace

void to_json(nlohmann::ordered_json& j, const Job& job) {
  j = nlohmann::ordered_json{{"status", job.status}, {"received", job.received}, {"total", job.total}};
  if (!job.error.empty()) j["error"] = job.error;
}

Status startDownload(App& app, std::string_view key) {
  if (!validKey(key)) return invalid("episódio não encontrado");
  const std::optional<Entry> entry = app.store.entry(key);
  if (!entry) return invalid("episódio não encontrado");
  if (entry->downloaded) return {};
  std::string url = entry->episode.url;
  std::lock_guard lock(app.jobMu);
  const std::string k(key);
  // A repeated request for a job under way succeeds without queueing it twice, which also keeps
  // two transfers off the same partial file.
  if (const auto it = app.jobs.find(k); it != app.jobs.end() && running(it->second)) return {};
  Context ctx;
  // Replaces the record of an earlier attempt, clearing its error and counters. The job and the
  // queue entry get the same context: cancelling goes through the job's, and the worker checks the
  // queue's.
  app.jobs[k] = Job{.status = "queued", .context = ctx};
  app.downloadQueue.push_back(QueuedDownload{k, std::move(url), ctx});
  // Erasing joins the thread while jobMu is held. That cannot deadlock: the flag is set under
  // jobMu just before the worker returns, so it needs the lock no more.
  std::erase_if(app.downloadWorkers, [](const DownloadWorker& w) { return w.finished->load(); });
  // With all workers busy the job just waits: each looks at the queue again under jobMu before it
  // ends.
  if (app.downloadWorkers.size() < kParallelDownloads) {
    auto finished = std::make_shared<std::atomic<bool>>(false);
    app.downloadWorkers.push_back(
        DownloadWorker{std::jthread([&app, finished] { runWorker(app, finished); }), finished});
  }
  return {};
}

Status download(App& app, const Context& ctx, std::string_view key, std::string_view url,
                std::int64_t limit) {
  if (app.fetch == nullptr) return internal("sem ligação de saída");
  const std::filesystem::path target = app.store.mediaPath(key);
  PartialFile partial;
  std::optional<Error> own;  // a refusal of ours, as opposed to the transfer failing
  std::int64_t total = -1;
  std::int64_t count = 0;
  std::vector<char> block;
  block.reserve(kBlock);
  std::uint64_t written = 0;
  std::uint64_t lastFlushHint = 0;
  auto lastProgress = SteadyClock::now();

  // Keeps the error in `own` as well as returning it, so that the exact reason is at hand after
  // stream fails, whatever stream itself returns.
  const auto refuse = [&](Error e) -> Status {
    own = e;
    return std::unexpected(std::move(e));
  };
  const auto writeBlock = [&]() -> Status {
    if (block.empty()) return {};
    Status st = partial.file->write(std::string_view(block.data(), block.size()));
    written += block.size();
    block.clear();
    if (!st) return refuse(st.error());
    // Let the disk catch up while the rest arrives, so that the final flush is short.
    if (written - lastFlushHint >= kFlushHintEvery) {
      lastFlushHint = written;
      partial.file->startFlush();
    }
    return {};
  };
  const auto onHead = [&](const ResponseHead& head) -> Status {
    total = announcedLength(head.headers);
    // An unannounced length is -1 and passes this test; onBody then enforces the limit on the
    // bytes that arrive.
    if (head.status != 200 || !mediaType(headerValue(head.headers, "Content-Type")) || total > limit) {
      return refuse(Error{ErrorKind::upstream, kRefused, {}});
    }
    // Set only once the head is accepted: while it is empty, PartialFile deletes nothing.
    partial.path = target;
    partial.path += ".partial";
    auto file = platform::openWriteFile(partial.path);
    if (!file) return refuse(file.error());
    partial.file = std::move(*file);
    updateJob(app, key, [&](Job& job) { job.total = total; });
    return {};
  };
  const auto onBody = [&](std::string_view chunk) -> Status {
    if (auto e = ctx.err()) return refuse(*e);
    count += static_cast<std::int64_t>(chunk.size());
    // Checked before the chunk is stored, so the file never grows past the limit.
    if (count > limit) return refuse(Error{ErrorKind::upstream, kTooBig, {}});
    while (!chunk.empty()) {
      // Fills the block to exactly kBlock at most: a chunk of 100000 bytes on an empty block
      // writes 65536 and leaves 34464 for later.
      const std::size_t n = std::min(chunk.size(), kBlock - block.size());
      block.insert(block.end(), chunk.begin(), chunk.begin() + static_cast<std::ptrdiff_t>(n));
      chunk.remove_prefix(n);
      if (block.size() == kBlock) {
        if (Status st = writeBlock(); !st) return st;
      }
    }
    if (const auto now = SteadyClock::now(); now - lastProgress > kProgressEvery) {
      lastProgress = now;
      updateJob(app, key, [&](Job& job) { job.received = count; });
    }
    return {};
  };

  const Status transfer = app.fetch->stream(ctx, url, {}, onHead, onBody);
  // The most specific reason wins: our own refusal, then a cancel, then a body that broke off, and
  // last the fetcher's error.
  if (!transfer) {
    if (own) return std::unexpected(*own);
    if (auto e = ctx.err(); e && ctx.cancelled()) return std::unexpected(*e);
    // The body broke off after the response began: the stream ended early.
    if (partial.file) return invalid(kIncomplete);
    return transfer;
  }
  if (!partial.file) return invalid(kIncomplete);  // a response without a body callback
  // The last block is usually not full, so onBody has not written it.
  if (Status st = writeBlock(); !st) return st;
  // With 1000 bytes announced, 900 received is incomplete; with no announced length, any count
  // above zero is accepted.
  if (count <= 0 || (total >= 0 && count != total)) return invalid(kIncomplete);
  // Flushed and closed before the rename, so that the final name only appears once the data has
  // been written out.
  if (Status st = partial.file->flush(); !st) return st;
  if (Status st = partial.file->close(); !st) return st;
  partial.file.reset();
  // The last point where a cancel is honoured; after the rename the download runs to its end.
  if (auto e = ctx.err(); e && ctx.cancelled()) return std::unexpected(*e);
  if (Status st = platform::renameFile(partial.path, target); !st) return st;
  partial.renamed = true;
  // If the store cannot record the download, the renamed file is removed too, so that no media
  // file stays behind without its mark.
  if (Status st = app.store.setDownloaded(key); !st) {
    (void)platform::removeFile(target);
    return st;
  }
  app.store.cleanupCompleted(key);
  // Progress is reported at most every 100 ms, so the last chunks may not be counted yet.
  updateJob(app, key, [&](Job& job) { job.received = count; });
  return {};
}

std::map<std::string, Job> jobSnapshot(App& app) {
  std::lock_guard lock(app.jobMu);
  // Returns a copy made under the lock, which the caller can read while transfers go on.
  return app.jobs;
}

void updateJob(App& app, std::string_view key, const std::function<void(Job&)>& change) {
  std::lock_guard lock(app.jobMu);
  // `change` runs with jobMu held, so it must be short and must not call anything that takes
  // jobMu. An unknown key is ignored.
  if (const auto it = app.jobs.find(std::string(key)); it != app.jobs.end()) change(it->second);
}

void cancelJob(App& app, std::string_view key) {
  std::lock_guard lock(app.jobMu);
  if (const auto it = app.jobs.find(std::string(key)); it != app.jobs.end()) cancelLocked(app, it->first, it->second);
}

void cancelAll(App& app) {
  std::lock_guard lock(app.jobMu);
  for (auto& [key, job] : app.jobs) cancelLocked(app, key, job);
}

void stopDownloads(App& app) {
  std::vector<DownloadWorker> workers;
  {
    std::lock_guard lock(app.jobMu);
    for (auto& [key, job] : app.jobs) cancelLocked(app, key, job);
    // Moved out so that the joins happen after jobMu is released: each worker needs it to record
    // its result and to find the queue empty.
    workers = std::move(app.downloadWorkers);
    app.downloadWorkers.clear();
  }
  workers.clear();  // joins each task
}

}  // namespace kelvane
