// A download of a large file from the local TLS double by the product's transfer beside
// curl's command-line tool fetching the same URL in the same run, each in its own process
// so that peak memory (ru_maxrss) is that process's alone. Throughput is counted over each
// process's whole run. Run: build/default/bench/download_bench [MiB ...] (default 64 256).
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <thread>

#include "app/base/clock.h"
#include "app/catalog/fetcher.h"
#include "app/library/model.h"
#include "app/service/app.h"
#include "app/service/downloads.h"
#include "platform/platform.h"
#include "testing/fake_media.h"
#include "testing/fake_services.h"
#include "testing/service_client.h"

// Runs the same executable in two roles. The parent builds a test certificate authority, keeps the
// TLS double alive in its own process, and for each size and round starts itself with --child and,
// separately, curl. The child opens an empty store, inserts one episode and downloads it; its exit
// code is all that it reports back. The CA file has to be on disk before the first run, because
// both clients read it to verify the double.
extern char** environ;

namespace fs = std::filesystem;
using namespace kelvane;
using SteadyClock = std::chrono::steady_clock;

namespace {

// The product's side: one download into a fresh data folder.
int child(const char* dir, const char* caFile, const char* port, const char* path) {
  SystemClock clock;
  auto store = loadStore(dir, clock);
  auto pem = platform::readFile(caFile);
  // Exit codes tell the stages apart for someone running the child by hand: 3 for the store or the
  // CA file, 4 for the library entry, 1 for the transfer. The parent only tests for 0.
  if (!store || !pem) return 3;
  const testing::TestCA ca{.caPEM = *pem, .leafPEM = "", .leafKeyPEM = ""};
  // Sends the double's host name to the port the parent listens on, so the URL keeps the name the
  // certificate was made for. The --connect-to option does the same for curl.
  Fetcher fetcher(testing::optionsFor(ca, {{testing::FakeMedia::kHost, std::atoi(port)}}));
  App app(**store, &fetcher, "127.0.0.1:1", std::string(64, '0'), PageSet{});
  const std::string url = testing::FakeMedia::url(path);
  const Podcast podcast{.title = "P", .feed = "https://feeds.test/p.xml", .artwork = "", .author = ""};
  // download() works on an existing library entry, so the episode is inserted first to obtain its
  // key.
  auto key = (*store)->upsert(podcast, Episode{.id = "1", .title = "E", .url = url}, "prepare", false);
  if (!key) return 4;
  const Status st = download(app, Context{}, *key, url);
  if (!st) std::fprintf(stderr, "download: %s\n", st.error().message.c_str());
  return st ? 0 : 1;
}

// A default Run counts as a failure, which is what spawnAndWait returns when the process can't be
// started.
struct Run {
  double seconds = 0;
  double flushSeconds = 0;  // curl only: the fsync of its output, done afterwards
  long peakKiB = 0;
  bool ok = false;
};

Run spawnAndWait(std::vector<std::string> args) {
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  // The clock starts before the spawn, so process start-up and exit count for both sides.
  const auto start = SteadyClock::now();
  pid_t pid = 0;
  if (posix_spawnp(&pid, argv[0], nullptr, nullptr, argv.data(), environ) != 0) return {};
  int status = 0;
  rusage usage{};
  // wait4 rather than waitpid, because it also returns the resource usage of this one child;
  // getrusage for children would give the maximum over all of them.
  wait4(pid, &status, 0, &usage);
  Run r;
  r.seconds = std::chrono::duration<double>(SteadyClock::now() - start).count();
  r.peakKiB = usage.ru_maxrss;
  r.ok = WIFEXITED(status) && WEXITSTATUS(status) == 0;
  return r;
}

}  // namespace

