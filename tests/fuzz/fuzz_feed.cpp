// parseFeed on arbitrary bytes: an error or a result within every limit, nothing else.
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "app/base/url.h"
#include "app/catalog/catalog.h"
#include "fuzz_check.h"

// Parses arbitrary bytes as a feed under a fixed address and aborts when an accepted result breaks
// a limit on text, numbers, links or list sizes. A parse error ends the run normally, so the
// checks apply only to results that callers would use.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace kelvane;
  using fuzz::checkText;
  using fuzz::require;
  const std::string_view doc(reinterpret_cast<const char*>(data), size);
  const auto r = parseFeed("https://feeds.test/feed.xml", doc);
  if (!r) return 0;
  require(!r->podcast.title.empty());
  checkText(r->podcast.title, 500, 500);
  checkText(r->podcast.author, 500, 500);
  require(r->podcast.artwork.empty() || isHTTPS(r->podcast.artwork));
  require(r->episodes.size() <= kMaxEpisodes);
  for (const Episode& e : r->episodes) {
    require(isHTTPS(e.url) && !e.title.empty());
    checkText(e.title, 1000, 1000);
    checkText(e.id, 2048, 2048);
    // Both limits matter here: text made of four-byte characters reaches 10000 bytes at 2500 code
    // points, well before 4000.
    checkText(e.description, 4000, 10000);
    require(e.date >= 0 && e.duration >= 0 && e.duration <= 604800);
    require(e.link.empty() || isHTTPS(e.link));
    require(e.chapters.size() <= kMaxChapters);
    for (const EpisodeChapter& c : e.chapters) {
      require(std::isfinite(c.start) && c.start >= 0 && c.start <= 604800 && !c.title.empty());
      checkText(c.title, 200, 800);
    }
  }
  return 0;
}
