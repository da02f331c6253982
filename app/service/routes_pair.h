// The pairing routes, registered in router.cpp: they hand the request to the App's
// pairing manager. Plain functions from a request to a response; safe for concurrent use.
#pragma once

#include "app/service/api.h"

namespace kelvane {

// POST {"temporary": bool}: starts a pairing; the public pairing state.
[[nodiscard]] Response routePairStart(App& app, Request& req);
// GET: the public pairing state, after a poll of a pending pairing and the periodic check.
[[nodiscard]] Response routePairStatus(App& app, Request& req);
// POST (body not read): unpairs, then clears the shared-download marks.
[[nodiscard]] Response routePairDisconnect(App& app, Request& req);

}  // namespace kelvane
