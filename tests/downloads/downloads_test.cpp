// Downloads against the fake media host over real TLS: the job table and its states, the
// two workers over a queue, cancellation, the publisher's answers that are refused, the size limits
// and the partial file that never outlives a failed transfer.
#include <gtest/gtest.h>

#include <sys/resource.h>

#include <nlohmann/json.hpp>

#include "app/base/digest.h"
#include "app/service/app.h"
#include "platform/platform.h"
#include "tests/downloads/rig.h"

namespace kelvane::testing {
namespace {

using namespace std::chrono_literals;

// A file that cannot be read comes back as the text "<missing>", so a comparison with the expected
// bytes fails with a readable message instead of reading an empty result.
std::string fileText(const std::filesystem::path& path) {
  auto data = platform::readFile(path);
  return data ? *data : std::string("<missing>");
}

TEST(Downloads, EntryRouteDownloadsAndStateShowsTheJob) {
  Rig rig;
  // In chunks of 50,000 bytes this makes 14 full chunks and a last one of a single byte, so the
  // body does not end on a chunk boundary.
  constexpr std::uint64_t size = 700'001;
  rig.media.route("/one.mp3", MediaReply{.bytes = size, .chunkSize = 50'000});
  const Episode e{.id = "1", .title = "Um", .url = FakeMedia::url("/one.mp3"), .date = 5};
  // The request carries the whole podcast and episode because nothing has been stored yet. The
  // route creates the entry and replies with the key that the later checks use.
  const nlohmann::ordered_json body = {{"podcast", kPodcast}, {"episode", e}, {"op", "download"}};
  const HttpReply started = rig.request("POST", "/api/entry", {}, body.dump());
  ASSERT_EQ(started.status, 200) << started.body;
  const std::string key = nlohmann::json::parse(started.body).at("key");

  const Job job = rig.waitFinished(key);
  EXPECT_EQ(job.status, "done") << job.error;
  EXPECT_EQ(job.received, static_cast<std::int64_t>(size));
  EXPECT_EQ(job.total, static_cast<std::int64_t>(size));
  EXPECT_TRUE(rig.stored(key).downloaded);
  EXPECT_EQ(fileText(rig.mediaFile(key)), mediaBytes(0, size));
  EXPECT_FALSE(platform::fileExists(rig.partialFile(key)));

  const HttpReply state = rig.request("GET", "/api/state");
  const auto jobs = nlohmann::json::parse(state.body).at("jobs");
  // The comparison covers the whole object, so a finished job must show these three fields and
  // nothing else, not even an empty error.
  EXPECT_EQ(jobs.at(key), (nlohmann::json{{"status", "done"}, {"received", size}, {"total", size}}));

  // Already downloaded: no new job and no request.
  ASSERT_TRUE(startDownload(rig.app(), key));
  EXPECT_EQ(rig.media.hits("/one.mp3"), 1);
}

TEST(Downloads, UnknownOrInvalidKeyIsRefused) {
  Rig rig;
  // The first key has the right length and alphabet but no entry, the second is too short and the
  // third is empty. Unknown and malformed keys get the same message.
  for (const std::string& k : {std::string(64, 'a'), std::string("abc"), std::string()}) {
    const Status st = startDownload(rig.app(), k);
    ASSERT_FALSE(st) << k;
    EXPECT_EQ(st.error().message, "episódio não encontrado") << k;
  }
  EXPECT_TRUE(jobSnapshot(rig.app()).empty());
}

TEST(Downloads, RefusedAndBrokenAnswersLeaveNoFile) {
  // The label only names the case when a check fails. The error is the exact text expected in the
  // job, so it also tells which check refused the reply.
  struct Case {
    const char* label;
    MediaReply reply;
    const char* error;
  };
  // The announced length is set apart from the bytes really sent. 2147483649 is 2 GiB plus one,
  // and no body is needed because the announcement alone is refused. With 99,999 of 100,000 bytes
  // the reply is accepted at first and fails only when the transfer ends.
  const Case cases[] = {
      {"206 to a plain request", MediaReply{.status = 206, .bytes = 1000}, "ficheiro áudio inválido ou demasiado grande"},
      {"not media", MediaReply{.contentType = "text/html; charset=utf-8", .bytes = 1000},
       "ficheiro áudio inválido ou demasiado grande"},
      {"no content type", MediaReply{.contentType = "", .bytes = 1000}, "ficheiro áudio inválido ou demasiado grande"},
      {"more than 2 GiB announced", MediaReply{.bytes = 0, .announced = 2147483649ULL},
       "ficheiro áudio inválido ou demasiado grande"},
      {"one byte short", MediaReply{.bytes = 99'999, .announced = 100'000}, "download incompleto"},
      {"empty body", MediaReply{.bytes = 0}, "download incompleto"},
      {"empty body without a length", MediaReply{.bytes = 0, .noLength = true}, "download incompleto"},
      {"publisher error", MediaReply{.status = 404, .contentType = "text/plain", .bytes = 10},
       "servidor do podcast respondeu HTTP 404"},
  };
  Rig rig;
  int n = 0;
  for (const Case& c : cases) {
    // Each case has its own path, and so its own key, job and files. Nothing left by one case can
    // satisfy or disturb the checks of the next.
    const std::string path = "/case" + std::to_string(n++) + ".mp3";
    rig.media.route(path, c.reply);
    const std::string key = rig.entry(path);
    // Starting succeeds even for a reply that will be refused, since the publisher's answer
    // becomes known only later, in the job.
    ASSERT_TRUE(startDownload(rig.app(), key)) << c.label;
    const Job job = rig.waitFinished(key);
    EXPECT_EQ(job.status, "error") << c.label;
    EXPECT_EQ(job.error, c.error) << c.label;
    EXPECT_FALSE(platform::fileExists(rig.mediaFile(key))) << c.label;
    EXPECT_FALSE(platform::fileExists(rig.partialFile(key))) << c.label;
    EXPECT_FALSE(rig.stored(key).downloaded) << c.label;
  }
  // Exactly 2 GiB announced is still accepted (and then found short).
  rig.media.route("/edge.mp3", MediaReply{.bytes = 10, .announced = 2147483648ULL});
  // The limit is inclusive: 2147483648 passes the check on the announced length, and the 10 bytes
  // that arrive then fail the check at the end. The message shows which of the two ran.
  const std::string edge = rig.entry("/edge.mp3");
  ASSERT_TRUE(startDownload(rig.app(), edge));
  EXPECT_EQ(rig.waitFinished(edge).error, "download incompleto");
}

TEST(Downloads, NoAnnouncedLengthShowsTotalMinusOne) {
  Rig rig;
  rig.media.route("/open.ogg", MediaReply{.contentType = "application/octet-stream", .bytes = 123'457, .noLength = true});
  const std::string key = rig.entry("/open.ogg");
  ASSERT_TRUE(startDownload(rig.app(), key));
  const Job job = rig.waitFinished(key);
  EXPECT_EQ(job.status, "done") << job.error;
  // The total stays -1 after the job is done and is not replaced by the received count. Code that
  // shows progress must therefore not divide by it.
  EXPECT_EQ(job.total, -1);
  EXPECT_EQ(job.received, 123'457);
  EXPECT_EQ(fileText(rig.mediaFile(key)), mediaBytes(0, 123'457));
}

TEST(Downloads, StreamPastTheLimitIsStoppedAndRemoved) {
  Rig rig;
  // No length announced, so only the count of received bytes can stop it.
  rig.media.route("/endless.mp3", MediaReply{.bytes = 64ULL << 20, .noLength = true});
  const std::string key = rig.entry("/endless.mp3");
  // Calling download directly, without the job table, lets the test pass a limit of 1 MiB as the
  // last argument, so it need not send more than 2 GiB. The message still says 2 GB because its
  // text does not follow that argument.
  const Status st = download(rig.app(), Context{}, key, FakeMedia::url("/endless.mp3"), 1 << 20);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message, "download excede 2 GB");
  EXPECT_FALSE(platform::fileExists(rig.partialFile(key)));
  EXPECT_FALSE(platform::fileExists(rig.mediaFile(key)));
  // An announced length past the limit is refused before a byte is read.
  rig.media.route("/big.mp3", MediaReply{.bytes = 2 << 20});
  // The key names the files and the address is passed separately, so the same entry serves for a
  // second address. Here 2 MiB are announced against a limit of 1 MiB, and the message is the one
  // for a refused reply, not for an overrun.
  const Status big = download(rig.app(), Context{}, key, FakeMedia::url("/big.mp3"), 1 << 20);
  ASSERT_FALSE(big);
  EXPECT_EQ(big.error().message, "ficheiro áudio inválido ou demasiado grande");
}

TEST(Downloads, TwoTransferAtOnceAndAQueuedJobCancelsWithoutARequest) {
  Rig rig;
  // All four replies share this gate, which holds the running transfers in "downloading" until it
  // is opened. Without it a body of 10,000 bytes could be finished before the jobs are counted.
  auto gate = std::make_shared<Gate>();
  std::vector<std::string> keys;
  for (int i = 0; i < 4; ++i) {
    const std::string path = "/q" + std::to_string(i) + ".mp3";
    rig.media.route(path, MediaReply{.bytes = 10'000, .gate = gate});
    keys.push_back(rig.entry(path));
  }
  for (const auto& k : keys) ASSERT_TRUE(startDownload(rig.app(), k));
  ASSERT_TRUE(startDownload(rig.app(), keys[0]));  // the same key again keeps one job
  // Any two of the four take the slots; the others wait without a request.
  const auto byStatus = [&](const std::string& status) {
    std::vector<std::string> out;
    // Each call takes a new snapshot, so two calls can describe different moments. The counts
    // below can be compared only because the closed gate keeps the jobs where they are.
    for (const auto& [k, job] : jobSnapshot(rig.app())) {
      if (job.status == status) out.push_back(k);
    }
    return out;
  };
  const auto until = std::chrono::steady_clock::now() + 10s;
  while (byStatus("downloading").size() < 2 && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(5ms);
  }
  // The loop above ends as soon as two jobs run. This pause gives a third one time to start, so
  // the count of two shows a lasting cap and not just an early moment.
  std::this_thread::sleep_for(150ms);
  ASSERT_EQ(byStatus("downloading").size(), 2u);
  const std::vector<std::string> queued = byStatus("queued");
  ASSERT_EQ(queued.size(), 2u);
  int hits = 0;
  // The hits are added over all four paths because it is not fixed which two jobs got the slots.
  for (int i = 0; i < 4; ++i) hits += rig.media.hits("/q" + std::to_string(i) + ".mp3");
  EXPECT_EQ(hits, 2);

  const std::string waiting = queued[1];
  const HttpReply cancelled = rig.request("POST", "/api/cancel", {}, nlohmann::json{{"key", waiting}}.dump());
  EXPECT_EQ(cancelled.status, 200);
  // The gate is still closed and both slots are taken, so the waiting job has to reach its final
  // state without a slot coming free.
  EXPECT_EQ(rig.waitFinished(waiting).status, "cancelled");
  EXPECT_TRUE(rig.stored(waiting).downloadDismissed);

  gate->open();
  for (const auto& k : keys) {
    if (k == waiting) continue;
    EXPECT_EQ(rig.waitFinished(k).status, "done") << k;
  }
  hits = 0;
  for (int i = 0; i < 4; ++i) hits += rig.media.hits("/q" + std::to_string(i) + ".mp3");
  EXPECT_EQ(hits, 3);  // none for the cancelled job
  // Finished and cancelled jobs stay in the table: three done and one cancelled. The count also
  // shows that starting the first key twice added no second job.
  EXPECT_EQ(jobSnapshot(rig.app()).size(), 4u);
}

// User and system time are added for the whole process, all its threads included, so work done by
// idle workers would show here. For example, 1 s and 250,000 µs of user time with 500,000 µs of
// system time give 1.75.
double processorSeconds() {
  rusage use{};
  ::getrusage(RUSAGE_SELF, &use);
  return static_cast<double>(use.ru_utime.tv_sec + use.ru_stime.tv_sec) +
         static_cast<double>(use.ru_utime.tv_usec + use.ru_stime.tv_usec) / 1e6;
}

TEST(Downloads, AThousandQueuedJobsWaitWithoutWorkAndInArrivalOrder) {
  Rig rig;
  auto gate = std::make_shared<Gate>();
  rig.media.route("/held.mp3", MediaReply{.bytes = 1000, .gate = gate});
  std::vector<std::string> keys;
  ASSERT_TRUE(rig.store->mutate([&](State& state) -> Status {  // one save, not a thousand
    for (int i = 0; i < 1000; ++i) {
      // The query makes each address, and so each key, different, while the host finds the route
      // by the path alone. One route thus serves all thousand jobs.
      const std::string url = FakeMedia::url("/held.mp3?n=" + std::to_string(i));
      keys.push_back(sha256Hex(url));
      state.entries[keys.back()] = Entry{.podcast = kPodcast, .episode = {.id = url, .title = "E", .url = url, .date = 1}};
    }
    return {};
  }));
  for (const auto& k : keys) ASSERT_TRUE(startDownload(rig.app(), k));
  // Jobs run in arrival order, so once the second one is downloading the first must have been
  // taken already, and the next line can check it without waiting.
  rig.waitJob(keys[1], [](const Job& j) { return j.status == "downloading"; });
  EXPECT_EQ(jobSnapshot(rig.app()).at(keys[0]).status, "downloading");

  // A resource check, not a timing one: waiting jobs cost (next to) no processor time.
  const double before = processorSeconds();
  std::this_thread::sleep_for(2s);
  const double spent = processorSeconds() - before;
  // The bound is 2.5 percent of one processor over the two seconds. That leaves room for a few
  // wake-ups, but a single thread spinning in a loop would use about 2 s.
  EXPECT_LT(spent, 0.05) << "processor seconds while 998 jobs waited";
  std::printf("processor time of 2 s with 998 queued downloads: %.3f s\n", spent);

  cancelJob(rig.app(), keys[500]);
  // The status is read without waiting while both slots are held, so cancelJob must have set it
  // before returning.
  EXPECT_EQ(jobSnapshot(rig.app()).at(keys[500]).status, "cancelled") << "at once, without a worker";
  // Every other queued job is still queued, and the next two to run are the next two to
  // have arrived.
  rig.media.route("/held.mp3", MediaReply{.bytes = 1000});
  gate->open();
  // When the fourth job has left the queue, the third, which arrived earlier, must have left it
  // too. Either may already be done, so only "not queued" is checked.
  rig.waitJob(keys[3], [](const Job& j) { return j.status != "queued"; });
  const auto jobs = jobSnapshot(rig.app());
  EXPECT_NE(jobs.at(keys[2]).status, "queued");
  int running = 0;
  for (const auto& [k, job] : jobs) running += job.status == "downloading";
  // Jobs go on finishing between the wait and the snapshot, so none, one or two may be running.
  // Only the upper bound is fixed.
  EXPECT_LE(running, 2);
  stopDownloads(rig.app());
  // The last job to arrive was still far back in the queue. Its status is read straight after
  // stopDownloads returns, so queued jobs must be cancelled by then.
  EXPECT_EQ(jobSnapshot(rig.app()).at(keys[999]).status, "cancelled");
  EXPECT_EQ(rig.media.hits("/held.mp3"), static_cast<int>(rig.media.requests().size()));
}

TEST(Downloads, CancellingARunningTransferRemovesThePartialFile) {
  Rig rig;
  // 50 MiB in chunks of 16 KiB are 3200 chunks, and at 5 ms each they take about 16 s. The job is
  // therefore still running when the removal arrives.
  rig.media.route("/slow.mp3", MediaReply{.bytes = 50ULL << 20, .chunkSize = 16 * 1024, .chunkDelay = 5ms});
  const std::string key = rig.entry("/slow.mp3");
  ASSERT_TRUE(startDownload(rig.app(), key));
  const Job running = rig.waitJob(key, [](const Job& j) { return j.received > 0; });
  EXPECT_EQ(running.total, 50LL << 20);
  EXPECT_TRUE(platform::fileExists(rig.partialFile(key)));
  const HttpReply removed = rig.request("POST", "/api/remove-download", {}, nlohmann::json{{"key", key}}.dump());
  EXPECT_EQ(removed.status, 200) << removed.body;
  // Removing a download that is still running ends its job as "cancelled", not as an error. The
  // file checks follow this wait, so the partial file must be gone by the time the job reports its
  // end.
  EXPECT_EQ(rig.waitFinished(key).status, "cancelled");
  EXPECT_FALSE(platform::fileExists(rig.partialFile(key)));
  EXPECT_FALSE(platform::fileExists(rig.mediaFile(key)));
  EXPECT_FALSE(rig.stored(key).downloaded);
}

TEST(Downloads, CompletedEpisodeThatIsNoFavouriteIsRemovedAgain) {
  Rig rig;
  rig.media.route("/heard.mp3", MediaReply{.bytes = 5000});
  const std::string key = rig.entry("/heard.mp3");
  // The episode is marked as completed before the download starts, so the rule that removes it
  // applies as soon as the transfer ends.
  ASSERT_TRUE(rig.store->progress(key, 100, 100, true));
  ASSERT_TRUE(startDownload(rig.app(), key));
  EXPECT_EQ(rig.waitFinished(key).status, "done");
  EXPECT_FALSE(rig.stored(key).downloaded);
  EXPECT_FALSE(platform::fileExists(rig.mediaFile(key)));
  // The one request shows that the file was really fetched and then removed. A download skipped
  // from the start would also leave no file.
  EXPECT_EQ(rig.media.hits("/heard.mp3"), 1);
}

TEST(Downloads, ExitCancelsRunningDownloads) {
  Rig rig;
  rig.media.route("/long.mp3", MediaReply{.bytes = 50ULL << 20, .chunkSize = 16 * 1024, .chunkDelay = 5ms});
  const std::string key = rig.entry("/long.mp3");
  ASSERT_TRUE(startDownload(rig.app(), key));
  rig.waitJob(key, [](const Job& j) { return j.received > 0; });
  const HttpReply bye = rig.request("POST", "/api/exit");
  EXPECT_EQ(bye.status, 200);
  // The reply to the exit request does not by itself show that the transfer has ended, so the
  // final status is waited for before looking for the partial file.
  EXPECT_EQ(rig.waitFinished(key).status, "cancelled");
  EXPECT_FALSE(platform::fileExists(rig.partialFile(key)));
}

}  // namespace
}  // namespace kelvane::testing
