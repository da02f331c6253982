// The service under a long mixed load, against one in-process service with the real
// fetcher reaching a fake media host over TLS: pollers of `state`, progress writers, range
// readers of a downloaded episode that hang up at random, relays that finish and relays
// whose publisher stalls (dropped by their client), and a flood of refused and silent
// connections. At the end: no failed legitimate request, no lost progress, threads and
// descriptors back to where they started, memory before and after.
// Run: build/default/bench/soak [seconds] (default 600). Not part of the tests.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <nlohmann/json.hpp>
#include <random>
#include <sstream>
#include <thread>
#include <vector>

#include "app/base/clock.h"
#include "app/catalog/fetcher.h"
#include "app/library/model.h"
#include "app/service/app.h"
#include "app/service/service.h"
#include "testing/fake_media.h"
#include "testing/fake_services.h"
#include "testing/service_client.h"

namespace fs = std::filesystem;
using namespace kelvane;
using namespace std::chrono_literals;
using SteadyClock = std::chrono::steady_clock;
using nlohmann::json;

namespace {

// Counts threads in /proc/self/task and descriptors in /proc/self/fd. The descriptor that reads
// the directory is itself among the latter, by the same one at the start and at the end, so
// comparisons hold.
int countEntries(const char* dir) {
  int n = 0;
  for ([[maybe_unused]] const auto& e : fs::directory_iterator(dir)) ++n;
  return n;
}
long rssKiB() {
  std::ifstream in("/proc/self/status");
  for (std::string line; std::getline(in, line);) {
    // The line reads like "VmRSS:   51200 kB": six characters are skipped, and stol passes over
    // the blanks and stops before the unit.
    if (line.starts_with("VmRSS:")) return std::stol(line.substr(6));
  }
  return -1;
}

// Connects over loopback and returns a descriptor that the caller must close, or -1. The raw
// socket lets the load hang up at moments an HTTP client would not.
int connectTo(int port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(static_cast<std::uint16_t>(port));
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}
bool sendAll(int fd, const std::string& data) {
  for (std::size_t at = 0; at < data.size();) {
    // MSG_NOSIGNAL turns a write to a closed connection into an error return; otherwise SIGPIPE
    // could end the whole soak. A short send continues from where it stopped.
    const ssize_t n = ::send(fd, data.data() + at, data.size() - at, MSG_NOSIGNAL);
    if (n <= 0) return false;
    at += static_cast<std::size_t>(n);
  }
  return true;
}
// Reads up to `want` bytes (or until the peer closes, or `timeout`); returns what came.
std::string readSome(int fd, std::size_t want, std::chrono::milliseconds timeout) {
  std::string out;
  const auto until = SteadyClock::now() + timeout;
  char buffer[65536];
  while (out.size() < want) {
    // The time left is worked out anew on each pass, so a peer that trickles bytes can't stretch
    // the wait beyond `timeout`.
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - SteadyClock::now());
    pollfd p{fd, POLLIN, 0};
    if (left.count() <= 0 || ::poll(&p, 1, static_cast<int>(left.count())) <= 0) break;
    // Never takes more than `want`, which is why a call for one byte can be compared with "H", the
    // start of "HTTP/1.1".
    const ssize_t n = ::recv(fd, buffer, std::min(sizeof buffer, want - out.size()), 0);
    if (n <= 0) break;
    out.append(buffer, static_cast<std::size_t>(n));
  }
  return out;
}

struct Latencies {
  std::mutex mu;
  std::vector<double> ms;  // guarded by mu
  void add(SteadyClock::duration d) {
    std::lock_guard lock(mu);
    ms.push_back(std::chrono::duration<double, std::milli>(d).count());
  }
};

}  // namespace

