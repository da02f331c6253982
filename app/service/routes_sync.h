// The routes of synchronisation with the account, registered in router.cpp.
// Plain functions from a request to a response; safe for concurrent use.
#pragma once

#include "app/service/api.h"

namespace kelvane {

// POST: one exclusion event ("excludePodcast" or "excludeEpisode"), applied in one store
// change.
[[nodiscard]] Response routeExclude(App& app, Request& req);
// POST: an object of setting name -> value (at most 10 keys), applied in one store change.
[[nodiscard]] Response routeSettings(App& app, Request& req);
// POST {"active": entry key or ""}: one exchange cycle with the account; its status object.
[[nodiscard]] Response routeListeningSync(App& app, Request& req);

}  // namespace kelvane
