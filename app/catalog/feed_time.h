// Dates, durations and chapter start times as feeds write them. Pure functions, safe
// for concurrent use (parseDate reads the process's local time zone for zone names).
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace kelvane {

// Milliseconds since 1970-01-01T00:00:00Z of an RSS or RFC 3339 date; 0 when the text
// has none of the accepted forms or names an instant not after the epoch.
[[nodiscard]] std::int64_t parseDate(std::string_view text);
// Whole seconds of "s", "m:s" or "h:m:s"; 0 when malformed or above seven days.
[[nodiscard]] std::int64_t parseDuration(std::string_view text);
// Seconds of a chapter start ("62.5", "1:02.5", "00:01:02.500"); nothing when invalid,
// negative or above seven days.
[[nodiscard]] std::optional<double> chapterSeconds(std::string_view text);

}  // namespace kelvane
