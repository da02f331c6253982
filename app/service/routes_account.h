// The account routes beside pairing, registered in router.cpp: the library copy (`sync`),
// recovery of the account onto a new phone (`recovery`) and the private vault
// (`private-vault`). Each hands the request to the pairing manager, which serialises them.
// Plain functions from a request to a response; safe for concurrent use.
#pragma once

#include "app/service/api.h"

namespace kelvane {

// POST {"direction", "revision"}: the copy's "inspect", "send" or "receive"; after a
// "receive" the listening exchange starts over from the first row.
[[nodiscard]] Response routeSync(App& app, Request& req);
// POST {"action", "fingerprint"}: one step of the recovery.
[[nodiscard]] Response routeRecovery(App& app, Request& req);
// POST {"op", "scope", "key", "value"}: one vault operation.
[[nodiscard]] Response routePrivateVault(App& app, Request& req);

}  // namespace kelvane
