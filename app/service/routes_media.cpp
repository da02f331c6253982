#include "app/service/routes_media.h"

#include "app/catalog/refresh.h"
#include "app/service/app.h"
#include "app/service/downloads.h"

namespace kelvane {

Response routeRefresh(App& app, Request&) {
  if (app.fetch == nullptr) return jsonResponse(RefreshCounts{});
  // The connection does not yet tell a route when the page drops it; this context then
  // ends only with the loop.
  const Context ctx;
  const RefreshCounts counts = refreshSubscriptions(
      app.store, *app.fetch, ctx, [&](const std::string& key) { return startDownload(app, key); });
  return jsonResponse(counts);
}

}  // namespace kelvane
