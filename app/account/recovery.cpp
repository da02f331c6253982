/*
 * Runs the computer's side of a recovery session and its calls to the backend. A random secret is
 * shown as code and QR, while the backend receives its digest as the session's name. Each later
 * call fetches the session's state; once a phone is staged, its proof is recomputed from the
 * secret before its fingerprint is shown or approved. Approval sends the library key sealed under
 * a key derived from the secret. The pending session lives in the manager and is cleared by a
 * cancel or an approval.
 */
#include "app/account/recovery.h"

#include <nlohmann/json.hpp>

#include "app/account/pair.h"
#include "app/account/qr_code.h"
#include "app/account/sealed_record.h"
#include "app/base/digest.h"
#include "app/base/json_text.h"

namespace kelvane {
namespace {

std::string hexOf(std::string_view bytes) {
  return hexLower(std::span(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size()));
}

}  // namespace

std::string recoveryDigest(std::string_view text) { return sha256Hex(text); }

// The line breaks keep the fields apart: without them "ab" + "c" and "a" + "bc" would give the
// same proof. The phone must join the same fields in the same order.
std::string recoveryProof(std::string_view secret, std::string_view id,
                          std::string_view fingerprint, std::string_view deviceRef) {
  std::string message;
  message.append(id).append("\n").append(fingerprint).append("\n").append(deviceRef);
  return hexOf(hmacSHA256(secret, message));
}

Result<RecoveryReply> recoveryRPC(const Context& ctx, std::string_view token,
                                  std::string_view action, std::string_view id,
                                  const RecoveryReply& data, const BackendOptions& options) {
  nlohmann::json payload = nlohmann::json::object();
  for (const auto& [name, value] : data) payload[name] = value;
  const std::string body =
      encodeJSON(nlohmann::json{{"action", action}, {"id", id}, {"data", std::move(payload)}});
  auto reply = postBackend(ctx, kRecoveryPath, token, body, kRecoveryReplyLimit,
                           kRecoveryTimeLimit, options);
  if (!reply) return std::unexpected(reply.error());
  if (reply->cut || jsonNestingDepth(reply->body) > kMaxJSONDepth) {
    return upstream(kRecoveryUnavailable);
  }
  const auto j = nlohmann::json::parse(reply->body, nullptr, false);
  if (j.is_discarded() || !j.is_object()) return upstream(kRecoveryUnavailable);
  RecoveryReply strings;
  // Members of other types are dropped, so a numeric "status" looks absent to the caller.
  for (const auto& [name, value] : j.items()) {
    if (value.is_string()) strings[name] = value.get<std::string>();
  }
  // Looked at before the HTTP status, so the backend's own text survives a failing status, and a
  // 200 that carries an error still fails. An empty "error" does not count.
  if (const auto e = strings.find("error"); e != strings.end() && !e->second.empty()) {
    return makeError(ErrorKind::upstream, e->second, "HTTP " + std::to_string(reply->status));
  }
  if (reply->status != 200) return upstream(kRecoveryUnavailable);
  return strings;
}

// "start" does not return early: it creates the session and goes on through the status query, so
// its answer has the same shape as that of "status".
Result<nlohmann::ordered_json> PairManager::recovery(const Context& ctx, std::string_view action,
                                                     std::string_view fingerprint) {
  // Held across the backend calls, two of them for an approval, so anything else that needs this
  // lock waits for the network.
  std::lock_guard lock(mu);
  if (!creds_.paired()) return upstream(kNotPaired);
  if (temporary_) return upstream(kRecoveryNeedsTrust);
  const auto libraryKey = libraryKeyBytes(creds_);
  if (!libraryKey) return upstream(kRecoveryNoKey);
  if (action != "start" && action != "status" && action != "approve" && action != "cancel") {
    return invalid(kRecoveryBadAction);
  }
  const auto call = [&](std::string_view name, const std::string& id, const RecoveryReply& data) {
    return recoveryRPC(ctx, creds_.token, name, id, data, options_.backend);
  };

  if (action == "start") {
    RecoveryPending fresh;
    fresh.secret = randomHex(32);
    fresh.id = recoveryDigest(fresh.secret);
    // The new session is stored after the backend accepts it; a failed start leaves the earlier
    // one in place.
    if (auto started = call("start", fresh.id, {}); !started) return std::unexpected(started.error());
    // An earlier session is simply forgotten here: its code no longer works on this computer.
    fresh.until = now() + kRecoveryLifetimeMillis;
    recoverPending_ = std::move(fresh);
  }
  // The final millisecond still counts as valid.
  if (!recoverPending_ || now() > recoverPending_->until) return upstream(kRecoveryExpired);
  const RecoveryPending session = *recoverPending_;

  if (action == "cancel") {
    auto cancelled = call("cancel", session.id, {});
    recoverPending_.reset();  // gone here whatever the backend said
    if (!cancelled) return std::unexpected(cancelled.error());
    return nlohmann::ordered_json{{"status", "cancelled"}};
  }

  // "start", "status" and "approve" all ask for the current state, so an approval acts on what the
  // backend reports now, not on what a page showed earlier.
  auto reply = call("desktop_status", session.id, {});
  if (!reply) return std::unexpected(reply.error());
  const auto member = [&](const char* name) {
    const auto it = reply->find(name);
    return it == reply->end() ? std::string() : it->second;
  };
  nlohmann::ordered_json result{{"status", member("status")}, {"username", creds_.username}};
  if (member("status") == "staged") {
    const std::string staged = member("fingerprint");
    const std::string proof = member("proof");
    const std::string expected =
        recoveryProof(session.secret, session.id, staged, member("device_ref"));
    // Only a holder of the secret can compute this proof, and it covers the fingerprint, so a
    // swapped fingerprint fails here. The comparison takes constant time so that its duration does
    // not tell how much matched.
    if (!equalConstantTime(expected, proof)) return upstream(kRecoveryUnauthenticated);
    result["fingerprint"] = staged;
    // For a session that is not staged, "approve" sends nothing and simply returns the current
    // state.
    if (action == "approve") {
      // The user's confirmed fingerprint must be the one staged now; if another phone was staged
      // in between, the approval stops.
      if (fingerprint != staged) return upstream(kRecoveryFingerprint);
      // The label ties the sealed key to this session, and the phone can derive the same sealing
      // key from the secret it holds.
      auto wrapped = seal(recoveryKey(session.secret), *libraryKey, recoveryLabel(session.id));
      if (!wrapped) return std::unexpected(wrapped.error());
      auto approved = call("approve", session.id,
                           {{"fingerprint", staged}, {"proof", proof}, {"wrapped", *wrapped}});
      if (!approved) return std::unexpected(approved.error());
      result["status"] = "approved";
    }
  }
  // True after the approval above and also when the backend reports an earlier one. The secret has
  // served its purpose, so no code is returned.
  if (result["status"] == "approved") {
    recoverPending_.reset();
    return result;
  }
  // Any other state returns the same code again, so a page can redraw it on each query.
  auto qr = qrDataURL(kRecoveryQRPrefix + session.secret, kRecoveryQRSize);
  if (!qr) return std::unexpected(qr.error());
  result["code"] = session.secret;
  result["qr"] = *qr;
  return result;
}

}  // namespace kelvane
