/*
 * Turns each request body into typed fields, runs one operation on the App's pairing manager and
 * returns its answer as JSON. A body that cannot be decoded is refused before the manager is
 * called. Failures of sync and recovery become 502, while the vault's answer brings its own
 * status.
 */
#include "app/service/routes_account.h"

#include "app/account/private_vault.h"
#include "app/service/app.h"

namespace kelvane {
namespace {

struct SyncRequest {
  std::string direction;
  std::int64_t revision = 0;
};
// An absent or null field keeps its default, but a value of the wrong type, such as a number for
// "direction", makes get throw.
void from_json(const nlohmann::json& j, SyncRequest& r) {
  if (const auto it = j.find("direction"); it != j.end() && !it->is_null()) r.direction = it->get<std::string>();
  if (const auto it = j.find("revision"); it != j.end() && !it->is_null()) r.revision = it->get<std::int64_t>();
}

struct RecoveryRequest {
  std::string action;
  std::string fingerprint;
};
void from_json(const nlohmann::json& j, RecoveryRequest& r) {
  if (const auto it = j.find("action"); it != j.end() && !it->is_null()) r.action = it->get<std::string>();
  if (const auto it = j.find("fingerprint"); it != j.end() && !it->is_null()) r.fingerprint = it->get<std::string>();
}

}  // namespace

Response routeSync(App& app, Request& req) {
  SyncRequest body;
  if (auto st = decode(req, body); !st) return fail(st.error());
  auto result = app.pairing->sync(req.context, body.direction, body.revision);
  if (!result) return fail(502, result.error().message);
  // Taken after the pairing manager's lock is released: the progress manager's comes first.
  if (body.direction == "receive") app.progressSync.resetCursor();
  return jsonResponse(*result);
}

Response routeRecovery(App& app, Request& req) {
  RecoveryRequest body;
  if (auto st = decode(req, body); !st) return fail(st.error());
  // Checked before the call so that an unknown action gets 400, not the 502 of a failed operation.
  // A missing action is still empty here and is refused too.
  if (body.action != "start" && body.action != "status" && body.action != "approve" &&
      body.action != "cancel") {
    return fail(400, kRecoveryBadAction);
  }
  auto result = app.pairing->recovery(req.context, body.action, body.fingerprint);
  if (!result) return fail(502, result.error().message);
  return jsonResponse(*result);
}

Response routePrivateVault(App& app, Request& req) {
  auto body = readJSON(req);
  if (!body) return fail(body.error());
  const VaultAnswer answer = privateVault(*app.pairing, *body);
  // Any status other than 200 is passed on unchanged with the vault's error text.
  if (answer.status != 200) return fail(answer.status, answer.error);
  return jsonResponse(answer.body);
}

}  // namespace kelvane
