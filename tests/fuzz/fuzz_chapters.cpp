// The chapter file reader and cleaner on arbitrary bytes.
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "app/catalog/catalog.h"
#include "app/catalog/chapters.h"
#include "fuzz_check.h"

// Reads arbitrary bytes as a chapter file and, if that succeeds, aborts unless the cleaned list is
// bounded, titled and in order; rejected input is a normal outcome.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace kelvane;
  using fuzz::require;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const auto raw = readChapterFile(text);
  if (!raw) return 0;
  const auto clean = normalizeChapters(*raw);
  require(clean.size() <= kMaxChapters);
  for (std::size_t i = 0; i < clean.size(); ++i) {
    require(std::isfinite(clean[i].start) && clean[i].start >= 0 && clean[i].start <= 604800);
    require(!clean[i].title.empty());
    fuzz::checkText(clean[i].title, 200, 800);
    // Strictly less: two chapters with the same start must not both survive cleaning.
    if (i > 0) require(clean[i - 1].start < clean[i].start);
  }
  return 0;
}
