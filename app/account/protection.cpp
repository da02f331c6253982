/*
 * Hands both directions to the platform layer, returning its result unchanged.
 */
#include "app/account/protection.h"

#include "platform/platform.h"

namespace kelvane {

Result<std::string> dpapi(std::string_view data, bool protect) {
  return platform::protectData(data, protect);
}

}  // namespace kelvane
