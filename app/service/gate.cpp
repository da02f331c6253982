/*
 * Sorts a request into one GateStep and builds the reply for steps that end there. The checks run
 * in a fixed order (host, origin of changes, token exchange, session) and the first to decide
 * wins, so API and page steps are reached only with a matching cookie. The cookie holds the token
 * itself.
 */
#include "app/service/gate.h"

#include "app/base/digest.h"

namespace kelvane {

GateStep decideGate(std::string_view host, std::string_view token, const Request& req) {
  // Only the exact address the window was given: "localhost" or another port is a
  // different origin to the browser and may be a rebinding attempt.
  if (req.header("Host") != host) return GateStep::refuseHost;
  const bool safe = req.method == "GET" || req.method == "HEAD";
  if (!safe) {
    const std::string expected = "http://" + std::string(host);
    if (!req.hasHeader("Origin") || req.header("Origin") != expected) return GateStep::refuseOrigin;
  }
  // A missing or wrong "t" is no refusal by itself: the request falls through to the cookie check,
  // so reopening "/" with a matching cookie still gives the page.
  if (req.method == "GET" && req.path == "/" && equalConstantTime(req.queryValue("t"), token)) {
    return GateStep::exchangeToken;
  }
  const auto session = req.cookie(kSessionCookie);
  if (!session || !equalConstantTime(*session, token)) return GateStep::refuseSession;
  if (req.path.size() >= 5 && req.path.starts_with("/api/")) return GateStep::api;
  // Methods are limited here for pages only; a POST under "/api/" has already returned above.
  if (!safe) return GateStep::refuseMethod;
  return GateStep::page;
}

Response gateResponse(GateStep step, std::string_view token) {
  switch (step) {
    case GateStep::refuseHost:
      return plainText(403, "Host inválido");
    case GateStep::refuseOrigin:
      return plainText(403, "Origem inválida");
    case GateStep::refuseSession:
      return plainText(401, "Abre a aplicação através do executável Kelvane Podcasts.");
    case GateStep::refuseMethod:
      return plainText(405, "Método inválido");
    case GateStep::exchangeToken: {
      Response res;
      res.status = 303;
      res.set("Set-Cookie", std::string(kSessionCookie) + "=" + std::string(token) +
                                "; Path=/; HttpOnly; SameSite=Strict");
      res.set("Location", "/");
      return res;
    }
    case GateStep::api:
    case GateStep::page:
      break;
  }
  return plainText(500, "erro interno");
}

}  // namespace kelvane
