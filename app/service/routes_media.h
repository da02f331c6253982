// The routes of downloads, media and the subscription refresh, registered in router.cpp.
// Plain functions from a request to a response; safe for concurrent use.
#pragma once

#include "app/service/api.h"
#include "app/service/media.h"  // routeMedia

namespace kelvane {

[[nodiscard]] Response routeRefresh(App& app, Request& req);

}  // namespace kelvane
