// readOPML on arbitrary bytes, and the export of what it read reads back the same.
#include <cstddef>
#include <cstdint>
#include <set>
#include <string>
#include <string_view>

#include "app/base/url.h"
#include "app/service/opml.h"
#include "fuzz_check.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace kelvane;
  using fuzz::require;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const auto r = readOPML(text);
  if (!r) return 0;
  std::set<std::string> feeds;
  for (const Podcast& p : *r) {
    require(isHTTPS(p.feed) && feeds.insert(p.feed).second);
    require(validatePodcast(p).has_value());
  }
  const auto again = readOPML(writeOPML(*r));
  require(again.has_value() && *again == *r);
  return 0;
}
