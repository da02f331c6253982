// Directory search: the podcast directory's reply (the iTunes Search API's JSON) becomes a
// list of podcasts with acceptable feed addresses. Fetcher::search (declared with the
// fetcher) asks the directory; the pure parts below are used by it and by tests.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "app/base/error.h"
#include "app/library/model.h"

namespace kelvane {

inline constexpr std::size_t kDirectoryLimit = std::size_t{8} * 1024 * 1024;  // bytes of one reply
inline constexpr std::size_t kMaxTermBytes = 180;

// The directory's search address for `term` (already trimmed) in `country`'s catalogue;
// a country that is not exactly two bytes is replaced by "PT".
[[nodiscard]] std::string searchURL(std::string_view origin, std::string_view term,
                                    std::string_view country);
// The podcasts of a directory reply, in its order, without repeated feeds.
[[nodiscard]] Result<std::vector<Podcast>> readDirectoryReply(std::string_view body);

}  // namespace kelvane
