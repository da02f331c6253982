// The gate every request of the service passes before anything else: the Host, the
// Origin of changes, the one-time token exchange and the session cookie. Pure logic
// over a request and the service's constant address and token; safe for concurrent use.
#pragma once

#include <string_view>

#include "app/service/http.h"

namespace kelvane {

inline constexpr std::string_view kSessionCookie = "kelvane_session";

enum class GateStep {
  refuseHost,     // 403 "Host inválido"
  refuseOrigin,   // 403 "Origem inválida"
  exchangeToken,  // 303 to "/" with the session cookie
  refuseSession,  // 401
  api,            // to the API dispatcher
  page,           // to the page files
  refuseMethod,   // 405 "Método inválido" on a page path
};

[[nodiscard]] GateStep decideGate(std::string_view host, std::string_view token, const Request& req);
// The reply for the refusals and the token exchange.
[[nodiscard]] Response gateResponse(GateStep step, std::string_view token);

}  // namespace kelvane
