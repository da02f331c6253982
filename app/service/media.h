// An entry's media for the page's audio element: the downloaded file (single byte ranges,
// HEAD, conditional requests) or, without one, a relay of the publisher's stream that
// keeps no copy. Pure helpers and handlers, safe for concurrent use; responses belong to
// the caller and own the open file or relay they stream from.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "app/service/http.h"

namespace kelvane {

class App;

// Is a Content-Type playable media: "audio/*", "video/*" or an octet stream.
[[nodiscard]] bool mediaType(std::string_view contentType);
// The content type of an episode address by its extension ("audio/mpeg" when unknown).
[[nodiscard]] std::string guessMedia(std::string_view address);

// "Sun, 06 Nov 1994 08:49:37 GMT" for Unix seconds, and back (also the two obsolete
// forms); nullopt when the text is none of them.
[[nodiscard]] std::string httpDate(std::int64_t unixSeconds);
[[nodiscard]] std::optional<std::int64_t> parseHTTPDate(std::string_view text);

// The file at `path` as the answer to `req` (GET or HEAD): 200, 206, 304, 412 or 416,
// streamed from disk in bounded chunks. nullopt when the file cannot be opened.
[[nodiscard]] std::optional<Response> fileResponse(const Request& req, const std::filesystem::path& path,
                                                   std::string_view contentType);

// The route `media` (GET or HEAD, query parameter `key`).
[[nodiscard]] Response routeMedia(App& app, Request& req);

}  // namespace kelvane
