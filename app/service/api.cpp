#include "app/service/api.h"

#include <sstream>

#include "app/base/json_text.h"

namespace kelvane {

Response jsonResponse(const nlohmann::ordered_json& value) {
  Response res;
  res.set("Content-Type", "application/json; charset=utf-8");
  res.body = encodeJSON(value);
  res.body += '\n';
  return res;
}

Response fail(int status, std::string_view message) {
  nlohmann::ordered_json body;
  body["error"] = std::string(message);
  Response res = jsonResponse(body);
  res.status = status;
  return res;
}

int statusFor(ErrorKind kind) {
  // Input refused and every error of the library count as the page's problem to show;
  // only an outside service's failure is a bad gateway.
  return kind == ErrorKind::upstream ? 502 : 400;
}

Response fail(const Error& error) { return fail(statusFor(error.kind), error.message); }

Response okResponse() { return jsonResponse(nlohmann::ordered_json{{"ok", true}}); }

Result<nlohmann::json> readJSON(Request& req) {
  if (!req.body) return invalid("pedido inválido");
  const std::size_t limit = req.bodyLimit < 0 ? 0 : static_cast<std::size_t>(req.bodyLimit);
  auto body = req.body->readAll(limit);
  if (!body || body->empty() || jsonNestingDepth(*body) > kMaxJSONDepth) {
    return invalid("pedido inválido");
  }
  // A stream reads one value and stops; what follows it is not looked at.
  std::istringstream in(std::move(*body));
  nlohmann::json value;
  try {
    in >> value;
  } catch (const std::exception&) {
    return invalid("pedido inválido");
  }
  return value;
}

}  // namespace kelvane