int main(int argc, char** argv) {
  // Tested before the sizes are read, since the child's arguments would otherwise be parsed as
  // numbers.
  if (argc == 6 && std::string_view(argv[1]) == "--child") return child(argv[2], argv[3], argv[4], argv[5]);
  std::vector<std::uint64_t> sizes;
  for (int i = 1; i < argc; ++i) sizes.push_back(std::strtoull(argv[i], nullptr, 10));
  if (sizes.empty()) sizes = {64, 256};

  const testing::TestCA ca = testing::makeTestCA({testing::FakeMedia::kHost});
  testing::FakeMedia media(ca);
  const fs::path home = makeTempFolder("kelvane-download-bench");
  const fs::path caFile = home / "ca.pem";
  if (!platform::writeFileAtomic(caFile, ca.caPEM, "ca")) return 1;
  const std::string port = std::to_string(media.port());
  const std::string self = platform::executablePath().value_or(argv[0]).string();

  std::printf("download from the local TLS double (MiB/s over each process's run; peak RSS in MiB)\n");
  std::printf("%-6s %-6s %10s %10s %8s %12s %8s %10s %10s\n", "MiB", "round", "ours", "curl", "ratio", "curl+fsync",
              "ratio", "ours RSS", "curl RSS");
  int failed = 0;
  for (const std::uint64_t mib : sizes) {
    const std::string path = "/big" + std::to_string(mib) + ".mp3";
    // Sizes are in MiB: 64 << 20 makes the double answer with 67,108,864 bytes.
    media.route(path, testing::MediaReply{.bytes = mib << 20});
    for (int round = 1; round <= 3; ++round) {
      const fs::path dir = home / ("data-" + std::to_string(mib) + "-" + std::to_string(round));
      const fs::path curlOut = home / "curl.out";
      const auto runOurs = [&] { return spawnAndWait({self, "--child", dir.string(), caFile.string(), port, path}); };
      const auto runCurl = [&] {
        // With -f an HTTP error gives a non-zero exit code, so an error page is not taken for a
        // finished download.
        Run r = spawnAndWait({"curl", "-s", "-f", "-o", curlOut.string(), "--cacert", caFile.string(), "--connect-to",
                             std::string(testing::FakeMedia::kHost) + ":443:127.0.0.1:" + port,
                             testing::FakeMedia::url(path)});
        // The same durability as the product's download, which flushes its file to disk.
        const auto start = SteadyClock::now();
        // A new descriptor is enough here: fsync flushes the file's dirty pages whichever process
        // wrote them.
        const int fd = ::open(curlOut.c_str(), O_WRONLY);
        if (fd < 0 || ::fsync(fd) != 0) r.ok = false;
        if (fd >= 0) ::close(fd);
        r.flushSeconds = std::chrono::duration<double>(SteadyClock::now() - start).count();
        return r;
      };
      Run ours, theirs;
      // The order alternates, so that neither side runs first in every round.
      if (round % 2 == 1) {
        ours = runOurs();
        theirs = runCurl();
      } else {
        theirs = runCurl();
        ours = runOurs();
      }
      std::error_code ec;
      // On an error file_size returns the largest possible value, so a missing file fails the
      // comparison too.
      const bool sizesMatch = fs::file_size(curlOut, ec) == (mib << 20) &&
                              fs::file_size(dir / "audio" / (key(testing::FakeMedia::url(path)) + ".media"), ec) ==
                                  (mib << 20);
      if (!ours.ok || !theirs.ok || !sizesMatch) {
        std::fprintf(stderr, "%llu MiB round %d failed (ours %d, curl %d, sizes %d)\n",
                     static_cast<unsigned long long>(mib), round, ours.ok, theirs.ok, sizesMatch);
        ++failed;
      }
      const double m = static_cast<double>(mib);
      // Both sides move the same bytes, so the throughput ratio is the inverse ratio of the times.
      // With curl at 0.2 s plus 0.1 s of flushing and ours at 0.4 s, the two ratios are 50% and
      // 75%.
      const double durable = theirs.seconds + theirs.flushSeconds;
      std::printf("%-6llu %-6d %10.0f %10.0f %7.0f%% %12.0f %7.0f%% %10.1f %10.1f\n",
                  static_cast<unsigned long long>(mib), round, m / ours.seconds, m / theirs.seconds,
                  100 * theirs.seconds / ours.seconds, m / durable, 100 * durable / ours.seconds,
                  ours.peakKiB / 1024.0, theirs.peakKiB / 1024.0);
      fs::remove_all(dir, ec);
      fs::remove(curlOut, ec);
    }
  }
  std::printf("target: at least 90%% of curl's throughput; peak memory under 64 MiB whatever the size\n");
  std::error_code ignored;
  fs::remove_all(home, ignored);
  return failed == 0 ? 0 : 1;
}
