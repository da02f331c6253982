/*
 * Keeps listening progress in step with the paired account and carries the download, preference
 * and catalogue channels in the same call. A local change enters through `recordLocked`, which
 * stores a trimmed event in the journal's `pending` map. `exchange` later seals the oldest of
 * these, sends them without holding `mu`, and takes in the reply. `takeListenRowLocked` settles a
 * received row against the pending change of the same key, and the winners reach the library in
 * one `apply`. The journal of the right identity must be active before it is used, and `persist`
 * follows the library change, so the stored cursor does not run ahead of the library.
 */
#include "app/sync/listening.h"

#include <algorithm>
#include <cmath>

#include "app/account/pair.h"
#include "app/account/sealed_record.h"
#include "app/base/digest.h"
#include "app/base/json_text.h"
#include "app/sync/download_sync.h"
#include "app/sync/preferences_sync.h"
#include "platform/platform.h"

namespace kelvane {
namespace {

// The key of a set's element or of a map's item.
const std::string& keyOf(const std::string& k) { return k; }
template <class V>
const std::string& keyOf(const std::pair<const std::string, V>& item) { return item.first; }

using ojson = nlohmann::ordered_json;

// An ordered object keeps members in the order they are assigned here, so that order is part of
// the encoded text. The last two flags are written just when true, and `eventFrom` reads a missing
// flag as false.
ojson eventJSON(const ListenEvent& e) {
  ojson j;
  j["podcast"] = e.podcast;
  j["episode"] = e.episode;
  j["position"] = e.position;
  j["duration"] = e.duration;
  j["completed"] = e.completed;
  if (e.reset) j["reset"] = true;
  if (e.dismissed) j["dismissed"] = true;
  return j;
}

// Throws on a wrong type, as the library's decoders do.
ListenEvent eventFrom(const nlohmann::json& j) {
  if (!j.is_object()) throw std::invalid_argument("event");
  ListenEvent e;
  // Both times are required: a missing or non-numeric value throws instead of passing for 0, which
  // would look like a real position at the start.
  const auto number = [&](const char* name, double& out) {
    const auto it = j.find(name);
    if (it == j.end() || !it->is_number()) throw std::invalid_argument(name);
    out = it->get<double>();
  };
  // A missing or null flag leaves the default false; a value of another type makes `get<bool>`
  // throw.
  const auto flag = [&](const char* name, bool& out) {
    if (const auto it = j.find(name); it != j.end() && !it->is_null()) out = it->get<bool>();
  };
  if (const auto it = j.find("podcast"); it != j.end()) from_json(*it, e.podcast);
  if (const auto it = j.find("episode"); it != j.end()) from_json(*it, e.episode);
  number("position", e.position);
  number("duration", e.duration);
  flag("completed", e.completed);
  flag("reset", e.reset);
  flag("dismissed", e.dismissed);
  return e;
}

// The finite test also turns away NaN. Both ends are included: 0 and 604800 pass, 604800.5 does
// not.
bool withinTime(double seconds) { return std::isfinite(seconds) && seconds >= 0 && seconds <= kMaxSeconds; }

// Missing and null both read as 0, the value a fresh journal starts with. A string or an object
// throws, which makes `decodeJournal` give up the whole journal.
std::int64_t integer(const nlohmann::json& j, const char* name) {
  const auto it = j.find(name);
  if (it == j.end() || it->is_null()) return 0;
  return it->get<std::int64_t>();
}

}  // namespace

std::string encodeListenEvent(const ListenEvent& event) { return encodeJSON(eventJSON(event)); }

Result<ListenEvent> decodeListenEvent(std::string_view text) {
  try {
    return eventFrom(nlohmann::json::parse(text));
  } catch (const std::exception&) {
    return invalid(kRemoteInvalid);
  }
}

std::string encodeJournal(const ListenJournal& journal) {
  // The maps are already in key order: their members are appended as they come, which keeps
  // that order without the search an ordered object's insertion makes for every key.
  const auto object = [](const auto& map, const auto& value) {
    ojson o = ojson::object();
    auto& members = o.get_ref<ojson::object_t&>();
    members.reserve(map.size());
    for (const auto& item : map) members.emplace_back(keyOf(item), value(item));
    return o;
  };
  ojson j;
  j["catalogCursor"] = journal.catalogCursor;
  j["catalogKnown"] = object(journal.catalogKnown, [](const auto& item) { return ojson(item.second); });
  j["cursor"] = journal.cursor;
  j["downloadCursor"] = journal.downloadCursor;
  // The set is stored as an object whose values are all `true`; `decodeJournal` takes back just
  // the keys that hold that literal.
  j["downloadKnown"] = object(journal.downloadKnown, [](const auto&) { return ojson(true); });
  j["sequence"] = journal.sequence;
  j["seen"] = object(journal.seen, [](const auto& item) { return ojson(item.second); });
  j["pending"] = object(journal.pending, [](const auto& item) {
    const OutboxEvent& out = item.second;
    return ojson{{"event", eventJSON(out.event)}, {"base", out.base}, {"nonce", out.nonce}};
  });
  return encodeJSON(j);
}

std::optional<ListenJournal> decodeJournal(std::string_view text) {
  try {
    const auto j = nlohmann::json::parse(text);
    if (jsonNestingDepth(text) > kMaxJSONDepth || !j.is_object()) return std::nullopt;
    const auto seen = j.find("seen");
    const auto pending = j.find("pending");
    if (seen == j.end() || !seen->is_object() || pending == j.end() || !pending->is_object()) return std::nullopt;
    ListenJournal out;
    out.catalogCursor = integer(j, "catalogCursor");
    if (const auto it = j.find("catalogKnown"); it != j.end() && it->is_object()) {
      // An item that does not read is forgotten (and sent again), not the whole journal.
      for (const auto& [k, known] : it->items()) {
        try {
          CatalogKnown item;
          from_json(known, item);
          out.catalogKnown.emplace(k, std::move(item));
        } catch (const std::exception&) {
        }
      }
    }
    out.cursor = integer(j, "cursor");
    // The cursor is sent as the point to receive rows after, so a negative one makes the journal
    // unusable and the caller starts from a fresh one.
    if (out.cursor < 0) return std::nullopt;
    out.downloadCursor = integer(j, "downloadCursor");
    if (const auto it = j.find("downloadKnown"); it != j.end() && it->is_object()) {
      for (const auto& [k, held] : it->items()) {
        if (held.is_boolean() && held.get<bool>()) out.downloadKnown.insert(k);
      }
    }
    out.sequence = integer(j, "sequence");
    // Unlike a catalogue item, a bad entry here or in `pending` throws and discards the whole
    // journal: a dropped revision or pending change would otherwise go unnoticed.
    for (const auto& [k, revision] : seen->items()) out.seen[k] = revision.get<std::int64_t>();
    for (const auto& [k, value] : pending->items()) {
      OutboxEvent event;
      event.event = eventFrom(value.at("event"));
      event.base = integer(value, "base");
      event.nonce = integer(value, "nonce");
      out.pending[k] = std::move(event);
    }
    return out;
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

// The 32-byte MAC becomes 64 hexadecimal digits. The same library key and address give the same
// result on every device, which lets rows for one episode meet without the address being visible
// in the key.
std::string listenKey(std::string_view libraryKey, std::string_view episodeURL) {
  const std::string mac = hmacSHA256(libraryKey, std::string("kelvane-progress-id-v1:").append(episodeURL));
  return hexLower(std::span(reinterpret_cast<const unsigned char*>(mac.data()), mac.size()));
}

// Dropping the long texts helps the event stay within `kMaxEventBytes`, which `recordLocked`
// enforces. `apply` makes up for part of the loss by taking the podcast from the subscription when
// there is one.
ListenEvent trimmedListen(const Entry& entry, bool reset) {
  ListenEvent event;
  event.podcast = entry.podcast;
  event.podcast.artwork.clear();
  event.podcast.author.clear();
  event.episode = entry.episode;
  event.episode.link.clear();
  event.episode.description.clear();
  event.position = entry.position;
  event.duration = entry.duration;
  event.completed = entry.completed;
  event.dismissed = entry.dismissed;
  event.reset = reset;
  return event;
}

bool validListen(const ListenEvent& event) {
  return validateEntry(event.podcast, event.episode).has_value() && withinTime(event.position) &&
         withinTime(event.duration);
}

// The tests run from strongest to weakest: a dismissal beats anything else, then a completion,
// then the position further on. Whenever the two are level the answer is false, so the remote
// event is taken.
bool preferLocal(const ListenEvent& local, const ListenEvent& remote) {
  if (local.dismissed != remote.dismissed) return local.dismissed;
  if (local.completed != remote.completed) return local.completed;
  // Here both sides agree on completion. Two completed events have no position worth comparing,
  // and a local reset does not win by its position.
  if (local.completed || local.reset) return false;
  // The local side must be ahead by more than half a second: with the remote at 100, a local 100.5
  // loses and 100.6 wins.
  return local.position > remote.position + kSamePosition;
}

// The default call keeps a reference to `pair`, which must therefore outlive this object, and asks
// it for the backend options at each call instead of fixing them at construction.
ProgressManager::ProgressManager(Store& store, PairManager& pair, BackendCall rpc, FileWriter writer)
    : store_(store),
      pair_(pair),
      rpc_(rpc ? std::move(rpc)
               : BackendCall([&pair](const Context& ctx, std::string_view path, std::string_view token,
                                     const nlohmann::json& body) {
                   return pairRPC(ctx, path, token, body, pair.backendOptions());
                 })),
      writer_(writer ? std::move(writer)
                     : FileWriter([](const std::filesystem::path& target, std::string_view data,
                                     std::string_view stem) { return platform::writeFileAtomic(target, data, stem); })) {}

std::optional<ProgressManager::Account> ProgressManager::credentials() const {
  Account account{.creds = pair_.credentials(), .libraryKey = {}};
  auto key = libraryKeyBytes(account.creds);
  if (!account.creds.paired() || account.creds.identity <= 0 || !key) return std::nullopt;
  account.libraryKey = std::move(*key);
  return account;
}

// The fields are reset before the file is read, so a missing or unreadable journal leaves an empty
// one for this identity and nothing of the previous account's. `written_` stays empty in that
// case, and the next `persist` writes the file even if the journal has not changed.
void ProgressManager::activate(std::int64_t identity) {
  if (loaded_ && identity_ == identity) return;
  identity_ = identity;
  loaded_ = true;
  journal_ = ListenJournal{};
  written_.reset();
  if (auto text = platform::readFile(path())) {
    if (auto journal = decodeJournal(*text)) {
      journal_ = std::move(*journal);
      written_ = journal_;
    }
  }
}

std::filesystem::path ProgressManager::path() const {
  return store_.dir() / ("listening-" + std::to_string(identity_) + ".json");
}

// `written_` moves just after a successful write, so after a failure the journal still differs
// from it and the next call tries again.
Status ProgressManager::persist() {
  if (written_ == journal_) return {};
  if (auto saved = writer_(path(), encodeJournal(journal_), "listening"); !saved) return saved;
  written_ = journal_;
  return {};
}

// An unpaired state, an unknown entry and an invalid event all return success, because there is
// nothing to send. An event that is too large is an error, returned before the journal is touched.
Status ProgressManager::recordLocked(std::string_view entryKey, bool reset) {
  const auto account = credentials();
  if (!account) return {};
  activate(account->creds.identity);
  const auto entry = store_.entry(entryKey);
  if (!entry) return {};
  ListenEvent event = trimmedListen(*entry, reset);
  if (!validListen(event)) return {};
  if (encodeListenEvent(event).size() > kMaxEventBytes) return invalid(kEventTooLarge);
  const std::string k = listenKey(account->libraryKey, event.episode.url);
  const auto seen = journal_.seen.find(k);
  std::int64_t base = seen == journal_.seen.end() ? 0 : seen->second;
  if (const auto it = journal_.pending.find(k); it != journal_.pending.end()) {
    const ListenEvent& was = it->second.event;
    // Compared with the change already waiting, a step under half a second adds nothing: with
    // 120.0 pending, 120.3 is skipped and 120.5 replaces it. A reset is recorded even when nothing
    // else differs.
    if (was.dismissed == event.dismissed && was.completed == event.completed &&
        std::abs(was.position - event.position) < kSamePosition && !reset) {
      return {};
    }
    // The replacement still rests on the revision the first unsent change was made on, and it
    // keeps an earlier reset that has not gone out yet.
    base = it->second.base;
    event.reset = reset || was.reset;
  }
  // The new nonce is what tells `exchange` that a change was replaced while its older form was on
  // the way to the backend.
  journal_.sequence++;
  journal_.pending[k] = OutboxEvent{.event = std::move(event), .base = base, .nonce = journal_.sequence};
  return persist();
}

Result<bool> ProgressManager::apply(std::string_view activeKey, std::span<const ListenEvent> events) {
  // A dismissed entry takes nothing but a dismissal or a reset: such events need no change.
  std::vector<const ListenEvent*> useful;
  for (const ListenEvent& event : events) {
    const auto known = store_.entry(key(event.episode.url));
    if (!(known && known->dismissed && !event.dismissed && !event.reset)) useful.push_back(&event);
  }
  if (useful.empty()) return false;
  const std::int64_t now = store_.clock().nowMillis();
  std::vector<const ListenEvent*> stored;
  const Status result = store_.mutate([&](State& state) -> Status {
    // Cleared at the start, so the list describes one run of this function even if it is run
    // again.
    stored.clear();
    for (const ListenEvent* event : useful) {
      const std::string k = key(event->episode.url);
      const bool isActive = k == activeKey;
      Entry entry;
      if (const auto it = std::as_const(state.entries).find(k); it != state.entries.end()) {
        entry = it->second;
      } else {
        const auto sub = state.subscriptions.find(event->podcast.feed);
        // The subscription's copy is preferred because `trimmedListen` takes artwork and author
        // out of the event.
        entry.podcast = sub != state.subscriptions.end() ? sub->second : event->podcast;
        entry.episode = event->episode;
        entry.updated = now;
      }
      if (event->dismissed) {
        entry.dismissed = true;
        entry.downloadDismissed = true;
        entry.position = 0;
        if (state.last == k) state.last.clear();
      } else {
        // Tested again although such events were filtered above: an earlier event of this batch,
        // or a change made since then, may have dismissed the entry.
        if (entry.dismissed && !event->reset) continue;
        if (event->reset) entry.dismissed = false;
        // The episode playing here keeps its own position, since a remote one would make it jump.
        // A completion applies to it all the same and puts the position at 0.
        if (!isActive || event->completed) entry.position = event->completed ? 0 : event->position;
        if (event->duration > 0) entry.duration = event->duration;
        // Completion holds until a reset. For a completed entry, an event at 300 that is neither
        // completed nor a reset leaves `completed` true, and the next line puts the position back
        // to 0.
        if (event->completed || event->reset || !entry.completed) entry.completed = event->completed;
        if (entry.completed) entry.position = 0;
        if (entry.completed && state.last == k && !isActive) state.last.clear();
      }
      state.entries[k] = std::move(entry);
      stored.push_back(event);
    }
    return {};
  });
  if (!result) return std::unexpected(result.error());
  // Downloads are dealt with after the store change has succeeded, so a failed change leaves them
  // alone. The active episode is spared the clean-up of completed ones, but not a dismissal.
  for (const ListenEvent* event : stored) {
    const std::string k = key(event->episode.url);
    if (event->dismissed) {
      (void)store_.removeDownload(k);
    } else if (k != activeKey) {
      store_.cleanupCompleted(k);
    }
  }
  return !stored.empty();
}

void ProgressManager::resetCursor() {
  std::lock_guard lock(mu);
  const auto account = credentials();
  if (!account) return;
  activate(account->creds.identity);
  // A cycle whose call is under way holds the old epoch and will drop its reply, which would
  // otherwise move the cleared cursor forward again.
  epoch_++;
  journal_.cursor = 0;
  journal_.seen.clear();
  journal_.downloadCursor = 0;
  std::vector<ListenEvent> events;
  // Pending events go in by key order, not by age. That is enough because the map holds one event
  // per episode.
  for (const auto& [k, out] : journal_.pending) events.push_back(out.event);
  (void)apply(active, events);
  (void)persist();
}

void ProgressManager::takeListenRowLocked(const Account& account, const ProgressRow& row,
                                          std::vector<Received>& received, std::optional<Error>& refused) {
  const auto seen = journal_.seen.find(row.key);
  // The row may come back as a conflict, as a normal row or after a cursor reset; a revision
  // already dealt with is passed over.
  if (seen != journal_.seen.end() && seen->second >= row.revision) return;
  // A row that cannot be used changes nothing and, once reported, counts as seen: one bad
  // row must not stop every later cycle from getting past it.
  // A local change of that episode goes on top of it, as it would over a row it won against.
  const auto refuse = [&](Error error) {
    if (validKey(row.key) && row.revision > 0) {
      journal_.seen[row.key] = row.revision;
      if (const auto local = journal_.pending.find(row.key); local != journal_.pending.end()) {
        // Raising the base lets the local change be sent as made on top of the unusable row. `max`
        // keeps a base that is already newer.
        local->second.base = std::max(local->second.base, row.revision);
      }
    }
    if (!refused) refused = std::move(error);
  };
  if (!validKey(row.key) || row.revision <= 0) return refuse(Error{ErrorKind::invalid, kRemoteInvalid, {}});
  auto plain = unseal(account.libraryKey, row.ciphertext, progressLabel(account.creds.identity, row.key));
  if (!plain) return refuse(plain.error());
  auto remote = decodeListenEvent(*plain);
  // The key is computed again from the opened address, so an event filed under another episode's
  // key is refused.
  if (!remote || !validListen(*remote) || listenKey(account.libraryKey, remote->episode.url) != row.key) {
    return refuse(Error{ErrorKind::invalid, kRemoteInvalid, {}});
  }
  if (const auto local = journal_.pending.find(row.key); local != journal_.pending.end()) {
    // The local change was already made on this revision or a later one, so the row brings nothing
    // new and the change stays pending.
    if (local->second.base >= row.revision) {
      journal_.seen[row.key] = row.revision;
      return;
    }
    if (preferLocal(local->second.event, *remote)) {
      // The local change won. With its base moved to this revision, the next cycle offers it as a
      // successor of the row it beat.
      local->second.base = row.revision;
      journal_.seen[row.key] = row.revision;
      return;
    }
    journal_.pending.erase(local);
  }
  received.push_back(Received{.key = row.key, .revision = row.revision, .event = std::move(*remote)});
}

Result<nlohmann::ordered_json> ProgressManager::exchange(const Context& ctx, const std::string& activeKey) {
  std::unique_lock lock(mu);
  const auto account = credentials();
  if (!account) return ojson{{"status", "unpaired"}};
  activate(account->creds.identity);
  // Set before the busy test, so a cycle already waiting for its reply learns which episode is
  // playing now and reads it into `activeNow`.
  active = activeKey;
  if (busy_) return ojson{{"status", "busy"}};
  busy_ = true;
  const std::int64_t epoch = epoch_;
  const std::int64_t after = journal_.cursor;
  const std::int64_t identity = account->creds.identity;

  // Listening: the oldest pending changes first.
  std::vector<std::pair<std::int64_t, std::string>> order;
  // Nonces grow with each recorded change, so sorting by them gives the order of recording. With
  // ten pending, the first eight go out now and the other two wait for a later cycle.
  for (const auto& [k, out] : journal_.pending) order.emplace_back(out.nonce, k);
  std::ranges::sort(order);
  std::vector<Sent> sent;
  nlohmann::json changes = nlohmann::json::array();
  for (const auto& [nonce, k] : order) {
    if (sent.size() == kListenBatch) break;
    auto sealed = seal(account->libraryKey, encodeListenEvent(journal_.pending[k].event),
                       progressLabel(identity, k));
    // A change that cannot be sealed stays pending and takes no place in the batch, so it does not
    // hold up the ones after it.
    if (!sealed) continue;
    changes.push_back({{"key", k}, {"base", journal_.pending[k].base}, {"ciphertext", *sealed}});
    sent.push_back(Sent{.key = k, .nonce = nonce});
  }
  // The other channels prepare from one view of the library; a step that changes the library
  // takes it again. `snapshot` stays the reference for items changed during the call.
  std::shared_ptr<const State> snapshot = store_.view();
  auto prefsOut = preparePreferences(store_, snapshot, identity, account->libraryKey);
  DownloadJournal downloadJournal{.cursor = journal_.downloadCursor, .known = journal_.downloadKnown};
  auto downloadsOut = prepareDownloads(store_, snapshot, downloadJournal, identity, account->libraryKey);
  snapshot = store_.view();  // the same one, unless a journal was bound or a request changed it
  const CatalogOut catalogOut = prepareCatalog(journal_.catalogKnown, identity, account->libraryKey, *snapshot);
  nlohmann::json downloads = nullptr;
  if (downloadsOut) downloads = {{"after", journal_.downloadCursor}, {"changes", *downloadsOut}};
  const nlohmann::json body = {
      {"action", "progress_exchange"},
      {"data",
       {{"after", after},
        {"changes", changes},
        {"preferences", prefsOut ? nlohmann::json(prefsOut->changes) : nlohmann::json::array()},
        {"preferences_version", 2},
        {"downloads", downloads},
        {"catalog", {{"after", journal_.catalogCursor}, {"changes", catalogOut.changes}}}}}};

  // The call may take long, and routes need `mu` meanwhile. Anything in the journal may change
  // until the lock is taken again, hence the saved identity, epoch and nonces.
  lock.unlock();
  auto reply = rpc_(ctx, "desktop", account->creds.token, body);
  lock.lock();
  // Cleared before the checks below, so that each early return leaves the manager ready for
  // another cycle.
  busy_ = false;

  const auto now = credentials();
  // The desktop may have been unpaired, or paired again, during the call. The reply then belongs
  // to the old pairing and is dropped, and this is reported ahead of an error of the call.
  if (!now || now->creds.token != account->creds.token || now->creds.identity != identity) {
    return ojson{{"status", "unpaired"}};
  }
  if (!reply) return std::unexpected(reply.error());
  if (identity_ != identity) return ojson{{"status", "unpaired"}};
  if (epoch_ != epoch) return ojson{{"status", "busy"}};
  const std::string activeNow = active;

  // Catalogue: a part that cannot be used is as if the reply had none.
  auto catalogIn = receiveCatalog(store_, journal_.catalogKnown, journal_.catalogCursor, identity,
                                  account->libraryKey, catalogOut.sent, reply->catalog, *snapshot);
  const bool catalogOK = reply->catalog && reply->catalog->error.empty() && catalogIn;
  if (!catalogIn) catalogIn = CatalogIn{};
  snapshot.reset();  // no longer needed: held, it would keep the store's view from following changes

  // Listening: what the backend took, then what it holds that is newer.
  for (const ProgressRow& row : reply->accepted) {
    const auto it = std::ranges::find(sent, row.key, &Sent::key);
    // An acceptance counts just for a key sent in this cycle and with a usable revision.
    if (it == sent.end() || row.revision <= 0) continue;
    journal_.seen[row.key] = row.revision;
    if (const auto local = journal_.pending.find(row.key); local != journal_.pending.end()) {
      // An equal nonce means the accepted change is still the latest, so it is done. If nonce 7
      // was sent and 8 is pending now, 8 stays and takes the accepted revision as its base.
      if (local->second.nonce == it->nonce) {
        journal_.pending.erase(local);
      } else {
        local->second.base = row.revision;
      }
    }
  }
  bool changed = false;
  std::optional<Error> refused;  // the first row that could not be used
  // The rows that win are applied together, in one store change; the cursor and `seen`
  // move past them only once that change is made.
  std::vector<Received> received;
  for (const ProgressRow& row : reply->conflicts) takeListenRowLocked(*account, row, received, refused);
  // The cursor follows `rows` alone. A conflict may carry a revision beyond rows not received yet,
  // and moving up to it would skip them.
  std::int64_t cursor = journal_.cursor;
  for (const ProgressRow& row : reply->rows) {
    takeListenRowLocked(*account, row, received, refused);
    cursor = std::max(cursor, row.revision);
  }
  std::vector<ListenEvent> events;
  for (const Received& r : received) events.push_back(r.event);
  auto applied = apply(activeNow, events);
  if (!applied) return std::unexpected(applied.error());
  changed = *applied;
  for (const Received& r : received) journal_.seen[r.key] = std::max(journal_.seen[r.key], r.revision);
  journal_.cursor = cursor;

  // Shared downloads, unless a listening row ended the cycle.
  Result<bool> downloadsIn = false;
  // A refused listening row makes the cycle end in an error, so downloads and preferences wait for
  // the next one. The catalogue part has already been taken in.
  if (!refused) {
    downloadsIn = receiveDownloads(store_, downloadJournal, identity, account->libraryKey, reply->downloads);
    changed = changed || downloadsIn.value_or(false);
  }
  const bool downloadsOK = !refused && reply->downloads && reply->downloads->error.empty() && downloadsIn;
  if (auto saved = persist(); !saved) return std::unexpected(saved.error());
  // Reported once, after what could be used was kept and the cursor moved past it.
  if (refused) return std::unexpected(*refused);

  // Finished episodes are cleaned up just while nothing is playing here.
  if (activeNow.empty()) store_.cleanupFinished();
  // If preparing the preferences failed, none were sent, and the empty map keeps an accepted row
  // from clearing a pending change.
  const auto prefsIn = receivePreferences(store_, identity, account->libraryKey,
                                          prefsOut ? prefsOut->sent : std::map<std::string, std::int64_t>{},
                                          reply->preferences);
  const bool preferencesOK = prefsOut && reply->preferences && reply->preferences->error.empty() && prefsIn;
  const bool progressMore = reply->more;
  ojson status;
  status["status"] = "paired";
  status["username"] = account->creds.username;
  status["changed"] = changed;
  status["catalogChanged"] = catalogIn->changed;
  status["catalogOK"] = catalogOK;
  status["pending"] = journal_.pending.size();
  // True when any channel has further rows to fetch. `downloadsOK` comes first because it implies
  // that the downloads part is present.
  status["more"] = catalogIn->more || progressMore || (downloadsOK && reply->downloads->more);
  status["downloadsOK"] = downloadsOK;
  status["progressMore"] = progressMore;
  status["preferencesChanged"] = prefsIn && prefsIn->changed;
  status["preferencesPending"] = prefsIn && prefsIn->pending;
  status["preferencesOK"] = preferencesOK;
  return status;
}

}  // namespace kelvane
