// The routes of the catalogue: opening a feed, directory search, chapter files, the local
// extras, the storage report and OPML export and import. Plain functions from a request to
// a response, registered in router.cpp; each calls one owner (the fetcher or the store).
// Safe for concurrent use.
#pragma once

#include "app/service/api.h"

namespace kelvane {

[[nodiscard]] Response routeFeed(App& app, Request& req);
[[nodiscard]] Response routeSearch(App& app, Request& req);
[[nodiscard]] Response routeChapters(App& app, Request& req);
[[nodiscard]] Response routeLocalExtras(App& app, Request& req);
[[nodiscard]] Response routeSpaceByPodcast(App& app, Request& req);
[[nodiscard]] Response routeOPML(App& app, Request& req);

}  // namespace kelvane
