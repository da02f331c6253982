// The routes whose work is the service's own: liveness, the state, entries and positions,
// dismissals, subscriptions, orders and the exit request. Each is a plain function from a
// request to a response, registered in router.cpp. Safe for concurrent use.
#pragma once

#include "app/service/api.h"

namespace kelvane {

[[nodiscard]] Response routeAlive(App& app, Request& req);
[[nodiscard]] Response routeState(App& app, Request& req);
[[nodiscard]] Response routeEntry(App& app, Request& req);
[[nodiscard]] Response routeProgress(App& app, Request& req);
[[nodiscard]] Response routeDismissEpisode(App& app, Request& req);
[[nodiscard]] Response routeCancel(App& app, Request& req);
[[nodiscard]] Response routeSubscription(App& app, Request& req);
[[nodiscard]] Response routeOrder(App& app, Request& req);
[[nodiscard]] Response routeExit(App& app, Request& req);

}  // namespace kelvane
