#include "app/service/routes_sync.h"

#include <mutex>

#include "app/library/model.h"
#include "app/service/app.h"
#include "app/sync/catalog_sync.h"
#include "app/sync/download_sync.h"
#include "app/sync/preferences_sync.h"

namespace kelvane {

Response routeExclude(App& app, Request& req) {
  CatalogEvent event;
  if (auto st = decode(req, event); !st) return fail(st.error());
  if (!validCatalog(event) || (event.kind != "excludePodcast" && event.kind != "excludeEpisode")) {
    return fail(400, "exclusão inválida");
  }
  const Status result = app.store.mutate([&](State& state) -> Status {
    applyExclusion(state, event);
    return {};
  });
  if (!result) return fail(result.error());
  return okResponse();
}

Response routeSettings(App& app, Request& req) {
  auto patch = readJSON(req);
  if (!patch) return fail(patch.error());
  if (!patch->is_object()) return fail(400, "pedido inválido");
  if (patch->size() > 10) return fail(400, "definições inválidas");
  Status result;
  {
    // Held like the exchange holds it, so the journal is never read and updated around a
    // settings change.
    std::lock_guard lock(app.progressSync.mu);
    // The change is queued for the paired account (identity 0 while unpaired).
    const auto account = app.progressSync.credentials();
    const std::int64_t identity = account ? account->creds.identity : 0;
    result = app.store.mutate(
        [&](State& state) { return updatePreferencePatch(state, *patch, identity); });
  }
  if (!result) return fail(result.error());
  return okResponse();
}

}  // namespace kelvane

namespace kelvane {

namespace {
struct ListeningSyncBody {
  std::string active;
};
void from_json(const nlohmann::json& j, ListeningSyncBody& b) {
  if (const auto it = j.find("active"); it != j.end() && !it->is_null()) b.active = it->get<std::string>();
}
}  // namespace

Response routeListeningSync(App& app, Request& req) {
  ListeningSyncBody body;
  if (auto st = decode(req, body); !st) return fail(st.error());
  if (!body.active.empty() && !validKey(body.active)) return fail(400, "episódio inválido");
  auto status = app.progressSync.exchange(req.context, body.active);
  if (!status) return fail(502, status.error().message);
  // After a cycle that left listening rows waiting, the marks may not be complete yet.
  if (status->value("downloadsOK", false) && !status->value("progressMore", false)) {
    JobStatuses jobs;
    for (const auto& [k, job] : jobSnapshot(app)) jobs[k] = job.status;
    (void)scheduleSharedDownloads(app.store, jobs, [&app](const std::string& k) { return startDownload(app, k); });
  }
  return jsonResponse(*status);
}

}  // namespace kelvane
