// The library store's costs beside a plain file read and write of the same bytes (with fsync),
// measured in the same run: a change (save included), a snapshot and a load, at 1,000 and
// 10,000 entries with realistic episode descriptions.
// Run: build/default/bench/store_bench   (the summary table comes after Google Benchmark's).
#include <benchmark/benchmark.h>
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

// One data folder per size, holding a saved library; removed at exit.
struct Library {
  fs::path dir;
  std::unique_ptr<Store> store;
  std::string bytes;  // library.json as saved
  std::string firstKey;
};

SystemClock& clock() {
  static SystemClock c;
  return c;
}

Library& library(int entries) {
  static std::map<int, Library> libraries;
  auto it = libraries.find(entries);
  if (it != libraries.end()) return it->second;
  Library lib;
  std::string pattern = (fs::temp_directory_path() / "kelvane-bench-XXXXXX").string();
  lib.dir = ::mkdtemp(pattern.data());
  auto loaded = loadStore(lib.dir, clock());
  if (!loaded) std::abort();
  lib.store = std::move(*loaded);
  State state = bench::makeState(entries);
  lib.firstKey = state.entries.begin()->first;
  if (!lib.store->mutate([&](State& s) {
        s = std::move(state);
        return Status{};
      })) {
    std::abort();
  }
  std::ifstream in(lib.dir / "library.json", std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  lib.bytes = text.str();
  std::atexit([] {
    for (auto& [n, l] : libraries) fs::remove_all(l.dir);
  });
  return libraries.emplace(entries, std::move(lib)).first->second;
}

void setBytes(benchmark::State& st, const Library& lib) {
  st.counters["MB"] = static_cast<double>(lib.bytes.size()) / 1e6;
}

// Baseline: write the same bytes to a file and fsync it.
void BM_PlainWrite(benchmark::State& st) {
  Library& lib = library(static_cast<int>(st.range(0)));
  const fs::path target = lib.dir / "plain.json";
  for (auto _ : st) {
    const int fd = ::open(target.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    for (std::size_t done = 0; done < lib.bytes.size();) {
      const ssize_t n = ::write(fd, lib.bytes.data() + done, lib.bytes.size() - done);
      if (n <= 0) std::abort();
      done += static_cast<std::size_t>(n);
    }
    ::fsync(fd);
    ::close(fd);
  }
  setBytes(st, lib);
}

// Baseline: read the same bytes back.
void BM_PlainRead(benchmark::State& st) {
  Library& lib = library(static_cast<int>(st.range(0)));
  for (auto _ : st) {
    std::ifstream in(lib.dir / "library.json", std::ios::binary);
    std::string text(lib.bytes.size(), '\0');
    in.read(text.data(), static_cast<std::streamsize>(text.size()));
    benchmark::DoNotOptimize(text);
  }
  setBytes(st, lib);
}

// A one-entry change, as a progress report makes: before-image, action, encode, atomic save.
void BM_Mutate(benchmark::State& st) {
  Library& lib = library(static_cast<int>(st.range(0)));
  double position = 0;
  for (auto _ : st) {
    position += 1;
    auto changed = lib.store->mutate([&](State& s) {
      s.entries.at(lib.firstKey).position = position;
      return Status{};
    });
    if (!changed) std::abort();
  }
  setBytes(st, lib);
}

void BM_Snapshot(benchmark::State& st) {
  Library& lib = library(static_cast<int>(st.range(0)));
  for (auto _ : st) {
    State copy = lib.store->snapshot();
    benchmark::DoNotOptimize(copy);
  }
  setBytes(st, lib);
}

// Where a change's time goes: the encoding alone.
void BM_Encode(benchmark::State& st) {
  Library& lib = library(static_cast<int>(st.range(0)));
  const State state = lib.store->snapshot();
  for (auto _ : st) benchmark::DoNotOptimize(encodeState(state));
  setBytes(st, lib);
}

void BM_Load(benchmark::State& st) {
  Library& lib = library(static_cast<int>(st.range(0)));
  for (auto _ : st) {
    auto loaded = loadStore(lib.dir, clock());
    if (!loaded) std::abort();
    benchmark::DoNotOptimize(loaded);
  }
  setBytes(st, lib);
}

// Medians of three repetitions: fsync times swing when other work shares the disk.
#define KELVANE_SIZES(bm)             \
  BENCHMARK(bm)                       \
      ->Arg(1000)                     \
      ->Arg(10000)                    \
      ->Unit(benchmark::kMillisecond) \
      ->UseRealTime()                 \
      ->Repetitions(3)                \
      ->ReportAggregatesOnly(true)
KELVANE_SIZES(BM_PlainWrite);
KELVANE_SIZES(BM_Mutate);
KELVANE_SIZES(BM_Encode);
KELVANE_SIZES(BM_PlainRead);
KELVANE_SIZES(BM_Snapshot);
KELVANE_SIZES(BM_Load);

// Keeps every run's mean real time for the summary table.
class Collector : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const Run& run : runs) {
      if (run.run_type == Run::RT_Aggregate && run.aggregate_name == "median" &&
          !run.error_occurred) {
        millis[run.run_name.function_name + "/" + run.run_name.args] = run.GetAdjustedRealTime();
      }
    }
    ConsoleReporter::ReportRuns(runs);
  }
  std::map<std::string, double> millis;
};

}  // namespace
}  // namespace kelvane

int main(int argc, char** argv) {
  using kelvane::Collector;
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  Collector collector;
  benchmark::RunSpecifiedBenchmarks(&collector);
  benchmark::Shutdown();

  auto get = [&](const char* name, int n) {
    const auto it = collector.millis.find(std::string(name) + "/" + std::to_string(n));
    return it == collector.millis.end() ? 0.0 : it->second;
  };
  std::printf(
      "\n%-8s %10s %12s %8s | %10s %10s %10s   (milliseconds; target: mutate <= 3x write)\n",
      "entries", "plain write", "mutate", "ratio", "plain read", "snapshot", "load");
  for (int n : {1000, 10000}) {
    const double write = get("BM_PlainWrite", n), mutate = get("BM_Mutate", n);
    std::printf("%-8d %10.2f %12.2f %8.2f | %10.2f %10.2f %10.2f\n", n, write, mutate,
                write > 0 ? mutate / write : 0.0, get("BM_PlainRead", n), get("BM_Snapshot", n),
                get("BM_Load", n));
  }
  return 0;
}
