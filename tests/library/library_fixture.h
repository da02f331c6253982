// Shared pieces of the library tests: a temporary data folder, file helpers and sample records.
// Single-threaded helpers; each test owns its folder and removes it at the end.
#pragma once

#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "app/library/model.h"
#include "testing/test_files.h"

namespace kelvane::testing {

inline Podcast samplePodcast(const std::string& name = "a") {
  return Podcast{.title = "Podcast " + name,
                 .feed = "https://" + name + ".example/feed",
                 .artwork = "https://" + name + ".example/art.jpg",
                 .author = "Autora " + name};
}

inline Episode sampleEpisode(const std::string& name = "e1", std::int64_t duration = 1800) {
  return Episode{.id = "guid-" + name,
                 .title = "Episódio " + name,
                 .url = "https://media.example/" + name + ".mp3",
                 .date = 1'690'000'000'000,
                 .link = "https://media.example/" + name,
                 .duration = duration};
}

}  // namespace kelvane::testing
