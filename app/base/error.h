// Error, Result<T> and Status: how every fallible operation reports failure.
// `message` is the exact text the page or the user sees; `kind` tells the caller
// what to do with it (the router maps kinds to HTTP statuses in one place).
// `detail` may carry extra context for logs and tests; it is never shown.
#pragma once

#include <expected>
#include <string>
#include <utility>

namespace kelvane {

enum class ErrorKind {
  invalid,    // the caller's input was refused (400)
  upstream,   // an outside service failed (502)
  notFound,   // the thing asked for does not exist
  cancelled,  // the caller went away or asked to stop
  internal,   // the system failed (disk, memory, sockets)
};

struct Error {
  ErrorKind kind = ErrorKind::internal;
  std::string message;
  std::string detail;

  bool operator==(const Error&) const = default;
};

template <class T>
using Result = std::expected<T, Error>;
using Status = std::expected<void, Error>;

[[nodiscard]] inline std::unexpected<Error> makeError(ErrorKind kind, std::string message,
                                                      std::string detail = {}) {
  return std::unexpected(Error{kind, std::move(message), std::move(detail)});
}
[[nodiscard]] inline std::unexpected<Error> invalid(std::string message) {
  return makeError(ErrorKind::invalid, std::move(message));
}
[[nodiscard]] inline std::unexpected<Error> upstream(std::string message) {
  return makeError(ErrorKind::upstream, std::move(message));
}
[[nodiscard]] inline std::unexpected<Error> notFound(std::string message) {
  return makeError(ErrorKind::notFound, std::move(message));
}
[[nodiscard]] inline std::unexpected<Error> cancelled(std::string message) {
  return makeError(ErrorKind::cancelled, std::move(message));
}
[[nodiscard]] inline std::unexpected<Error> internal(std::string message) {
  return makeError(ErrorKind::internal, std::move(message));
}

// The system's own wording for an errno value, prefixed by what was being done
// ("open library.json: No space left on device").
[[nodiscard]] std::unexpected<Error> systemError(const std::string& what, int err);

}  // namespace kelvane
