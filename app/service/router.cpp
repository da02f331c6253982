// The route table. Adding a route is one line here: its name under "/api/", its methods,
// its body limit in bytes and the function that runs it.
#include <span>

#include "app/service/api.h"
#include "app/service/media_session.h"
#include "app/service/routes.h"
#include "app/service/routes_account.h"
#include "app/service/routes_catalog.h"
#include "app/service/routes_media.h"
#include "app/service/routes_pair.h"
#include "app/service/routes_sync.h"

namespace kelvane {
namespace {

// Names are matched whole and the first match wins. A method mask of 0 turns off the check in api,
// so the handler receives every method and must tell them apart itself. The opml limit repeats the
// value of kOPMLBodyLimit as a literal, so a change to one does not reach the other.
constexpr Route kRoutes[] = {
    {"alive", kGet, 0, routeAlive},
    {"state", kGet, 0, routeState},
    {"entry", kPost, 32768, routeEntry},
    {"progress", kPost, 4096, routeProgress},
    {"dismiss-episode", kPost, 4096, routeDismissEpisode},
    {"remove-download", kPost, 4096, routeDismissEpisode},
    {"cancel", kPost, 4096, routeCancel},
    {"subscription", kPost, 16384, routeSubscription},
    {"order", kPost, 8192, routeOrder},
    {"media", kGet | kHead, 0, routeMedia},
    {"media-session", kPost, 8192, routeMediaSession},
    {"refresh", kPost, 0, routeRefresh},
    {"exit", kPost, 0, routeExit},
    {"opml", kGet | kPost, 4194304, routeOPML},
    {"feed", kGet, 0, routeFeed},
    {"search", kGet, 0, routeSearch},
    {"chapters", 0, 0, routeChapters},
    {"local-extras", 0, 1048576, routeLocalExtras},
    {"space-by-podcast", 0, 0, routeSpaceByPodcast},
    {"exclude", kPost, 32768, routeExclude},
    {"settings", kPost, 16384, routeSettings},
    {"listening-sync", kPost, 4096, routeListeningSync},
    {"pair-start", kPost, 4096, routePairStart},
    {"pair-status", kGet, 0, routePairStatus},
    {"pair-disconnect", kPost, 0, routePairDisconnect},
    {"sync", kPost, 4096, routeSync},
    {"recovery", kPost, 4096, routeRecovery},
    {"private-vault", kPost, 34816, routePrivateVault},
};

// HEAD is not implied by GET: "media" lists both, while a HEAD of "feed" gets 405. Methods other
// than these three match no bit.
bool allows(unsigned methods, std::string_view method) {
  return (method == "GET" && (methods & kGet)) || (method == "HEAD" && (methods & kHead)) ||
         (method == "POST" && (methods & kPost));
}

}  // namespace

// The span views a constant array with static storage, so it stays valid for the whole run.
std::span<const Route> apiRoutes() { return kRoutes; }

Response api(App& app, Request& req) {
  // The caller must pass only paths that begin with "/api/": the prefix is cut by length,
  // unchecked, and substr throws on a path shorter than 5. "/api/state" gives "state".
  const std::string_view name = std::string_view(req.path).substr(5);  // after "/api/"
  for (const Route& route : kRoutes) {
    if (route.name != name) continue;
    if (route.methods != 0 && !allows(route.methods, req.method)) return fail(405, "método inválido");
    // Set before the handler runs, because handlers read the body themselves, through decode or
    // readJSON.
    req.bodyLimit = route.bodyLimit;
    return route.run(app, req);
  }
  return plainText(404, "404 page not found");
}

}  // namespace kelvane
