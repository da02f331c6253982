#include "app/service/routes_media.h"

#include "app/catalog/refresh.h"
#include "app/service/app.h"
#include "app/service/downloads.h"

namespace kelvane {

Response routeRefresh(App& app, Request& req) {
  if (app.fetch == nullptr) return jsonResponse(RefreshCounts{});
  // The loop stops when the page drops the request; what was done by then stays.
  const RefreshCounts counts = refreshSubscriptions(
      app.store, *app.fetch, req.context, [&](const std::string& key) { return startDownload(app, key); });
  return jsonResponse(counts);
}

}  // namespace kelvane
