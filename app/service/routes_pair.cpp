#include "app/service/routes_pair.h"

#include "app/service/app.h"
#include "app/sync/download_sync.h"

namespace kelvane {
namespace {

struct PairStartRequest {
  bool temporary = false;
};
void from_json(const nlohmann::json& j, PairStartRequest& r) {
  if (const auto it = j.find("temporary"); it != j.end() && !it->is_null()) r.temporary = it->get<bool>();
}

// Every failure of a pairing operation is the backend's or the pairing's word: 502.
Response pairFailure(const Error& error) { return fail(502, error.message); }

}  // namespace

Response routePairStart(App& app, Request& req) {
  PairStartRequest body;
  if (auto st = decode(req, body); !st) return fail(st.error());
  auto state = app.pairing->start(req.context, body.temporary);
  if (!state) return pairFailure(state.error());
  return jsonResponse(*state);
}

Response routePairStatus(App& app, Request& req) {
  auto state = app.pairing->status(req.context, true);
  if (!state) return pairFailure(state.error());
  return jsonResponse(*state);
}

Response routePairDisconnect(App& app, Request& req) {
  if (auto done = app.pairing->disconnect(req.context); !done) return pairFailure(done.error());
  (void)clearSharedDownloads(app.store);  // the marks belong to the account just left
  return okResponse();
}

}  // namespace kelvane