int main(int argc, char** argv) {
  const int seconds = argc > 1 ? std::atoi(argv[1]) : 600;
  platform::prepareProcess();
  const testing::TestCA ca = testing::makeTestCA({testing::FakeMedia::kHost});
  testing::FakeMedia media(ca);
  Fetcher fetcher(testing::optionsFor(ca, {{testing::FakeMedia::kHost, media.port()}}));
  media.route("/normal.mp3", testing::MediaReply{.bytes = 256 * 1024});
  // 1 MiB in chunks of 4,096 bytes is 256 chunks, ten minutes apart, so this relay begins but
  // doesn't finish while its client waits.
  media.route("/stalled.mp3", testing::MediaReply{.bytes = 1 << 20, .chunkSize = 4096, .chunkDelay = 10min});

  const fs::path dir = makeTempFolder("kelvane-soak");
  SystemClock clock;
  auto store = std::move(*loadStore(dir, clock));
  const Podcast podcast{.title = "Soak", .feed = "https://feeds.example/soak.xml", .artwork = "", .author = ""};
  // The URL doubles as the episode's id, so each distinct URL gets an entry of its own; the
  // returned key is what the requests use.
  const auto entry = [&](const std::string& url) {
    return *store->upsert(podcast, Episode{.id = url, .title = url, .url = url, .date = 1}, "prepare", false);
  };
  const std::string normalKey = entry(testing::FakeMedia::url("/normal.mp3"));
  const std::string stalledKey = entry(testing::FakeMedia::url("/stalled.mp3"));
  const std::string localKey = entry("https://media.example/local.mp3");
  fs::create_directories(store->mediaPath(localKey).parent_path());
  { std::ofstream(store->mediaPath(localKey)) << "x"; }
  // Extends the one-byte file to 64 MiB without writing the data; the added part reads as zeros.
  // The file is in place before the entry is marked downloaded.
  fs::resize_file(store->mediaPath(localKey), std::uint64_t{64} << 20);
  (void)store->setDownloaded(localKey);
  constexpr int kWriters = 4;
  std::vector<std::string> progressKeys;
  for (int i = 0; i < kWriters; ++i) progressKeys.push_back(entry("https://media.example/p" + std::to_string(i) + ".mp3"));

  auto service = std::move(*openService(*store, &fetcher));
  std::thread serving([&] { (void)service->serve(); });
  const std::string host = service->host();
  const int port = std::stoi(host.substr(host.rfind(':') + 1));
  const std::string token = service->app().token;
  const std::vector<Header> get{{"Host", host}, {"Cookie", "kelvane_session=" + token}};
  std::vector<Header> post = get;
  // The POST requests also carry an Origin that matches the service's own host, as a browser would
  // send from its pages.
  post.push_back({"Origin", "http://" + host});
  // Left without the closing blank line, so that the range readers can add a header before it.
  const std::string rawHead = "Host: " + host + "\r\nCookie: kelvane_session=" + token + "\r\n";

  // Every path once: the state, a relay that ends and one dropped. Run before the figures
  // are taken and again at the end, so that both find the fetcher's handles alike.
  const auto onceEach = [&]() -> bool {
    HttpClient c(host);
    auto state = c.send("GET", "/api/state", get);
    auto relayed = c.send("GET", "/api/media?key=" + normalKey, get);
    const int fd = connectTo(port);
    const bool sent = sendAll(fd, "GET /api/media?key=" + stalledKey + " HTTP/1.1\r\n" + rawHead + "\r\n");
    // One byte proves that the relay has started answering; the close that follows then drops it
    // in mid-transfer.
    const bool begun = readSome(fd, 1, 10s) == "H";
    ::close(fd);
    return state && state->status == 200 && relayed && relayed->status == 200 && sent && begun;
  };
  if (!onceEach()) std::printf("  warm-up failed\n");
  // Gives the dropped relay time to wind down before the starting figures are taken, since a
  // leftover thread or descriptor would raise the baseline and hide a leak.
  std::this_thread::sleep_for(1500ms);
  if (std::getenv("SOAK_DEBUG")) {
    for (const auto& e : fs::directory_iterator("/proc/self/fd")) {
      std::error_code ec;
      std::printf("  start fd %s -> %s\n", e.path().filename().c_str(), fs::read_symlink(e.path(), ec).c_str());
    }
  }
  const int threadsStart = countEntries("/proc/self/task");
  const int fdsStart = countEntries("/proc/self/fd");
  const long rssStart = rssKiB();

  std::atomic<bool> stop{false};
  std::atomic<long> served{0}, failed{0}, refusedOk{0}, floodSeen{0};
  std::atomic<int> peakThreads{threadsStart}, peakFds{fdsStart};
  Latencies latencies;
  // Needs no lock: each writer touches only its own element, and main reads them after joining the
  // threads.
  std::vector<double> acknowledged(kWriters, 0);
  std::vector<std::thread> load;
  // Sends one request and records its latency whether or not it succeeds. No reply, or a status of
  // 400 or above, counts as failed and drops the connection, so that the next request starts on a
  // new one.
  const auto timed = [&](HttpClient& c, std::string_view method, const std::string& target,
                         const std::vector<Header>& headers, std::string_view body = {}) -> std::optional<HttpReply> {
    const auto start = SteadyClock::now();
    auto r = c.send(method, target, headers, body);
    latencies.add(SteadyClock::now() - start);
    if (!r || r->status >= 400) {
      ++failed;
      c.disconnect();
      return std::nullopt;
    }
    ++served;
    return *r;
  };

  for (int i = 0; i < 8; ++i) {  // the pages' state polls, a little faster than theirs
    load.emplace_back([&] {
      HttpClient c(host);
      while (!stop) {
        (void)timed(c, "GET", "/api/state", get);
        std::this_thread::sleep_for(100ms);
      }
    });
  }
  for (int w = 0; w < kWriters; ++w) {
    load.emplace_back([&, w] {
      HttpClient c(host);
      // Positions go up by one and are noted only once the service has accepted them. Each writer
      // has its own key, so after the join the stored position must equal the last one noted. At
      // 50 ms a step, 600 s gives at most 12,000, well below the duration sent.
      for (double position = 1; !stop; position += 1) {
        const json body = {{"key", progressKeys[w]}, {"position", position}, {"duration", 600000}, {"active", false}};
        if (timed(c, "POST", "/api/progress", post, body.dump())) acknowledged[w] = position;
        std::this_thread::sleep_for(50ms);
      }
    });
  }
  for (int i = 0; i < 4; ++i) {  // a seeking player: ranged reads dropped part-way
    load.emplace_back([&, i] {
      std::mt19937 random(static_cast<unsigned>(i));
      while (!stop) {
        const int fd = connectTo(port);
        if (fd < 0) {
          ++failed;
          continue;
        }
        // Starts within the first 60 MiB of the 64 MiB file, so at least 4 MiB follow, about the
        // most that the read below asks for.
        const std::uint64_t from = random() % (std::uint64_t{60} << 20);
        const auto start = SteadyClock::now();
        const bool sent = sendAll(fd, "GET /api/media?key=" + localKey + " HTTP/1.1\r\n" + rawHead +
                                          "Range: bytes=" + std::to_string(from) + "-\r\n\r\n");
        const std::string got = readSome(fd, 1024 + random() % (4 << 20), 5s);
        latencies.add(SteadyClock::now() - start);
        if (sent && got.starts_with("HTTP/1.1 206")) {
          ++served;
        } else {
          ++failed;
        }
        // Half of the readers end their sending side first and the others close at once, so the
        // service meets both kinds of hang-up.
        if (random() % 2) ::shutdown(fd, SHUT_WR);
        ::close(fd);
      }
    });
  }
  for (int i = 0; i < 2; ++i) {  // relays that finish
    load.emplace_back([&] {
      HttpClient c(host);
      while (!stop) {
        // A good status with a short body is still a failure: a finished relay must deliver all
        // 262,144 bytes.
        if (auto r = timed(c, "GET", "/api/media?key=" + normalKey, get); r && r->body.size() != 256 * 1024) ++failed;
        std::this_thread::sleep_for(200ms);
      }
    });
  }
  for (int i = 0; i < 2; ++i) {  // relays whose publisher stalls, dropped by the page
    load.emplace_back([&, i] {
      std::mt19937 random(static_cast<unsigned>(100 + i));
      while (!stop) {
        const int fd = connectTo(port);
        if (fd < 0) {
          ++failed;
          continue;
        }
        const bool sent = sendAll(fd, "GET /api/media?key=" + stalledKey + " HTTP/1.1\r\n" + rawHead + "\r\n");
        const std::string got = readSome(fd, 1, 10s);
        if (sent && got == "H") {
          ++served;
        } else {
          ++failed;
        }
        // Holds the stalled relay open for 200 to 1,699 ms after its first byte, so the drops land
        // at varying moments.
        std::this_thread::sleep_for(std::chrono::milliseconds(200 + random() % 1500));
        ::close(fd);
      }
    });
  }
  load.emplace_back([&] {  // a flood: refused requests left open, and silent connections
    std::vector<int> silent;
    while (!stop) {
      // Each pass opens 20 connections: the odd ones stay silent and are kept, the even ones send
      // a request without the session cookie and under another host name, for which a 403 is
      // expected. Only the latter are counted in floodSeen.
      for (int i = 0; i < 20; ++i) {
        const int fd = connectTo(port);
        if (fd < 0) continue;
        if (i % 2) {
          silent.push_back(fd);
          continue;
        }
        (void)sendAll(fd, "GET /api/state HTTP/1.1\r\nHost: localhost:" + std::to_string(port) + "\r\n\r\n");
        if (readSome(fd, 1 << 16, 2s).starts_with("HTTP/1.1 403")) ++refusedOk;
        ++floodSeen;
        ::close(fd);
      }
      // Keeps at most 150 silent connections and closes the oldest first. At ten a pass, the limit
      // is exceeded from the sixteenth pass on.
      while (silent.size() > 150) {
        ::close(silent.front());
        silent.erase(silent.begin());
      }
      std::this_thread::sleep_for(100ms);
    }
    for (const int fd : silent) ::close(fd);
  });
  load.emplace_back([&] {  // the peaks, sampled; the publisher double's request log emptied
    for (int n = 0; !stop; ++n) {
      // This is the only thread that writes the peaks, so reading and then storing them loses no
      // update. Spikes shorter than the 200 ms interval can be missed.
      peakThreads = std::max(peakThreads.load(), countEntries("/proc/self/task"));
      peakFds = std::max(peakFds.load(), countEntries("/proc/self/fd"));
      // About every five seconds; the double lives in this process, so its growing log would show
      // up in the memory figures.
      if (n % 25 == 0) media.forgetRequests();
      std::this_thread::sleep_for(200ms);
    }
  });

  // Memory once the load has settled (malloc's arenas and the threads' stacks are in use by
  // then), to tell growth from the first minute's set-up.
  long rssSettled = -1;
  const auto began = SteadyClock::now();
  while (SteadyClock::now() - began < std::chrono::seconds(seconds)) {
    std::this_thread::sleep_for(1s);
    // Taken once, after 60 s or half of a shorter run: 600 s gives 60, 30 s gives 15.
    if (rssSettled < 0 && SteadyClock::now() - began >= std::chrono::seconds(std::min(60, seconds / 2))) rssSettled = rssKiB();
  }
  const long rssLoaded = rssKiB();
  stop = true;
  // The threads look at `stop` between requests, so the join waits for those in flight, and no
  // write is pending when progress is checked.
  for (auto& t : load) t.join();
  // Everything the load left behind ends on its own: the service's threads, the relays'
  // publisher connections and the connections of the flood. The fetcher keeps the handles
  // of finished transfers (each with its wake-up socket pair and perhaps a kept-alive
  // publisher connection) for 60 s; past that, the next transfer lets them go.
  std::printf("  load stopped; waiting 61 s for the fetcher's idle handles to expire\n");
  std::fflush(stdout);
  std::this_thread::sleep_for(61s);
  // Repeats the warm-up's requests: the transfer makes the fetcher let go of its expired handles
  // and leaves behind the same ones as at the start.
  if (!onceEach()) ++failed;
  int threadsEnd = 0, fdsEnd = 0;
  // Waits up to 50 times 200 ms, about ten seconds, for the counts to fall back, and stops as soon
  // as both have.
  for (int i = 0; i < 50; ++i) {
    std::this_thread::sleep_for(200ms);
    threadsEnd = countEntries("/proc/self/task");
    fdsEnd = countEntries("/proc/self/fd");
    if (threadsEnd <= threadsStart && fdsEnd <= fdsStart) break;
  }
  const long rssEnd = rssKiB();
  if (std::getenv("SOAK_DEBUG")) {
    for (const auto& e : fs::directory_iterator("/proc/self/fd")) {
      std::error_code ec;
      const std::string target = fs::read_symlink(e.path(), ec).string();
      std::string where;
      if (target.starts_with("socket:[")) {
        // "socket:[12345]" has 14 characters; eight are skipped and five kept, which leaves 12345.
        // That inode is the tenth column of /proc/net/tcp, where the addresses and state are
        // found.
        const std::string inode = target.substr(8, target.size() - 9);
        std::ifstream tcp("/proc/net/tcp");
        for (std::string line; std::getline(tcp, line);) {
          std::istringstream f(line);
          std::string sl, local, remote, st, q, t, r, uid, to, ino;
          f >> sl >> local >> remote >> st >> q >> t >> r >> uid >> to >> ino;
          if (ino == inode) where = local + " " + remote + " st=" + st;
        }
      }
      std::printf("  fd %s -> %s %s\n", e.path().filename().c_str(), target.c_str(), where.c_str());
    }
  }
  long lost = 0;
  const State state = store->snapshot();
  for (int w = 0; w < kWriters; ++w) {
    // The positions are whole numbers, which a double holds exactly, so a plain comparison is
    // enough.
    if (state.entries.at(progressKeys[w]).position != acknowledged[w]) ++lost;
  }
  std::vector<double> ms;
  {
    std::lock_guard lock(latencies.mu);
    ms = latencies.ms;
  }
  std::sort(ms.begin(), ms.end());
  // With 1,000 samples this picks index 990 of the sorted times; an empty list gives 0.
  const double p99 = ms.empty() ? 0 : ms[std::min(ms.size() - 1, ms.size() * 99 / 100)];

  std::printf("soak: %d s\n", seconds);
  std::printf("  legitimate requests served   %ld\n", served.load());
  std::printf("  failed legitimate requests   %ld\n", failed.load());
  std::printf("  p99 latency                  %.1f ms (state, progress, relays, first bytes of ranges)\n", p99);
  std::printf("  flood connections            %ld (%ld refused with 403)\n", floodSeen.load(), refusedOk.load());
  std::printf("  lost progress                %ld of %d writers\n", lost, kWriters);
  std::printf("  threads                      start %d, peak %d, end %d\n", threadsStart, peakThreads.load(), threadsEnd);
  std::printf("  descriptors                  start %d, peak %d, end %d\n", fdsStart, peakFds.load(), fdsEnd);
  std::printf("  RSS                          before %ld KiB, settled %ld KiB, end of load %ld KiB, after %ld KiB\n",
              rssStart, rssSettled, rssLoaded, rssEnd);
  // Memory, latency and the flood's refusals are reported only; the verdict rests on failures,
  // lost progress, threads and descriptors.
  const bool ok = failed == 0 && lost == 0 && threadsEnd <= threadsStart && fdsEnd <= fdsStart;
  std::printf("  %s\n", ok ? "PASS" : "FAIL");

  // close() lets serve() return, so the join can finish; the service goes before the store that it
  // was opened on.
  service->close();
  serving.join();
  service.reset();
  store.reset();
  std::error_code ignored;
  fs::remove_all(dir, ignored);
  return ok ? 0 : 1;
}
