/*
 * Reads the system's wall clock in whole milliseconds, and turns an errno value into an internal
 * error prefixed with the caller's words.
 */
#include "app/base/clock.h"

#include <chrono>
#include <cstring>

#include "app/base/error.h"

namespace kelvane {

std::int64_t SystemClock::nowMillis() const {
  using namespace std::chrono;
  return duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
}

std::unexpected<Error> systemError(const std::string& what, int err) {
  return makeError(ErrorKind::internal, what + ": " + std::strerror(err));
}

}  // namespace kelvane
