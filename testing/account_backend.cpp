/*
 * Plays the account service for tests: it answers JSON requests for pairing, synchronisation and
 * recovery, and offers direct calls that act as the other side or set up faults. A pairing goes
 * from start through approvePairing to poll, after which the same bearer is accepted for desktop
 * actions. A recovery goes from start through stageRecovery and approve to recoveryHandOver.
 * Records live in the given storage, and the entry points hold mu_ while they use it; methods
 * ending in Locked expect it to be held already. Errors carry a contract code as their message,
 * which statusFor turns into an HTTP status.
 */
#include "testing/account_backend.h"

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <ctime>

#include "app/base/digest.h"
#include "app/base/text.h"
#include "testing/community_relay.h"

namespace kelvane::testing {
namespace {

using nlohmann::json;

// In milliseconds, 600000 in all, to match the clock's nowMillis.
constexpr std::int64_t kRecoveryLifetime = 10 * 60 * 1000;
constexpr std::size_t kChangesLimit = 64;  // per channel and exchange
// Both size limits count bytes, as plainText compares them with size().
constexpr std::size_t kRowLimit = 64 * 1024;
constexpr std::size_t kCopyLimit = 1'000'000;

// A code that is not in the table, such as request_invalid, gets 400.
int statusFor(std::string_view code) {
  static const std::map<std::string_view, int> statuses = {
      {"session_expired", 401},  {"community_banned", 403}, {"permission_denied", 403},
      {"recovery_expired", 404}, {"room_not_found", 404},   {"snapshot_conflict", 409},
      {"pair_code_taken", 409},  {"pair_used", 409},        {"recovery_mismatch", 409},
      {"recovery_pending", 409}, {"pair_expired", 410}};
  const auto it = statuses.find(code);
  return it == statuses.end() ? 400 : it->second;
}

// The extra members must form an object, since the code is added to them by name. With a revision
// of 5 as extra, snapshot_conflict becomes status 409 with both error and revision in the body.
ContractReply failure(std::string_view code, json extra = json::object()) {
  extra["error"] = code;
  return {statusFor(code), std::move(extra)};
}

// Relies on the error message being the bare contract code; any other wording would reach the
// client as its error and get status 400.
ContractReply answer(Result<json> result) {
  if (!result) return failure(result.error().message);
  return {200, std::move(*result)};
}

// A missing member and one of another type both read as empty, so a caller's check for empty text
// covers both.
std::string text(const json& data, const char* name) {
  const auto it = data.find(name);
  return it != data.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// Accepts JSON integers only: 2 is taken, while 2.0 and "2" give nothing.
std::optional<std::int64_t> integer(const json& data, const char* name) {
  const auto it = data.find(name);
  if (it == data.end() || !it->is_number_integer()) return std::nullopt;
  return it->get<std::int64_t>();
}

// Refuses empty text, so it suits required fields only; the optional pairing label is checked
// separately.
bool plainText(std::string_view s, std::size_t limit) {
  return !s.empty() && s.size() <= limit && validUTF8(s);
}

// A list of changes; nothing when it is not one (missing counts as empty).
std::optional<std::vector<RowChange>> changesOf(const json& part, const char* name) {
  std::vector<RowChange> out;
  const auto it = part.find(name);
  if (it == part.end()) return out;
  // One bad entry or a 65th one refuses the whole list, so a caller never gets part of it.
  if (!it->is_array() || it->size() > kChangesLimit) return std::nullopt;
  for (const json& c : *it) {
    if (!c.is_object()) return std::nullopt;
    // A missing base becomes -1 and is refused below, which keeps it apart from 0, the base of a
    // row that does not exist yet.
    RowChange change{text(c, "key"), integer(c, "base").value_or(-1), text(c, "ciphertext")};
    if (!plainText(change.key, 256) || change.base < 0 || !plainText(change.ciphertext, kRowLimit))
      return std::nullopt;
    out.push_back(std::move(change));
  }
  return out;
}

// Accepted rows are built with an empty ciphertext, so they carry just key and revision; the
// client already has the content it sent.
json rowJSON(const RowRecord& r) {
  json out = {{"key", r.key}, {"revision", r.revision}};
  if (!r.ciphertext.empty()) out["ciphertext"] = r.ciphertext;
  return out;
}

json rowsJSON(const std::vector<RowRecord>& rows) {
  json out = json::array();
  for (const RowRecord& r : rows) out.push_back(rowJSON(r));
  return out;
}

// One channel's part of the reply, with the members that channel has.
json partJSON(Channel channel, const ChannelReply& reply) {
  json out = {{"rows", rowsJSON(reply.rows)}, {"accepted", rowsJSON(reply.accepted)}};
  // Preferences are sent whole and need no paging flag. Downloads never conflict and preferences
  // answer with the current rows, so neither has a conflicts member.
  if (channel != Channel::preferences) out["more"] = reply.more;
  if (channel == Channel::progress || channel == Channel::catalog)
    out["conflicts"] = rowsJSON(reply.conflicts);
  return out;
}

// The end itself counts as expired: with expires at 1000, a now of 999 is still valid and 1000 is
// not.
bool expired(std::int64_t expires, std::int64_t now) { return now >= expires; }

// The newest of the records that `wanted` takes, by the time member `when`.
template <class Record>
std::optional<Record> newestOf(const std::vector<Record>& records, auto wanted,
                               std::int64_t Record::*when) {
  std::optional<Record> newest;
  for (const Record& r : records) {
    // On equal times the later record in the list wins, so times 5, 7, 7 give the third record.
    if (wanted(r) && (!newest || r.*when >= (*newest).*when)) newest = r;
  }
  return newest;
}

}  // namespace

// These names are also the member names in the exchange reply, so changing one changes the
// contract.
std::string channelName(Channel channel) {
  switch (channel) {
    case Channel::progress:
      return "progress";
    case Channel::catalog:
      return "catalog";
    case Channel::downloads:
      return "downloads";
    case Channel::preferences:
      return "preferences";
  }
  return {};
}

AccountBackend::AccountBackend(AccountStorage& storage, const Clock& clock)
    : clock_(clock), storage_(storage) {}

// UTC with milliseconds: 1500 gives 1970-01-01T00:00:01.500Z. The whole seconds go through
// strftime, which has no milliseconds, so these are appended afterwards.
std::string AccountBackend::nowText() const {
  const std::int64_t ms = clock_.nowMillis();
  const std::time_t seconds = ms / 1000;
  std::tm utc{};
  gmtime_r(&seconds, &utc);
  char out[40];
  const std::size_t n = std::strftime(out, sizeof out, "%Y-%m-%dT%H:%M:%S", &utc);
  char millis[8];
  std::snprintf(millis, sizeof millis, ".%03dZ", static_cast<int>(ms % 1000));
  return std::string(out, n) + millis;
}

// The bearer given to start is stored as the pairing's token. It must be presented again to poll,
// and becomes the device token once approvePairing has run.
ContractReply AccountBackend::pairing(std::string_view path, std::string_view bearer,
                                      const json& body) {
  std::lock_guard lock(mu_);
  if (!body.is_object()) return failure("request_invalid");
  const std::int64_t now = clock_.nowMillis();
  if (path == "start") {
    PairingRecord p{.code = text(body, "code"),
                    .token = std::string(bearer),
                    .publicKey = text(body, "public_key"),
                    .label = text(body, "label"),
                    .created = now,
                    .expires = now + pairingLifetime_.count() * 1000};
    const bool codeOK =
        p.code.size() >= 8 && p.code.size() <= 64 && std::ranges::all_of(p.code, [](char c) {
          return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z');
        });
    // A token that already belongs to a device cannot start another pairing. The label may be
    // empty, hence its own length and encoding checks.
    if (!codeOK || bearer.size() < 16 || bearer.size() > 256 || !plainText(p.publicKey, 4096) ||
        p.label.size() > 64 || !validUTF8(p.label) || storage_.device(bearer))
      return failure("request_invalid");
    // Only a pairing that is still valid blocks its code. Until then a repeated start is refused
    // as well, even from the same bearer.
    if (const auto old = storage_.pairing(p.code); old && !expired(old->expires, now))
      return failure("pair_code_taken");
    storage_.putPairing(p);
    return {200, {{"expires_in", pairingLifetime_.count()}}};
  }
  if (path == "poll") {
    const auto p = storage_.pairing(text(body, "code"));
    // An unknown code and an expired one get the same answer; the expired record is dropped on the
    // way.
    if (!p || expired(p->expires, now)) {
      if (p) storage_.removePairing(p->code);
      return failure("pair_expired");
    }
    if (p->token != bearer) return failure("permission_denied");
    // Identity 0 marks a pairing nobody has approved. An approved record is kept, so a client that
    // lost the reply can poll again until it expires.
    if (p->identity == 0) return {200, {{"status", "pending"}}};
    const auto account = storage_.account(p->identity);
    return {200,
            {{"status", "approved"},
             {"identity", p->identity},
             {"username", account ? account->username : ""},
             {"device_id", p->deviceId},
             {"mobile_key", p->mobileKey},
             {"wrapped_key", p->wrappedKey}}};
  }
  if (path == "desktop") {
    const auto device = storage_.device(bearer);
    if (!device || bearer.empty()) return failure("session_expired");
    const std::string action = text(body, "action");
    // The contains check must come first, because operator[] on a const json may not be given a
    // missing key.
    json data = body.contains("data") ? body["data"] : json::object();
    if (!data.is_object()) return failure("request_invalid");
    auto result = desktopLocked(*device, action, data);
    // The conflict reply adds the current revision so the client knows what to catch up with: a
    // put based on 3 against a copy at 5 gets 409 with revision 5. It is read under the same lock
    // as the refused put, so no other put can come in between.
    if (!result && result.error().message == "snapshot_conflict") {
      const auto copy = storage_.library(device->identity);
      return failure("snapshot_conflict", {{"revision", copy ? copy->revision : 0}});
    }
    return answer(std::move(result));
  }
  return failure("request_invalid");
}

// The caller holds mu_ and has already matched the token to the device. A device whose account is
// gone is treated as signed out.
Result<json> AccountBackend::desktopLocked(const DeviceRecord& device, std::string_view action,
                                           const json& data) {
  const auto account = storage_.account(device.identity);
  if (!account) return invalid("session_expired");
  if (action == "status") {
    // A ban stops only this action and community; library and exchange requests still work for a
    // banned account.
    if (account->communityBanned) return invalid("community_banned");
    return json{{"username", account->username},
                {"identity", account->identity},
                {"device_id", device.deviceId}};
  }
  if (action == "disconnect") {
    storage_.removeDevice(device.token);
    // The pairing goes too, otherwise a poll with its code would still report approved for a token
    // that has no device.
    for (const PairingRecord& p : storage_.pairings()) {
      if (p.token == device.token) storage_.removePairing(p.code);
    }
    return json{{"ok", true}};
  }
  if (action == "get") {
    const auto copy = storage_.library(device.identity);
    // Revision 0 stands for no copy yet, and is what the first put has to state.
    if (!copy) return json{{"revision", 0}};
    return json{{"revision", copy->revision},
                {"ciphertext", copy->ciphertext},
                {"updated_at", copy->updatedAt}};
  }
  if (action == "put") {
    const auto revision = integer(data, "revision");
    if (!revision) return invalid("request_invalid");
    auto stored = putLibraryLocked(device.identity, *revision, text(data, "ciphertext"));
    if (!stored) return std::unexpected(stored.error());
    return json{{"revision", stored->revision}, {"updated_at", stored->updatedAt}};
  }
  if (action == "community") {
    if (account->communityBanned) return invalid("community_banned");
    const std::string what = text(data, "action");
    const json inner = data.contains("data") ? data["data"] : json::object();
    if (what.empty()) return invalid("request_invalid");
    auto reply = communityAction(storage_, device.identity, what, inner, nowText());
    if (!reply) return std::unexpected(reply.error());
    return json{{"community", std::move(*reply)}};
  }
  if (action == "progress_exchange") return progressExchangeLocked(device.identity, data);
  return invalid("request_invalid");
}

// Handles up to four channels in one request. Progress is part of every exchange and has its
// members at the top level of request and reply; the others are optional and answer under their
// own names. The caller holds mu_.
Result<json> AccountBackend::progressExchangeLocked(std::int64_t identity, const json& data) {
  // Everything is read and checked before anything is stored.
  struct Part {
    Channel channel;
    std::vector<RowChange> changes;
    std::int64_t after = 0;
  };
  std::vector<Part> parts;
  const auto listening = changesOf(data, "changes");
  const auto after = integer(data, "after").value_or(0);
  if (!listening || after < 0) return invalid("request_invalid");
  parts.push_back({Channel::progress, *listening, after});
  for (const auto& [channel, name] :
       {std::pair{Channel::catalog, "catalog"}, std::pair{Channel::downloads, "downloads"}}) {
    const auto it = data.find(name);
    // A missing or null part is left out of the reply, while one of any other type than object
    // refuses the whole request.
    if (it == data.end() || it->is_null()) continue;
    const auto changes = it->is_object() ? changesOf(*it, "changes") : std::nullopt;
    const auto partAfter = integer(*it, "after").value_or(0);
    if (!changes || partAfter < 0) return invalid("request_invalid");
    parts.push_back({channel, *changes, partAfter});
  }
  // Either member asks for preferences, so sending the version alone reads them without changing
  // anything.
  const bool preferencesSent = data.contains("preferences") || data.contains("preferences_version");
  if (preferencesSent) {
    const auto changes = changesOf(data, "preferences");
    if (!changes) return invalid("request_invalid");
    parts.push_back({Channel::preferences, *changes, 0});
  }

  json out = json::object();
  for (const Part& part : parts) {
    const PartFault fault = partFaults_[part.channel];
    const std::string name = channelName(part.channel);
    // Faults are applied before the exchange, so the changes of an omitted or failing part are not
    // stored. Progress ignores them.
    if (part.channel != Channel::progress && fault.omit) continue;
    if (part.channel != Channel::progress && !fault.error.empty()) {
      out[name] = {{"error", fault.error}};
      continue;
    }
    // A missing version also differs from 2 and ends here. The error stays inside this part, and
    // the other parts are answered normally.
    if (part.channel == Channel::preferences && integer(data, "preferences_version") != 2) {
      out[name] = {{"error", "preferences_version"}};
      continue;
    }
    auto reply = exchangeLocked(identity, part.channel, part.changes, part.after);
    if (!reply) return std::unexpected(reply.error());
    if (part.channel == Channel::progress) {
      // Replaces the whole reply object, which works only because progress is the first part in
      // the list; placed later, it would wipe out the parts before it.
      out = partJSON(part.channel, *reply);
    } else {
      out[name] = partJSON(part.channel, *reply);
    }
  }
  return out;
}

// Applies the changes in order, then lists rows, so the listing is taken with the new changes in
// place. A change is stored only if its base equals the row's current revision: for a row at 7,
// base 7 is accepted and base 6 comes back as a conflict with the stored row. The caller holds
// mu_.
Result<ChannelReply> AccountBackend::exchangeLocked(std::int64_t identity, Channel channel,
                                                    const std::vector<RowChange>& changes,
                                                    std::int64_t after) {
  if (!storage_.account(identity)) return invalid("session_expired");
  ChannelReply reply;
  for (const RowChange& c : changes) {
    const auto current = storage_.row(identity, channel, c.key);
    // A download row is written once. Sending it again is confirmed with the existing revision and
    // leaves the stored content alone, so a repeated request does no harm.
    if (channel == Channel::downloads && current) {
      reply.accepted.push_back({current->key, current->revision, {}});
      continue;
    }
    const std::int64_t base = current ? current->revision : 0;
    if (channel != Channel::downloads && c.base != base) {
      // Preference replies have no conflicts: the row comes back with all the others.
      if (current && channel != Channel::preferences) reply.conflicts.push_back(*current);
      continue;
    }
    // Revisions count per account and channel, not per row: if the last one is 9, changing a row
    // at 7 makes it 10. That lets a client follow a channel with the single number it sends as
    // after. The count is read anew for each change, so two changes in one request get 10 and 11.
    const RowRecord stored{c.key, storage_.lastRevision(identity, channel) + 1, c.ciphertext};
    storage_.putRow(identity, channel, stored);
    reply.accepted.push_back({stored.key, stored.revision, {}});
  }
  if (channel == Channel::preferences) {
    // Preferences ignore after and the page size and return the full set.
    reply.rows = storage_.rowsAfter(identity, channel, 0, SIZE_MAX);
  } else {
    // Asks for one row more than a page to learn whether anything is left: with a page size of 2
    // and 3 rows waiting, more is set and the third row is cut off.
    reply.rows = storage_.rowsAfter(identity, channel, after, pageSize_ + 1);
    reply.more = reply.rows.size() > pageSize_;
    if (reply.more) reply.rows.resize(pageSize_);
  }
  return reply;
}

// Serves the signed-in device's side of a recovery. A session moves from waiting to staged through
// stageRecovery, and from staged to approved here; the other device then collects the result with
// recoveryHandOver.
ContractReply AccountBackend::recovery(std::string_view bearer, const json& body) {
  std::lock_guard lock(mu_);
  const auto device = storage_.device(bearer);
  if (!device || bearer.empty()) return failure("session_expired");
  if (!body.is_object()) return failure("request_invalid");
  const std::string action = text(body, "action");
  const std::string id = text(body, "id");
  const json data = body.contains("data") ? body["data"] : json::object();
  if (!isHex(id, 64) || !data.is_object()) return failure("request_invalid");
  const std::int64_t now = clock_.nowMillis();
  auto session = storage_.recovery(id);
  if (action == "start") {
    // An id in use by another account is refused. The account's own session is replaced, which
    // restarts its lifetime and drops anything staged.
    if (session && session->identity != device->identity) return failure("request_invalid");
    storage_.putRecovery({.id = id,
                          .identity = device->identity,
                          .status = "waiting",
                          .expires = now + kRecoveryLifetime});
    return {200, {{"status", "waiting"}}};
  }
  // Unknown, foreign and expired sessions get the same answer, so the reply does not reveal that
  // another account's session exists.
  if (!session || session->identity != device->identity || expired(session->expires, now))
    return failure("recovery_expired");
  if (action == "desktop_status") {
    json out = {{"status", session->status}};
    if (session->status == "staged") {
      out["fingerprint"] = session->fingerprint;
      out["device_ref"] = session->deviceRef;
      out["proof"] = session->proof;
    }
    return {200, out};
  }
  if (action == "approve") {
    const std::string wrapped = text(data, "wrapped");
    if (!plainText(wrapped, 4096)) return failure("request_invalid");
    // The device must repeat the fingerprint and proof it was shown. If stageRecovery replaced
    // them in the meantime, the approval fails instead of covering values the user has not seen. A
    // second approval fails too, as the status is no longer staged.
    if (session->status != "staged" || text(data, "fingerprint") != session->fingerprint ||
        text(data, "proof") != session->proof)
      return failure("recovery_mismatch");
    session->status = "approved";
    session->wrapped = wrapped;
    storage_.putRecovery(*session);
    return {200, {{"status", "approved"}}};
  }
  if (action == "cancel") {
    // Works in any status, so cancelling an approved session also stops a hand-over that has not
    // happened yet.
    storage_.removeRecovery(id);
    return {200, {{"status", "cancelled"}}};
  }
  return failure("request_invalid");
}

// The storage must not hand out 0 as an identity, because that value marks an unapproved pairing.
std::int64_t AccountBackend::createAccount(std::string username) {
  std::lock_guard lock(mu_);
  const std::int64_t identity = storage_.next("account");
  storage_.putAccount({.identity = identity, .username = std::move(username)});
  return identity;
}

std::optional<AccountRecord> AccountBackend::account(std::int64_t identity) const {
  std::lock_guard lock(mu_);
  return storage_.account(identity);
}

// Also returns a pairing that is already approved, as long as it has not expired.
Result<PairingRecord> AccountBackend::pairingFor(std::string_view code) const {
  std::lock_guard lock(mu_);
  const auto p = storage_.pairing(code);
  if (!p || expired(p->expires, clock_.nowMillis())) return invalid("pair_expired");
  return *p;
}

// Finds the pairing a test has just started without knowing its code; approved and expired ones
// are passed over.
std::optional<PairingRecord> AccountBackend::newestPairing() const {
  std::lock_guard lock(mu_);
  const std::int64_t now = clock_.nowMillis();
  return newestOf(
      storage_.pairings(),
      [&](const PairingRecord& p) { return p.identity == 0 && !expired(p.expires, now); },
      &PairingRecord::created);
}

// Fills in what poll will report and creates the device under the pairing's own token, so the
// bearer that started the pairing is accepted for desktop actions from then on. Everything is
// checked before the first write.
Status AccountBackend::approvePairing(std::string_view code, std::int64_t identity,
                                      std::string mobileKey, std::string wrappedKey) {
  std::lock_guard lock(mu_);
  auto p = storage_.pairing(code);
  if (!p || expired(p->expires, clock_.nowMillis())) return invalid("pair_expired");
  if (!storage_.account(identity)) return invalid("session_expired");
  // A second approval by the same account replaces the hand-over (the phone tried again).
  if (p->identity != 0 && p->identity != identity) return invalid("pair_used");
  // A repeated approval keeps the device id, so a client that polled earlier still holds the right
  // one.
  if (p->deviceId.empty()) p->deviceId = randomHex(16);
  p->identity = identity;
  p->mobileKey = std::move(mobileKey);
  p->wrappedKey = std::move(wrappedKey);
  storage_.putPairing(*p);
  storage_.putDevice(
      {.token = p->token, .identity = identity, .deviceId = p->deviceId, .label = p->label});
  return {};
}

Result<ChannelReply> AccountBackend::exchange(std::int64_t identity, Channel channel,
                                              const std::vector<RowChange>& changes,
                                              std::int64_t after) {
  std::lock_guard lock(mu_);
  return exchangeLocked(identity, channel, changes, after);
}

std::optional<LibraryCopy> AccountBackend::library(std::int64_t identity) const {
  std::lock_guard lock(mu_);
  return storage_.library(identity);
}

// The direct counterpart of the put action, with the same revision rule; on success it returns the
// new revision.
Result<std::int64_t> AccountBackend::putLibrary(std::int64_t identity, std::int64_t revision,
                                                std::string ciphertext) {
  std::lock_guard lock(mu_);
  if (!storage_.account(identity)) return invalid("session_expired");
  const auto stored = putLibraryLocked(identity, revision, std::move(ciphertext));
  if (!stored) return std::unexpected(stored.error());
  return stored->revision;
}

// The revision must be the one currently stored. With no copy yet, 0 is accepted and stored as 1;
// a second put with 0 is then a conflict, so one writer cannot overwrite another unnoticed. The
// caller holds mu_.
Result<LibraryCopy> AccountBackend::putLibraryLocked(std::int64_t identity, std::int64_t revision,
                                                     std::string ciphertext) {
  if (!plainText(ciphertext, kCopyLimit)) return invalid("request_invalid");
  const auto copy = storage_.library(identity);
  const std::int64_t current = copy ? copy->revision : 0;
  if (revision != current) return invalid("snapshot_conflict");
  LibraryCopy stored{current + 1, std::move(ciphertext), nowText()};
  storage_.putLibrary(identity, stored);
  return stored;
}

// The end time can stand in for the start time, because each session gets the same lifetime.
std::optional<RecoveryRecord> AccountBackend::newestRecovery() const {
  std::lock_guard lock(mu_);
  const std::int64_t now = clock_.nowMillis();
  return newestOf(
      storage_.recoveries(),
      [&](const RecoveryRecord& r) { return r.status == "waiting" && !expired(r.expires, now); },
      &RecoveryRecord::expires);
}

// May be called again while the session is staged, replacing the earlier values, but not once it
// is approved, since the approval was given for those values.
Status AccountBackend::stageRecovery(std::string_view id, std::string fingerprint,
                                     std::string deviceRef, std::string proof) {
  std::lock_guard lock(mu_);
  auto r = storage_.recovery(id);
  if (!r || expired(r->expires, clock_.nowMillis()) || r->status == "approved")
    return invalid("recovery_expired");
  r->status = "staged";
  r->fingerprint = std::move(fingerprint);
  r->deviceRef = std::move(deviceRef);
  r->proof = std::move(proof);
  storage_.putRecovery(*r);
  return {};
}

// Gives recovery_pending until the session is approved, so a caller can tell waiting from a
// session that is gone.
Result<RecoveryHandOver> AccountBackend::recoveryHandOver(std::string_view id) const {
  std::lock_guard lock(mu_);
  const auto r = storage_.recovery(id);
  if (!r) return invalid("recovery_expired");
  if (r->status != "approved") return invalid("recovery_pending");
  const auto account = storage_.account(r->identity);
  return RecoveryHandOver{r->identity, account ? account->username : "", r->wrapped};
}

// Applies to pairings started afterwards; existing ones keep the end time they were stored with.
void AccountBackend::setPairingLifetime(std::chrono::seconds lifetime) {
  std::lock_guard lock(mu_);
  pairingLifetime_ = lifetime;
}

void AccountBackend::setPageSize(std::size_t rows) {
  std::lock_guard lock(mu_);
  // At least 1, because a page size of 0 would report more rows while returning none, and a client
  // would never get any further.
  pageSize_ = std::max<std::size_t>(rows, 1);
}

// Stays in force for the channel until the next call replaces it.
void AccountBackend::partFault(Channel channel, PartFault fault) {
  std::lock_guard lock(mu_);
  partFaults_[channel] = std::move(fault);
}

std::vector<DeviceRecord> AccountBackend::devices(std::int64_t identity) const {
  std::lock_guard lock(mu_);
  return storage_.devices(identity);
}

// Later desktop and recovery requests with these tokens answer session_expired.
void AccountBackend::revokeDevices(std::int64_t identity) {
  std::lock_guard lock(mu_);
  for (const DeviceRecord& d : storage_.devices(identity)) storage_.removeDevice(d.token);
}

// An unknown identity is ignored without an error.
void AccountBackend::setCommunityBanned(std::int64_t identity, bool banned) {
  std::lock_guard lock(mu_);
  if (auto a = storage_.account(identity)) {
    a->communityBanned = banned;
    storage_.putAccount(*a);
  }
}

}  // namespace kelvane::testing
