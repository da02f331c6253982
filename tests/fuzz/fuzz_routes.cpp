// Well-formed requests with fuzzed bodies for every route: the first byte picks the route,
// the rest is the body of a POST as the pages send it (right Host, Origin and cookie), so
// that every route's JSON reading and rules meet arbitrary input. Beyond "no crash": the
// reply is one the pages can read (a JSON error has exactly the key "error").
#include <cstddef>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>

#include "app/service/api.h"
#include "fuzz_check.h"
#include "service_rig.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace kelvane;
  if (size == 0) return 0;
  App& app = fuzz::serviceRig();
  const auto routes = apiRoutes();
  const Route& route = routes[data[0] % routes.size()];
  if (route.name == "exit") return 0;  // ends the service: nothing to read afterwards
  const bool get = data[0] / routes.size() % 2 == 1;
  StringBody body(std::string(reinterpret_cast<const char*>(data) + 1, size - 1));
  Request req;
  req.method = get ? "GET" : "POST";
  req.path = "/api/" + std::string(route.name);
  req.target = req.path;
  req.headers = {{"Host", fuzz::kHost}, {"Origin", std::string("http://") + fuzz::kHost},
                 {"Cookie", "kelvane_session=" + fuzz::kToken}, {"Content-Type", "application/json"}};
  req.body = &body;
  Response res = handle(app, req);
  fuzz::require(res.status >= 200 && res.status < 600);
  if (res.status >= 400 && res.header("Content-Type").starts_with("application/json")) {
    const auto reply = nlohmann::json::parse(res.body, nullptr, false);
    fuzz::require(reply.is_object() && reply.size() == 1 && reply.contains("error"));
  }
  return 0;
}
