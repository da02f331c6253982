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

namespace kelvane {
namespace {

namespace fs = std::filesystem;

constexpr const char* kWords[] = {
    "episódio",  "conversa", "entrevista", "história", "ciência", "semana",  "notícias",
    "convidado", "política", "economia",   "futebol",  "música",  "cultura", "tecnologia",
    "Portugal",  "Lisboa",   "Porto",      "análise",  "debate",  "opinião", "programa",
    "de",        "da",       "do",         "e",        "a",       "o",       "com",
    "para",      "sobre",    "uma",        "um",       "não",     "mais",    "também"};

// Feed descriptions: HTML-ish paragraphs with links and entities, 300 to 6000 bytes
// (about 2 KB on average), as publishers write them.
std::string description(std::mt19937& random) {
  std::uniform_int_distribution<int> length(300, 4000);
  std::uniform_int_distribution<std::size_t> word(0, std::size(kWords) - 1);
  std::uniform_int_distribution<int> dice(0, 99);
  const int target = dice(random) < 10 ? 6000 : length(random);
  std::string out = "<p>";
  while (static_cast<int>(out.size()) < target) {
    out += kWords[word(random)];
    const int d = dice(random);
    if (d < 3) {
      out += "</p>\n<p>";
    } else if (d < 5) {
      out += " <a href=\"https://www.exemplo.pt/artigo?id=123&amp;ref=podcast\">ligação</a>";
    } else if (d < 6) {
      out += " &amp;";
    } else if (d < 12) {
      out += ", ";
    } else {
      out += " ";
    }
  }
  return out + "</p>";
}

State makeState(int entries) {
  std::mt19937 random(42);
  State s;
  for (int p = 0; p < 40; ++p) {
    Podcast podcast{.title = "Podcast " + std::to_string(p),
                    .feed = "https://feeds.exemplo.pt/" + std::to_string(p) + "/rss",
                    .artwork = "https://cdn.exemplo.pt/" + std::to_string(p) + "/capa.jpg",
                    .author = "Rádio Exemplo"};
    s.subscriptions[podcast.feed] = podcast;
    s.seen[podcast.feed] = 1'700'000'000'000 + p;
  }
  for (int i = 0; i < entries; ++i) {
    const Podcast& podcast =
        std::next(s.subscriptions.begin(), i % static_cast<int>(s.subscriptions.size()))->second;
    Episode e{.id = "urn:uuid:" + std::to_string(1'000'000 + i),
              .title = "Episódio " + std::to_string(i) + ": conversa sobre a semana",
              .url = "https://media.exemplo.pt/audio/" + std::to_string(i) + ".mp3?src=rss",
              .date = 1'600'000'000'000 + i * 86'400'000LL,
              .link = "https://www.exemplo.pt/episodios/" + std::to_string(i),
              .duration = 1800 + i % 3600,
              .description = description(random)};
    if (i % 10 == 0) {
      for (int c = 0; c < 8; ++c) {
        e.chapters.push_back({.start = c * 300.5, .title = "Capítulo " + std::to_string(c)});
      }
    }
    Entry entry{.podcast = podcast,
                .episode = e,
                .position = (i * 37) % 1800 + 0.25,
                .duration = static_cast<double>(e.duration),
                .favorite = i % 13 == 0,
                .completed = i % 3 == 0,
                .updated = 1'700'000'000'000 + i};
    s.entries[key(e.url)] = std::move(entry);
  }
  return s;
}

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
  State state = makeState(entries);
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
