// The API dispatcher and the JSON conventions of every route. A route is a plain function
// from a request to a response; the table in router.cpp declares its path, methods and
// body limit. Safe for concurrent use: the dispatcher keeps no state.
#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <span>
#include <string_view>

#include "app/base/error.h"
#include "app/service/http.h"

namespace kelvane {

class App;

// 200 with the JSON encoding of `value` and a newline.
[[nodiscard]] Response jsonResponse(const nlohmann::ordered_json& value);
// `status` with {"error": message} and a newline.
[[nodiscard]] Response fail(int status, std::string_view message);
// The status for an error, by its kind: the one place where kinds meet statuses.
[[nodiscard]] int statusFor(ErrorKind kind);
[[nodiscard]] Response fail(const Error& error);
// {"ok": true}
[[nodiscard]] Response okResponse();

// Reads the body as one JSON value, at most `req.bodyLimit` bytes (the route's limit);
// anything after the first value is ignored. Empty, malformed or oversized: "pedido inválido".
[[nodiscard]] Result<nlohmann::json> readJSON(Request& req);
// readJSON, then decodes it into `target` with its from_json; a wrong type is
// "pedido inválido" too. Keys missing from the body keep their value in `target`.
template <class T>
[[nodiscard]] Status decode(Request& req, T& target) {
  auto value = readJSON(req);
  if (!value) return std::unexpected(value.error());
  try {
    if (!value->is_null()) from_json(*value, target);
  } catch (const std::exception&) {
    return invalid("pedido inválido");
  }
  return {};
}

enum Method : unsigned { kGet = 1, kHead = 2, kPost = 4 };

using RouteFunction = Response (*)(App&, Request&);
struct Route {
  std::string_view name;   // the path after "/api/"
  unsigned methods;        // 0: the route checks methods and bodies itself
  std::int64_t bodyLimit;  // bytes `decode` may read
  RouteFunction run;
};

// Every route, in the table's order (for tests that visit them all).
[[nodiscard]] std::span<const Route> apiRoutes();

// Picks the route by the exact path, checks the method before any body is read, and runs it.
[[nodiscard]] Response api(App& app, Request& req);

}  // namespace kelvane
