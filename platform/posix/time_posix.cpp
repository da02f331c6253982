#include <time.h>

#include "platform/platform.h"

namespace kelvane::platform {

const ZoneNames& localZoneNames() {
  // A function-local static: the zone is read once, safely against concurrent first calls.
  static const ZoneNames names = [] {
    ::tzset();
    return ZoneNames{tzname[0] != nullptr ? tzname[0] : "", tzname[1] != nullptr ? tzname[1] : ""};
  }();
  return names;
}

std::optional<long> localZoneOffset(const std::string& name, std::int64_t utc) {
  // GMT is offset zero in every zone that names it; other names are looked for only when
  // they are the local zone's standard or daylight name, which keeps most dates cheap.
  if (name == "GMT") return std::nullopt;
  const ZoneNames& local = localZoneNames();
  if (name != local.standard && name != local.daylight) return std::nullopt;
  for (int step = 0; step <= 24; ++step) {
    const int k = (step % 2 == 0) ? step / 2 : -(step + 1) / 2;  // 0, -1, 1, -2, 2 ...
    const std::time_t t = static_cast<std::time_t>(utc + static_cast<std::int64_t>(k) * 30 * 86400);
    std::tm out{};
    if (localtime_r(&t, &out) != nullptr && out.tm_zone != nullptr && name == out.tm_zone) {
      return out.tm_gmtoff;
    }
  }
  return std::nullopt;
}

}  // namespace kelvane::platform
