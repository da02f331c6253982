/*
 * Turns the library into sealed change rows for the account's backend and turns the backend's rows
 * back into library changes. prepareCatalog walks the snapshot with forEachLocal, drops what the
 * known map already settles and seals the rest. After the call, receiveCatalog takes the same
 * snapshot and the `sent` map of that batch, opens the returned rows with decodeRow and applies
 * them with applyRemote in one store change. The known map ties the two halves together: its
 * revisions become the base of later changes, and its values decide what still has to be sent.
 */
#include "app/sync/catalog_sync.h"

#include <algorithm>
#include <set>

#include "app/account/sealed_record.h"
#include "app/base/json_text.h"
#include "app/base/url.h"

namespace kelvane {
namespace {

bool onOff(const std::string& value) { return value == "1" || value == "0"; }

std::string encodeEvent(const CatalogEvent& event) {
  nlohmann::ordered_json j = event;
  return encodeJSON(j);
}

// A podcast for an order whose podcast is not subscribed: the order still travels.
Podcast orderPodcast(const State& state, const std::string& feed) {
  if (const auto it = state.subscriptions.find(feed); it != state.subscriptions.end()) return it->second;
  // The feed must be filled in, because validCatalog compares an order's id with the podcast's
  // feed and keepValid would otherwise drop the event.
  return Podcast{.title = "Podcast RSS", .feed = feed, .artwork = "", .author = ""};
}

// Skips rows not newer than the known revision; records the decoded event as known.
Status decodeRow(CatalogKnownMap& known, std::int64_t identity, std::string_view libraryKey,
                 const ProgressRow& row, std::vector<CatalogEvent>& out) {
  // With revision 7 known, a row at 7 or 5 ends here unopened and one at 8 goes on. This also
  // absorbs a row that appears in both the conflicts and the newer rows.
  if (const auto it = known.find(row.key); it != known.end() && it->second.revision >= row.revision) return {};
  if (!validKey(row.key) || row.revision <= 0) return invalid(kCatalogRemoteInvalid);
  // The label has to be built from the same identity and row key as in prepareCatalog, so the two
  // calls must change together.
  auto plain = unseal(libraryKey, row.ciphertext, catalogLabel(identity, row.key));
  if (!plain) return std::unexpected(plain.error());
  CatalogEvent event;
  try {
    const auto j = nlohmann::json::parse(*plain);
    if (jsonNestingDepth(*plain) > kMaxJSONDepth || !j.is_object()) return invalid(kCatalogRemoteInvalid);
    from_json(j, event);
  } catch (const std::exception&) {
    // Text that does not parse and fields that from_json rejects both arrive as exceptions and
    // give the same error as an invalid event.
    return invalid(kCatalogRemoteInvalid);
  }
  // The key is computed again from the decoded kind and id, so a row cannot change an item other
  // than the one its key names.
  if (!validCatalog(event) || catalogKey(libraryKey, event) != row.key) return invalid(kCatalogRemoteInvalid);
  // The event is copied into the known map before it is moved into `out`; the other order would
  // record an emptied event.
  known[row.key] = CatalogKnown{.revision = row.revision, .event = event};
  out.push_back(std::move(event));
  return {};
}

// Applies one received event to the library; true when it changed an item.
bool applyRemote(State& state, const State& before, const CatalogEvent& event, std::int64_t now) {
  const std::string current = catalogValue(state, event);
  // Changed by the user while the call was out: the next exchange sends the local value.
  if (current != catalogValue(before, event)) return false;
  // An equal value still counts as received, since decodeRow has recorded the revision, but it is
  // not reported as a library change.
  if (current == event.value) return false;
  if (event.kind == "order") {
    // The default order is stored as no entry at all, which catalogValue reads back as "default".
    if (event.value == "default") {
      state.orders.erase(event.id);
    } else {
      state.orders[event.id] = event.value;
    }
  } else if (event.kind == "favorite") {
    const std::string k = key(event.id);
    auto it = state.entries.find(k);
    // A missing entry reads as "0", so an event that gets this far without one can only be setting
    // the favourite. The episode is present because validCatalog requires it for this kind.
    if (it == state.entries.end()) it = state.entries.emplace(k, receivedEntry(event.podcast, *event.episode, now)).first;
    it->second.favorite = event.value == "1";
  } else if (event.kind == "subscription") {
    if (event.value == "1") {
      state.subscriptions[event.id] = event.podcast;
    } else {
      state.subscriptions.erase(event.id);
      // The feed's `seen` record goes together with the subscription, so none is left for a feed
      // that is no longer followed.
      state.seen.erase(event.id);
    }
  } else {
    applyExclusion(state, event);
  }
  return true;
}

}  // namespace

// Applied in both directions: keepValid silently leaves out a local item that fails, while
// decodeRow fails the whole reply. Tightening a rule here therefore also affects rows the backend
// already holds.
bool validCatalog(const CatalogEvent& event) {
  if (!isHTTPS(event.id) || event.id.size() > 4096) return false;
  if (!validatePodcast(event.podcast)) return false;
  const std::string& kind = event.kind;
  if (kind == "order") {
    return event.id == event.podcast.feed &&
           (event.value == "oldest" || event.value == "newest" || event.value == "default");
  }
  if (kind == "favorite" || kind == "excludeEpisode") {
    return event.episode && event.episode->url == event.id &&
           validateEntry(event.podcast, *event.episode) && onOff(event.value);
  }
  if (kind == "subscription" || kind == "excludePodcast") {
    return event.id == event.podcast.feed && onOff(event.value);
  }
  return false;
}

// These words must match the values forEachLocal reports, since both are compared with the value
// of the known event.
std::string catalogValue(const State& state, const CatalogEvent& event) {
  const std::string& kind = event.kind;
  auto present = [&](const auto& map) { return map.contains(event.id) ? "1" : "0"; };
  if (kind == "excludePodcast") return present(state.excludedPodcasts);
  if (kind == "excludeEpisode") return present(state.excludedEpisodes);
  if (kind == "subscription") return present(state.subscriptions);
  if (kind == "favorite") {
    // Entries are filed under key(url), not under the address itself, unlike the other maps read
    // here.
    const auto it = state.entries.find(key(event.id));
    return it != state.entries.end() && it->second.favorite ? "1" : "0";
  }
  if (kind == "order") {
    const auto it = state.orders.find(event.id);
    // A stored order other than these two counts as "default", so the result is a value
    // validCatalog accepts.
    if (it != state.orders.end() && (it->second == "oldest" || it->second == "newest")) {
      return it->second;
    }
    return "default";
  }
  return "0";
}

void applyExclusion(State& state, const CatalogEvent& event) {
  if (event.kind == "excludePodcast") {
    if (event.value == "1") {
      state.excludedPodcasts[event.id] = event.podcast;
    } else {
      state.excludedPodcasts.erase(event.id);
    }
  } else if (event.kind == "excludeEpisode") {
    if (event.value == "1") {
      // The whole event is kept because forEachLocal later reads its kind, id and value back from
      // here.
      state.excludedEpisodes[event.id] = event;
    } else {
      state.excludedEpisodes.erase(event.id);
    }
  }
}

void to_json(nlohmann::ordered_json& j, const CatalogKnown& v) {
  j = nlohmann::ordered_json::object();
  j["revision"] = v.revision;
  j["event"] = v.event;
}

void from_json(const nlohmann::json& j, CatalogKnown& v) {
  if (!j.is_object()) throw std::invalid_argument("catalogKnown");
  // A missing field throws as well, through `at`.
  v.revision = j.at("revision").get<std::int64_t>();
  from_json(j.at("event"), v.event);
}

std::string catalogKey(std::string_view libraryKey, const CatalogEvent& event) {
  // The kind is part of the key, so one feed can have separate rows for its subscription, its
  // order and its exclusion.
  return rowKey(libraryKey, "kelvane-catalog-id-v1:", event.kind + ":" + event.id);
}

namespace {

// Every item the library holds for the account, as its kind, id and value; `make` builds its
// event (trimmed as it travels) only for the callers that need more than the value.
template <class Visit>
void forEachLocal(const State& state, Visit&& visit) {
  for (const auto& [feed, podcast] : state.excludedPodcasts) {
    visit("excludePodcast", feed, "1", [&] {
      return CatalogEvent{.kind = "excludePodcast", .id = feed, .value = "1", .podcast = podcast, .episode = {}};
    });
  }
  for (const auto& [url, stored] : state.excludedEpisodes) {
    visit(stored.kind, stored.id, stored.value, [&] {
      // Trimming works on a copy; the event stored in the library keeps its description and
      // chapters.
      CatalogEvent event = stored;
      if (event.episode) {
        event.episode->description.clear();
        event.episode->chapters.clear();
        event.episode->chaptersUrl.clear();
      }
      return event;
    });
  }
  for (const auto& [feed, podcast] : state.subscriptions) {
    visit("subscription", feed, "1", [&] {
      return CatalogEvent{.kind = "subscription", .id = feed, .value = "1", .podcast = podcast, .episode = {}};
    });
  }
  for (const auto& [k, entry] : state.entries) {
    if (!entry.favorite) continue;
    visit("favorite", entry.episode.url, "1", [&] {
      Episode episode = entry.episode;
      episode.description.clear();
      return CatalogEvent{.kind = "favorite", .id = episode.url, .value = "1", .podcast = entry.podcast,
                          .episode = std::move(episode)};
    });
  }
  for (const auto& [feed, order] : state.orders) {
    visit("order", feed, order, [&] {
      return CatalogEvent{.kind = "order", .id = feed, .value = order, .podcast = orderPodcast(state, feed),
                          .episode = {}};
    });
  }
}

// Adds a valid event under its key; an invalid one is not the account's to hold.
void keepValid(std::map<std::string, CatalogEvent>& local, std::string_view libraryKey, CatalogEvent event) {
  if (!validCatalog(event)) return;
  std::string k = catalogKey(libraryKey, event);
  local.insert_or_assign(std::move(k), std::move(event));
}

}  // namespace

std::map<std::string, CatalogEvent> catalogLocal(std::string_view libraryKey, const State& state) {
  std::map<std::string, CatalogEvent> local;
  forEachLocal(state, [&](std::string_view, std::string_view, std::string_view, const auto& make) {
    keepValid(local, libraryKey, make());
  });
  return local;
}

// Works in three steps: set aside the items whose value is already known, add the known items that
// the first step did not meet, then seal what differs. The first step compares plain kinds and ids
// through `byName`, which saves computing a key for each unchanged item.
CatalogOut prepareCatalog(const CatalogKnownMap& known, std::int64_t identity, std::string_view libraryKey,
                          const State& snapshot) {
  // The known items by kind and id. An item whose value the backend already holds is settled
  // without building, checking or keying its event: in the steady state that is every item.
  std::map<std::pair<std::string_view, std::string_view>, const CatalogKnownMap::value_type*> byName;
  // The views and pointers refer into `known`, which must stay unchanged while `byName` and
  // `settled` are in use.
  for (const auto& held : known) byName.emplace(std::pair{std::string_view(held.second.event.kind),
                                                          std::string_view(held.second.event.id)}, &held);
  std::set<std::string_view> settled;  // keys of known items whose value is the local one
  std::map<std::string, CatalogEvent> local;  // the items to compare by key
  forEachLocal(snapshot, [&](std::string_view kind, std::string_view id, std::string_view value, const auto& make) {
    // A feed subscribed here and known as "1" is settled. If it is known as "0", its event is
    // built and goes on to the comparison by key.
    if (const auto it = byName.find({kind, id}); it != byName.end() && it->second->second.event.value == value) {
      settled.insert(it->second->first);
      return;
    }
    keepValid(local, libraryKey, make());
  });
  // Items the backend holds that are gone here: their removal is sent.
  for (const auto& [k, held] : known) {
    if (settled.contains(k) || local.contains(k)) continue;
    CatalogEvent removal = held.event;
    // The value is read from the snapshot because "gone" is "default" for an order and "0" for the
    // other kinds. An item already known as removed gets its known value back and is dropped by
    // the comparison below.
    removal.value = catalogValue(snapshot, removal);
    local.emplace(k, std::move(removal));
  }
  CatalogOut out;
  for (auto& [k, event] : local) {  // std::map: ascending keys
    const auto held = known.find(k);
    if (held != known.end() && held->second.event.value == event.value) continue;
    std::string text = encodeEvent(event);
    if (text.size() > kMaxCatalogEventBytes) {
      // Artwork and link are given up first to get under the limit. The shortened event is also
      // what `sent` keeps, which causes no resend because later comparisons look at the value
      // alone.
      event.podcast.artwork.clear();
      if (event.episode) event.episode->link.clear();
      text = encodeEvent(event);
      // An event that is still too long takes no place in the batch, so it does not hold back the
      // items after it.
      if (text.size() > kMaxCatalogEventBytes) continue;
    }
    auto sealed = seal(libraryKey, text, catalogLabel(identity, k));
    if (!sealed) continue;
    // Base 0 stands for an item with no known row; otherwise the base is the revision this change
    // builds on.
    out.changes.push_back(ProgressChange{
        .key = k, .base = held == known.end() ? 0 : held->second.revision, .ciphertext = std::move(*sealed)});
    out.sent.emplace(k, std::move(event));
    // With 20 differing items and each batch accepted, three exchanges carry 8, 8 and 4.
    if (out.changes.size() == kCatalogBatch) break;
  }
  return out;
}

Result<CatalogIn> receiveCatalog(Store& store, CatalogKnownMap& known, std::int64_t& cursor, std::int64_t identity,
                                 std::string_view libraryKey, const std::map<std::string, CatalogEvent>& sent,
                                 const std::optional<CatalogResponse>& part, const State& snapshot) {
  if (!part || !part->error.empty()) return CatalogIn{};
  // All recording goes to a copy, so any early return below leaves the caller's map as it was.
  CatalogKnownMap copy = known;
  for (const ProgressRow& row : part->accepted) {
    const auto it = sent.find(row.key);
    // Without the event that was sent there is nothing to record for this key, so the row is
    // passed over.
    if (it == sent.end()) continue;
    const auto held = copy.find(row.key);
    if (held == copy.end() || held->second.revision < row.revision) {
      copy[row.key] = CatalogKnown{.revision = row.revision, .event = it->second};
    }
  }
  std::vector<CatalogEvent> decoded;
  for (const ProgressRow& row : part->conflicts) {
    if (auto st = decodeRow(copy, identity, libraryKey, row, decoded); !st) return std::unexpected(st.error());
  }
  std::int64_t next = cursor;
  for (const ProgressRow& row : part->rows) {
    if (auto st = decodeRow(copy, identity, libraryKey, row, decoded); !st) return std::unexpected(st.error());
    // Only these rows move the cursor, not accepted rows or conflicts. From cursor 40, rows 43 and
    // 41 give 43, and a row that decodeRow skipped counts too.
    next = std::max(next, row.revision);
  }
  CatalogIn in;
  if (!decoded.empty()) {
    const std::int64_t now = store.clock().nowMillis();
    bool changed = false;
    const Status applied = store.mutate([&](State& state) -> Status {
      changed = false;
      // applyRemote stands on the left of || so that it runs for each event; the other way round,
      // the first change would stop the rest from being applied.
      for (const CatalogEvent& event : decoded) changed = applyRemote(state, snapshot, event, now) || changed;
      return {};
    });
    if (!applied) return std::unexpected(applied.error());
    in.changed = changed;
  }
  // Taken over only after the store change succeeded. Otherwise a failed change would leave
  // revisions marked as known and their rows would be skipped next time.
  known = std::move(copy);
  cursor = next;
  // A full batch may have left items behind, so exactly 8 changes ask for another exchange even if
  // that one finds nothing to send.
  in.more = part->more || sent.size() == kCatalogBatch;
  return in;
}

}  // namespace kelvane
