// Media serving of a 256 MiB downloaded file by the product's service beside nginx serving
// the same file in the same run (one worker, sendfile on, tcp_nopush off), both read by the
// same client: whole-file GETs and 1 MiB ranges at random offsets on one kept-alive
// connection. Run: build/default/bench/media_bench [MiB] (nginx must be installed).
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <random>
#include <thread>

#include "app/base/clock.h"
#include "app/library/model.h"
#include "app/service/service.h"
#include "bench/bench_http_client.h"
#include "testing/service_client.h"

// Prepares a data folder with one downloaded episode and serves its file from two servers: the
// product's, on a thread of this process, and nginx, as a child process rooted in the store's
// audio folder. Each round opens one connection to each and alternates batches between them, while
// a Side adds up the bytes and time of its own server. The set-up order matters: the entry and its
// file must exist before the store is loaded again, and the service opens on that second store.
// Shutdown runs the other way, with the store released last.
extern char** environ;

namespace fs = std::filesystem;
using namespace kelvane;
using SteadyClock = std::chrono::steady_clock;

namespace {

double seconds(SteadyClock::duration d) { return std::chrono::duration<double>(d).count(); }

// One server as the client sees it; time and bytes add up over the interleaved batches.
struct Side {
  bench::BenchClient client;
  // Each header line ends in CRLF, so that ranges() can append its own Range line.
  std::string target, headers;
  double wholeSeconds = 0, rangeSeconds = 0;
  std::uint64_t wholeBytes = 0, rangeBytes = 0;

  void whole() {
    const auto start = SteadyClock::now();
    wholeBytes += client.get(target, headers);
    wholeSeconds += seconds(SteadyClock::now() - start);
  }
  void ranges(const std::vector<std::uint64_t>& firsts, std::uint64_t length) {
    const auto start = SteadyClock::now();
    for (const std::uint64_t first : firsts) {
      int status = 0;
      // The last byte of an HTTP range is inclusive: first 0 with length 1,048,576 asks for
      // bytes=0-1048575.
      rangeBytes += client.get(target, headers + "Range: bytes=" + std::to_string(first) + "-" +
                                           std::to_string(first + length - 1) + "\r\n", &status);
      // A server that ignored the range would send the whole file with a 200 and distort the rate,
      // so the round is abandoned instead.
      if (status != 206) throw std::runtime_error("range not answered with 206");
    }
    rangeSeconds += seconds(SteadyClock::now() - start);
  }
  double wholeMBs() const { return static_cast<double>(wholeBytes) / (1 << 20) / wholeSeconds; }
  double rangeMBs() const { return static_cast<double>(rangeBytes) / (1 << 20) / rangeSeconds; }
};

}  // namespace

