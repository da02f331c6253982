// Byte ranges of a reply ("Range: bytes=..."), for the page files and the media files.
// Pure functions, safe for concurrent use.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "app/service/http.h"

namespace kelvane {

struct RangeDecision {
  enum Kind { whole, partial, unsatisfiable } kind = whole;
  std::uint64_t first = 0;   // partial: the first byte sent
  std::uint64_t length = 0;  // partial: how many bytes
};

// The answer to a Range header over `size` bytes. No header, a unit other than "bytes"
// (any case), a malformed range or several ranges at once give the whole content; ranges
// that all start past the end are unsatisfiable (416).
[[nodiscard]] RangeDecision decideRange(std::string_view header, std::uint64_t size);

// A 200, 206 or 416 reply with `data`, Accept-Ranges and Content-Range as they apply;
// `contentType` is set on every reply but the 416.
[[nodiscard]] Response bytesResponse(const Request& req, std::string_view data, std::string_view contentType);

}  // namespace kelvane
