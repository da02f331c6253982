/*
 * Reads the C runtime's standard and daylight zone names once; later calls return the same stored
 * pair.
 */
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

}  // namespace kelvane::platform
