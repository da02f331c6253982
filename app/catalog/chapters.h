// External chapter files (the Podcast Index JSON chapters named by an episode's
// `chaptersUrl`): reading, cleaning, and fetching one. Pure functions except
// fetchChapters, which goes through the given Fetcher; all safe for concurrent use.
#pragma once

#include <cstddef>
#include <string_view>
#include <vector>

#include "app/base/context.h"
#include "app/base/error.h"
#include "app/library/model.h"

namespace kelvane {

class Fetcher;

inline constexpr std::size_t kChapterFileLimit = std::size_t{1024} * 1024;
inline constexpr std::size_t kChapterAddressBytes = 4096;

// The `startTime` and `title` pairs of a chapter file, in order, not yet cleaned.
// A file that is not such JSON gives the decoder's text (kind invalid).
[[nodiscard]] Result<std::vector<EpisodeChapter>> readChapterFile(std::string_view text);

// At most 300 chapters with a start in [0, 604800], a non-blank title (trimmed, cut to 200
// code points) and a start not already taken, sorted by start.
[[nodiscard]] std::vector<EpisodeChapter> normalizeChapters(const std::vector<EpisodeChapter>& raw);

// The cleaned chapters at `url`. Errors: "endereço inválido" (kind invalid) for an address
// that is not acceptable or longer than 4096 bytes; the fetcher's errors (kind upstream);
// the decoder's text (kind invalid).
[[nodiscard]] Result<std::vector<EpisodeChapter>> fetchChapters(const Fetcher& fetcher,
                                                                const Context& ctx,
                                                                std::string_view url);

}  // namespace kelvane
