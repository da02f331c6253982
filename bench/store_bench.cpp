// The library store's costs beside a plain write of the same bytes (with fsync), measured in
// the same rounds: a one-entry change (save included), the first change after a load, a
// load and a snapshot, at 1,000, 10,000 and 30,000 entries with realistic descriptions.
// Run: build/default/bench/store_bench [rounds, default 7] [copy of the 10,000-entry file]
#include <benchmark/benchmark.h>
#include <algorithm>
#include <chrono>
#include <thread>
#include <vector>
#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <random>
#include <sstream>

#include "app/library/model.h"
#include "bench/bench_library.h"

namespace kelvane {
namespace {

namespace fs = std::filesystem;

double millisSince(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
}

// Baseline: the same bytes written to a new file and flushed. A new file, as a save writes
// one beside the library it replaces: truncating the same file again would refill the very
// pages it just freed, which some machines hand out faster than others.
double plainWrite(const fs::path& target, const std::string& bytes) {
  const auto start = std::chrono::steady_clock::now();
  const int fd = ::open(target.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) std::abort();
  for (std::size_t done = 0; done < bytes.size();) {
    const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n <= 0) std::abort();
    done += static_cast<std::size_t>(n);
  }
  ::fsync(fd);
  ::close(fd);
  return millisSince(start);
}

std::string readAll(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

long residentKiB() {
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);) {
    if (line.starts_with("VmRSS:")) return std::stol(line.substr(6));
  }
  return 0;
}

// Baseline: python's orjson parsing the same file (only its loads call is timed); 0 when
// python3 or orjson is missing.
double orjsonLoads(const fs::path& file) {
  const std::string command =
      "python3 -c 'import sys, time, orjson; b = open(sys.argv[1], \"rb\").read(); "
      "s = time.perf_counter(); orjson.loads(b); print((time.perf_counter() - s) * 1000)' '" +
      file.string() + "' 2>/dev/null";
  FILE* pipe = ::popen(command.c_str(), "r");
  if (pipe == nullptr) return 0;
  double millis = 0;
  if (std::fscanf(pipe, "%lf", &millis) != 1) millis = 0;
  ::pclose(pipe);
  return millis;
}

struct Figures {
  std::vector<double> write, change, first, load, orjson, snapshot;
};

std::string spread(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  char out[64];
  std::snprintf(out, sizeof out, "%.1f (%.1f-%.1f)", v[v.size() / 2], v.front(), v.back());
  return out;
}
double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

}  // namespace
}  // namespace kelvane

// Each round measures, one after another on the same library: a fresh load, the first change
// after it and a later one, a snapshot, the plain write and orjson's parse; so every figure
// meets the same machine load as its baseline. About 10 s a round at each size.
int main(int argc, char** argv) {
  using namespace kelvane;
  const int rounds = argc > 1 ? std::atoi(argv[1]) : 7;
  SystemClock clock;
  std::printf("%-7s %6s | %-20s %-20s %5s | %-20s %5s | %-22s %-20s %5s | %-16s | %s\n", "entries", "MB",
              "plain write+fsync", "one-entry change", "ratio", "first change, loaded", "ratio",
              "load", "orjson.loads", "ratio", "snapshot", "RSS after load");
  for (const int n : {1000, 10000, 30000}) {
    std::string pattern = (fs::temp_directory_path() / "kelvane-bench-XXXXXX").string();
    const fs::path dir = ::mkdtemp(pattern.data());
    std::string firstKey;
    {
      auto store = loadStore(dir, clock);
      if (!store) std::abort();
      State state = bench::makeState(n);
      firstKey = state.entries.begin()->first;
      if (!(*store)->mutate([&](State& s) {
            s = std::move(state);
            return Status{};
          })) {
        std::abort();
      }
    }
    const std::string bytes = readAll(dir / "library.json");
    Figures f;
    double position = 0;
    long rss = 0;
    // Every save measured (the first change, a later one, the plain write) starts a while
    // after the last: as a listener's changes come, and so that each meets the system's
    // memory in the same state. Right after a save, the next one may refill the pages the
    // last one freed, which is cheaper on some machines (on a VM whose kernel reports
    // free memory to the host, three to four times: bench/README.md).
    auto settle = [] { std::this_thread::sleep_for(std::chrono::seconds(3)); };
    auto change = [&](Store& store) {
      position += 1;
      const auto start = std::chrono::steady_clock::now();
      if (!store.mutate([&](State& s) {
            s.entries.at(firstKey).position = position;
            return Status{};
          })) {
        std::abort();
      }
      return millisSince(start);
    };
    for (int r = 0; r < rounds; ++r) {
      auto start = std::chrono::steady_clock::now();
      auto loaded = loadStore(dir, clock);
      if (!loaded) std::abort();
      f.load.push_back(millisSince(start));
      rss = residentKiB();
      settle();
      f.first.push_back(change(**loaded));
      settle();
      f.change.push_back(change(**loaded));
      start = std::chrono::steady_clock::now();
      {
        State copy = (*loaded)->snapshot();
        benchmark::DoNotOptimize(copy);
        f.snapshot.push_back(millisSince(start));
      }
      settle();
      const fs::path plain = dir / ("plain-" + std::to_string(r) + ".json");
      f.write.push_back(plainWrite(plain, bytes));
      fs::remove(plain);
      loaded->reset();
      f.orjson.push_back(orjsonLoads(dir / "library.json"));
      ::sync();
    }
    const double w = median(f.write);
    const double o = median(f.orjson);
    std::printf("%-7d %6.1f | %-20s %-20s %5.2f | %-20s %5.2f | %-22s %-20s %5.2f | %-16s | %ld MiB (%.1fx file)\n",
                n, static_cast<double>(bytes.size()) / 1e6, spread(f.write).c_str(),
                spread(f.change).c_str(), median(f.change) / w, spread(f.first).c_str(),
                median(f.first) / median(f.change), spread(f.load).c_str(), spread(f.orjson).c_str(),
                o > 0 ? median(f.load) / o : 0.0, spread(f.snapshot).c_str(), rss / 1024,
                static_cast<double>(rss) * 1024 / static_cast<double>(bytes.size()));
    std::fflush(stdout);
    if (argc > 2) {
      // Keeps the 10,000-entry file for a comparison with other JSON readers.
      if (n == 10000) fs::copy_file(dir / "library.json", argv[2], fs::copy_options::overwrite_existing);
    }
    fs::remove_all(dir);
  }
  std::printf("(milliseconds: median (min-max) of %d interleaved rounds; ratios of medians; "
              "targets: change <= 2x write, first change <= 1.2x a later one, load <= 1.5x orjson)\n", rounds);
  return 0;
}
