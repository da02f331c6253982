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

}  // namespace kelvane::platform