int main(int argc, char** argv) {
  const std::uint64_t mib = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 256;
  const std::uint64_t size = mib << 20;
  const fs::path home = makeTempFolder("kelvane-media-bench");
  const fs::path dataDir = home / "data";

  // The library with one downloaded entry whose file is `size` bytes.
  SystemClock clock;
  std::string entryKey;
  {
    // This first store lives only in the inner block and is gone before the folder is loaded again
    // below.
    auto store = loadStore(dataDir, clock);
    if (!store) return 1;
    const Podcast p{.title = "Bench", .feed = "https://feeds.test/b.xml", .artwork = "", .author = ""};
    auto k = (*store)->upsert(p, Episode{.id = "1", .title = "E", .url = "https://media.test/bench.mp3"}, "prepare", false);
    if (!k) return 1;
    entryKey = *k;
    std::ofstream out((*store)->mediaPath(entryKey), std::ios::binary);
    std::vector<char> block(1 << 20);
    std::mt19937 random(7);
    // One pseudo-random block is written `mib` times; the fixed seed gives the same file on every
    // run.
    for (auto& c : block) c = static_cast<char>(random());
    for (std::uint64_t i = 0; i < mib; ++i) out.write(block.data(), static_cast<std::streamsize>(block.size()));
  }
  auto store = loadStore(dataDir, clock);  // the loader finds the file and marks it downloaded
  if (!store || !(*store)->snapshot().entries.at(entryKey).downloaded) return 1;
  auto service = openService(**store, nullptr);
  if (!service) return 1;
  std::thread serving([&] { (void)(*service)->serve(); });
  const std::string host = (*service)->host();
  // The host has the form address:port, so the port is what follows the last colon.
  const int ourPort = std::stoi(host.substr(host.rfind(':') + 1));
  const std::string ourHeaders = "Host: " + host + "\r\nCookie: kelvane_session=" + (*service)->app().token + "\r\n";

  // nginx over the same folder.
  const int nginxPort = bench::freePort();
  const fs::path conf = home / "nginx.conf";
  {
    std::ofstream c(conf);
    // With "daemon off" the spawned pid stays nginx's master process, which the kill and waitpid
    // at the end rely on. A round at the default size sends 1 + 8 + 1,024 = 1,033 requests on one
    // connection, so keepalive_requests is set far above that. The temporary paths keep nginx's
    // scratch folders inside the bench's own.
    c << "user root;\nworker_processes 1;\ndaemon off;\nerror_log " << (home / "error.log").string()
      << ";\npid " << (home / "nginx.pid").string() << ";\nevents { worker_connections 64; }\nhttp {\n"
      << "  sendfile on;\n  tcp_nopush off;\n  access_log off;\n  keepalive_requests 100000;\n"
      << "  client_body_temp_path " << home.string() << "/t1;\n  proxy_temp_path " << home.string() << "/t2;\n"
      << "  fastcgi_temp_path " << home.string() << "/t3;\n  uwsgi_temp_path " << home.string() << "/t4;\n"
      << "  scgi_temp_path " << home.string() << "/t5;\n"
      << "  server { listen 127.0.0.1:" << nginxPort << "; root " << (dataDir / "audio").string() << "; }\n}\n";
  }
  std::vector<std::string> args = {"nginx", "-p", home.string(), "-c", conf.string()};
  std::vector<char*> argv2;
  for (auto& a : args) argv2.push_back(a.data());
  argv2.push_back(nullptr);
  pid_t nginx = 0;
  if (posix_spawnp(&nginx, "nginx", nullptr, nullptr, argv2.data(), environ) != 0) {
    std::fprintf(stderr, "nginx could not be started\n");
    return 1;
  }
  // The spawn returns before nginx is listening; without this pause the first connection could be
  // refused.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));

  const std::string ourTarget = "/api/media?key=" + entryKey;
  const std::string nginxTarget = "/" + entryKey + ".media";
  const std::string nginxHeaders = "Host: 127.0.0.1\r\n";
  // Reads at least 2 GiB per round in whole files: 256 MiB gives 8 GETs, while 1,024 MiB would
  // give 2 and is raised to 4.
  const int wholeRounds = static_cast<int>(std::max<std::uint64_t>(4, 2048 / mib));
  constexpr int kRanges = 1024;
  constexpr int kBatch = 32;
  constexpr std::uint64_t kRange = 1 << 20;
  std::printf("media serving, %llu MiB file; per round %d whole GETs and %d 1 MiB ranges on each server,\n"
              "interleaved so that both meet the same machine load (MiB/s)\n",
              static_cast<unsigned long long>(mib), wholeRounds, kRanges);
  std::printf("%-6s %12s %12s %8s %12s %12s %8s\n", "round", "ours GET", "nginx GET", "ratio", "ours range",
              "nginx range", "ratio");
  int failed = 0;
  std::mt19937_64 random(42);
  for (int round = 1; round <= 3; ++round) {
    // New Sides each round, so the totals start at zero and the connections are fresh.
    Side ours{bench::BenchClient(ourPort), ourTarget, ourHeaders};
    Side theirs{bench::BenchClient(nginxPort), nginxTarget, nginxHeaders};
    try {
      // Called on the client directly rather than through whole(), which keeps the warm-up out of
      // the totals.
      ours.client.get(ourTarget, ourHeaders);  // warm connections and the page cache
      theirs.client.get(nginxTarget, nginxHeaders);
      for (int i = 0; i < wholeRounds; ++i) {
        Side& a = i % 2 == 0 ? ours : theirs;
        Side& b = i % 2 == 0 ? theirs : ours;
        a.whole();
        b.whole();
      }
      for (int i = 0; i < kRanges / kBatch; ++i) {
        std::vector<std::uint64_t> firsts(kBatch);
        // Keeps the range inside the file: at 256 MiB the first byte is below 255 MiB, so a full 1
        // MiB follows it. Both servers then get the same offsets.
        for (auto& f : firsts) f = random() % (size - kRange);
        Side& a = i % 2 == 0 ? ours : theirs;
        Side& b = i % 2 == 0 ? theirs : ours;
        a.ranges(firsts, kRange);
        b.ranges(firsts, kRange);
      }
    } catch (const std::exception& e) {
      std::fprintf(stderr, "round %d: %s\n", round, e.what());
      ++failed;
      // A failed round prints no row but makes the exit code 1.
      continue;
    }
    std::printf("%-6d %12.0f %12.0f %7.0f%% %12.0f %12.0f %7.0f%%\n", round, ours.wholeMBs(), theirs.wholeMBs(),
                100 * ours.wholeMBs() / theirs.wholeMBs(), ours.rangeMBs(), theirs.rangeMBs(),
                100 * ours.rangeMBs() / theirs.rangeMBs());
  }
  std::printf("target: at least 80%% of nginx for both\n");
  kill(nginx, SIGTERM);
  waitpid(nginx, nullptr, 0);
  (*service)->close();
  // close() comes first because the thread ends only when serve() returns. The service was opened
  // on a reference to the store, so it is destroyed before it.
  serving.join();
  service->reset();
  store->reset();
  std::error_code ignored;
  fs::remove_all(home, ignored);
  return failed == 0 ? 0 : 1;
}
