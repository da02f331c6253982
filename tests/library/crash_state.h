// The states the crash test commits: a pure function of a sequence number, so the parent can
// tell which committed state a file holds. Every commit changes bytes all through the file.
#pragma once

#include <string>

#include "app/library/model.h"

namespace kelvane::testing {

inline constexpr const char* kCrashSeqKey = "https://crash.example/seq";

inline State crashState(std::int64_t seq) {
  State s;
  s.seen[kCrashSeqKey] = seq;
  const std::string description(800, 'd');
  for (int i = 0; i < 300; ++i) {
    Entry e;
    e.podcast = Podcast{.title = "Crash", .feed = "https://crash.example/feed"};
    e.episode = Episode{.id = std::to_string(i),
                        .title = "Episódio " + std::to_string(i),
                        .url = "https://crash.example/" + std::to_string(i) + ".mp3",
                        .date = 1'690'000'000'000 + i,
                        .duration = 3600,
                        .description = description + " <" + std::to_string(seq) + ">"};
    e.position = static_cast<double>(seq % 3600);
    e.updated = seq;
    s.entries[key(e.episode.url)] = e;
  }
  return s;
}

}  // namespace kelvane::testing
