#include <time.h>

#include "platform/platform.h"

namespace kelvane::platform {

const ZoneNames& localZoneNames() {
  static const ZoneNames names = [] {
    ::_tzset();
    return ZoneNames{_tzname[0] != nullptr ? _tzname[0] : "",
                     _tzname[1] != nullptr ? _tzname[1] : ""};
  }();
  return names;
}

// Windows names its zones in full ("W. Europe Standard Time"), never by the abbreviations
// that dates in feeds carry, so no abbreviation names the local zone here.
std::optional<long> localZoneOffset(const std::string&, std::int64_t) { return std::nullopt; }

}  // namespace kelvane::platform
