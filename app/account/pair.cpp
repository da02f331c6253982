/*
 * Moves this computer's pairing from none to pending to paired and back. start registers a fresh
 * key pair and code with the backend, later status calls poll it, and takeApprovalLocked turns an
 * approval into credentials by unwrapping the library key with the agreed secret. In start,
 * approval and disconnect the stored state changes only after the steps it depends on have
 * succeeded, so a failed request leaves the earlier state usable. start and status hold mu
 * throughout and answer with publicLocked's view of that state.
 */
#include "app/account/pair.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <filesystem>
#include <system_error>

#include "app/account/protection.h"
#include "app/account/qr_code.h"
#include "app/account/sealed_record.h"
#include "app/base/digest.h"
#include "build_config.h"
#include "platform/platform.h"

namespace kelvane {
namespace {

constexpr char kQRPrefix[] = "KELVANE1:";

std::string upper(std::string text) {
  std::ranges::transform(text, text.begin(), [](unsigned char c) { return std::toupper(c); });
  return text;
}

// 32 random bytes in unpadded URL-safe Base64 (43 characters).
std::string newPairToken() {
  std::array<unsigned char, 32> bytes{};
  randomBytes(bytes);
  std::string text = encodeBase64(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
  std::ranges::replace(text, '+', '-');
  std::ranges::replace(text, '/', '_');
  text.erase(text.find_last_not_of('=') + 1);
  return text;
}

// pairRPC puts the backend's error code in message, so the codes are compared there.
bool revokedCode(const Error& error) {
  return error.message == "session_expired" || error.message == "community_banned";
}

}  // namespace

PairManager::PairManager(Store& store, PairOptions options)
    : store_(store), options_(std::move(options)) {}

std::int64_t PairManager::now() const { return store_.clock().nowMillis(); }

std::unique_ptr<PairManager> newPairManager(Store& store, PairOptions options) {
  auto manager = std::make_unique<PairManager>(store, std::move(options));
  auto bytes = platform::readFile(store.dir() / kCredentialsFile);
  if (!bytes) return manager;
  auto text = unprotectLocal(*bytes);
  if (!text) {
    manager->statusError_ = kCredentialsUnreadable;
    return manager;
  }
  if (auto creds = decodeCredentials(*text)) manager->creds_ = std::move(*creds);
  return manager;
}

Result<nlohmann::ordered_json> PairManager::start(const Context& ctx, bool temporary) {
  std::lock_guard lock(mu);
  if (creds_.paired()) return invalid(kAlreadyPaired);
  auto keys = generateP256();
  if (!keys) return std::unexpected(keys.error());
  PendingPair pair;
  pair.code = upper(randomHex(10));
  pair.token = newPairToken();
  pair.publicKey = encodeBase64(keys->publicDER);
  pair.fingerprint = upper(sha256Hex(keys->publicDER).substr(0, 6));
  // The public key text and the fingerprint are both read from publicDER, so the move has to
  // follow them.
  pair.keys = std::move(*keys);
  nlohmann::json body = {{"code", pair.code}, {"public_key", pair.publicKey},
                         {"label", build::kPlatformName}};
  auto reply = pairRPC(ctx, "start", pair.token, body, options_.backend);
  if (!reply) return std::unexpected(reply.error());
  // The backend gives seconds, the clock milliseconds: expiresIn 600 adds 600000. A missing value
  // adds 0, so the pairing counts as expired at once.
  pair.expires = now() + reply->expiresIn * 1000;
  // Reached only after the backend accepted the request, so a failed start keeps an earlier
  // pending pairing.
  pending_ = std::move(pair);
  statusError_.clear();
  temporary_ = temporary;
  return publicLocked();
}

Result<nlohmann::ordered_json> PairManager::status(const Context& ctx, bool check) {
  std::lock_guard lock(mu);
  if (pending_) {
    if (now() >= pending_->expires) {
      pending_.reset();
      return publicLocked();
    }
    auto reply = pairRPC(ctx, "poll", pending_->token, {{"code", pending_->code}}, options_.backend);
    if (!reply) {
      // Other errors keep the pending pairing, so the next call can poll again.
      if (reply.error().message != "pair_expired") return std::unexpected(reply.error());
      pending_.reset();
      return publicLocked();
    }
    if (reply->status == "approved") {
      if (auto taken = takeApprovalLocked(*reply); !taken) return std::unexpected(taken.error());
    }
  }
  // lastCheck_ starts at 0, so a pairing loaded from disk is checked on the first request for it.
  // It advances only on success: checked at 100000, the next is due from 120001, while a failure
  // is retried on the next call. An approval taken just above sets it too, which skips the check
  // in the same call.
  if (creds_.paired() && check && now() - lastCheck_ > kCheckIntervalMillis) {
    auto reply = desktop(ctx, "status", nlohmann::json::object());
    if (reply) {
      statusError_.clear();
      creds_.username = reply->username;
      lastCheck_ = now();
    } else {
      statusError_ = revokedCode(reply.error()) ? kAuthorisationInactive : kCheckFailed;
    }
  }
  return publicLocked();
}

Status PairManager::takeApprovalLocked(const PairResponse& reply) {
  auto phone = parseECDH(reply.mobileKey);
  if (!phone) return std::unexpected(phone.error());
  auto secret = agreeECDH(pending_->keys, *phone);
  if (!secret) return std::unexpected(secret.error());
  // The unwrapping key comes from the agreed secret and the code, and the code also goes into the
  // label. A failed unseal or a length other than 32 leaves the pairing pending.
  const std::string handOver = wrapKey(*secret, pending_->code);
  auto libraryKey = unseal(handOver, reply.wrappedKey, pairLabel(pending_->code));
  if (!libraryKey || libraryKey->size() != 32) return upstream(kKeyNotConfirmed);
  Credentials creds{.token = pending_->token,
                    .libraryKey = encodeBase64(*libraryKey),
                    .identity = reply.identity,
                    .username = reply.username,
                    .deviceID = reply.deviceID};
  // A session-only pairing sets creds_ directly and writes no file; persist sets it itself after
  // the write.
  if (temporary_) {
    creds_ = std::move(creds);
  } else if (auto saved = persist(creds); !saved) {
    return saved;
  }
  pending_.reset();
  lastCheck_ = now();
  return {};
}

Status PairManager::disconnect(const Context& ctx) {
  std::lock_guard lock(mu);
  if (creds_.paired()) {
    // The backend is told first. If that call fails, the account stays and the disconnect can be
    // repeated; an authorisation the backend no longer accepts counts as revoked.
    auto reply = desktop(ctx, "disconnect", nlohmann::json::object());
    if (!reply && !revokedCode(reply.error())) return std::unexpected(reply.error());
  }
  std::error_code ec;
  std::filesystem::remove(store_.dir() / kCredentialsFile, ec);
  // A file that is not there is no error, as after a session-only pairing. The memory below is
  // cleared only once the file is gone.
  if (ec) return systemError("remove " + std::string(kCredentialsFile), ec.value());
  creds_ = {};
  pending_.reset();
  recoverPending_.reset();
  temporary_ = false;
  statusError_.clear();
  return {};
}

bool PairManager::temporary() {
  std::lock_guard lock(mu);
  return temporary_;
}

Credentials PairManager::credentials() {
  std::lock_guard lock(mu);
  return creds_;
}

Result<PairResponse> PairManager::desktop(const Context& ctx, std::string_view action,
                                          const nlohmann::json& data) {
  if (!creds_.paired()) return upstream(kNotPaired);
  return pairRPC(ctx, "desktop", creds_.token, {{"action", action}, {"data", data}}, options_.backend);
}

nlohmann::ordered_json PairManager::publicLocked() {
  nlohmann::ordered_json state;
  if (creds_.paired()) {
    state["status"] = "paired";
    state["username"] = creds_.username;
    state["identity"] = creds_.identity;
    state["device_id"] = creds_.deviceID;
    state["error"] = statusError_;
    state["temporary"] = temporary_;
    return state;
  }
  // 1500 ms left shows 1 second and 500 ms shows 0, both still pending; at 0 or below the state
  // reads unpaired, though pending_ may remain until status drops it.
  const std::int64_t left = pending_ ? pending_->expires - now() : 0;
  if (left > 0) {
    state["status"] = "pending";
    state["code"] = pending_->code;
    state["fingerprint"] = pending_->fingerprint;
    state["seconds"] = left / 1000;
    // An image that cannot be made leaves the code and fingerprint, which the phone accepts too.
    auto qr = qrDataURL(kQRPrefix + pending_->code);
    state["qr"] = qr ? *qr : std::string();
    return state;
  }
  state["status"] = "unpaired";
  state["error"] = statusError_;
  return state;
}

Status PairManager::persist(const Credentials& creds) {
  auto protectedBytes = protectLocal(encodeCredentials(creds));
  if (!protectedBytes) return std::unexpected(protectedBytes.error());
  const auto target = store_.dir() / kCredentialsFile;
  const Status written = options_.writer ? options_.writer(target, *protectedBytes, "pair")
                                         : platform::writeFileAtomic(target, *protectedBytes, "pair");
  if (!written) return written;
  creds_ = creds;
  return {};
}

}  // namespace kelvane
