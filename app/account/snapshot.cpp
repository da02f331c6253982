/*
 * Turns the library into a JSON copy, seals it for the account, and brings such a copy back.
 * Sending runs makeSnapshot, to_json, encodeJSON and seal before the "put"; receiving runs unseal,
 * parse, from_json, validate and mergeSnapshot inside one store mutation. That order matters:
 * decoding fills a scratch value and validation finishes before the store is touched, so a refused
 * copy leaves the library as it was. Both directions compare the caller's revision with the stored
 * one first.
 */
#include "app/account/snapshot.h"

#include <cmath>
#include <stdexcept>

#include "app/account/pair.h"
#include "app/account/sealed_record.h"
#include "app/base/json_text.h"
#include "app/base/url.h"

namespace kelvane {
namespace {

using J = nlohmann::json;
using OJ = nlohmann::ordered_json;

// Whole numbers without a fraction ("1", not "1.0"), as the library file writes them.
OJ number(double value) {
  // Below 1e15 a whole double converts to int64 exactly, and testing for finite first keeps NaN
  // and infinity away from the cast. 2.0 becomes 2; 1.5 stays a double.
  if (std::isfinite(value) && std::trunc(value) == value && std::fabs(value) < 1e15) {
    return OJ(static_cast<std::int64_t>(value));
  }
  return OJ(value);
}

// The text reads like "speed: type must be number, but is string"; list() puts its own path in
// front as the exception passes through.
[[noreturn]] void wrong(const std::string& name, const char* want, const J& got) {
  throw std::invalid_argument(name + ": type must be " + want + ", but is " + got.type_name());
}

// A missing member or null keeps the zero value, as in the library's own records.
const J* member(const J& j, const char* name) {
  const auto it = j.find(name);
  return it == j.end() || it->is_null() ? nullptr : &*it;
}

template <class T>
void list(const J& j, const char* name, std::vector<T>& out) {
  const J* v = member(j, name);
  if (v == nullptr) return;
  if (!v->is_array()) wrong(name, "array", *v);
  // Sized up front so that each element is decoded in place. A failure halfway leaves `out` partly
  // filled, so the target must be thrown away.
  out.resize(v->size());
  for (std::size_t i = 0; i < v->size(); ++i) {
    try {
      from_json((*v)[i], out[i]);
    } catch (const std::exception& e) {
      // Adds the zero-based position to the element's message: a fault in the third entry starts
      // with "entries.2.".
      throw std::invalid_argument(std::string(name) + "." + std::to_string(i) + "." + e.what());
    }
  }
}

void text(const J& j, const char* name, std::string& out) {
  const J* v = member(j, name);
  if (v == nullptr) return;
  if (!v->is_string()) wrong(name, "string", *v);
  out = v->get<std::string>();
}

bool validOrder(const std::string& order) { return order == "oldest" || order == "newest"; }

// NaN fails both comparisons, so it is refused along with negatives. The upper bound, 604800
// seconds, is seven days.
bool validSeconds(double value) { return value >= 0 && value <= 604800; }

}  // namespace

void to_json(OJ& j, const SyncSnapshot& v) {
  // Started as an explicit array so that an empty library is written as [] and not as null.
  OJ subscriptions = OJ::array();
  for (const Podcast& p : v.subscriptions) subscriptions.push_back(p);
  OJ entries = OJ::array();
  for (const Entry& e : v.entries) entries.push_back(e);
  OJ orders = OJ::object();
  for (const auto& [feed, order] : v.orders) orders[feed] = order;
  j = OJ::object();
  // ordered_json keeps insertion order, so the order of these assignments is the order of the keys
  // in the text.
  j["schema"] = v.schema;
  j["subscriptions"] = std::move(subscriptions);
  j["entries"] = std::move(entries);
  j["order"] = v.order;
  j["downloadOrder"] = v.downloadOrder;
  j["orders"] = std::move(orders);
  j["last"] = v.last;
  j["speed"] = number(v.speed);
}

// Members that are absent leave `v` untouched, so the caller must pass a freshly built value for
// validate to notice what is missing.
void from_json(const J& j, SyncSnapshot& v) {
  if (!j.is_object()) wrong("snapshot", "object", j);
  if (const J* s = member(j, "schema")) {
    if (!s->is_number_integer()) wrong("schema", "integer", *s);
    v.schema = s->get<std::int64_t>();
  }
  list(j, "subscriptions", v.subscriptions);
  list(j, "entries", v.entries);
  text(j, "order", v.order);
  text(j, "downloadOrder", v.downloadOrder);
  if (const J* o = member(j, "orders")) {
    if (!o->is_object()) wrong("orders", "object", *o);
    for (const auto& [feed, order] : o->items()) {
      if (!order.is_string()) wrong("orders." + feed, "string", order);
      v.orders[feed] = order.get<std::string>();
    }
  }
  text(j, "last", v.last);
  if (const J* s = member(j, "speed")) {
    if (!s->is_number()) wrong("speed", "number", *s);
    v.speed = s->get<double>();
  }
}

SyncSnapshot makeSnapshot(const State& state) {
  SyncSnapshot out{.schema = 1,
                   .order = state.settings.order,
                   .downloadOrder = state.settings.downloadOrder,
                   .orders = state.orders,
                   .last = state.last,
                   .speed = state.settings.speed};
  for (const auto& [feed, podcast] : state.subscriptions) out.subscriptions.push_back(podcast);
  for (const auto& [key, entry] : state.entries) {
    // The last played entry goes along even when it has no progress, because mergeSnapshot keeps
    // `last` only if its entry exists. Writing the test as !(position > 0) also leaves out a NaN
    // position.
    if (key != state.last && !entry.favorite && !entry.completed && !(entry.position > 0)) continue;
    Entry copy = entry;
    copy.downloaded = false;
    copy.sharedDownload = false;
    copy.downloadDismissed = false;
    copy.episode.description.clear();
    out.entries.push_back(std::move(copy));
  }
  return out;
}

Status validate(const SyncSnapshot& s) {
  // The range test on speed is negated as a whole so that NaN fails too. A schema left at 0 by a
  // missing member stops here.
  if (s.schema != 1 || s.subscriptions.size() > kSnapshotMaxItems ||
      s.entries.size() > kSnapshotMaxItems || s.orders.size() > kSnapshotMaxItems ||
      !validOrder(s.order) || !validOrder(s.downloadOrder) || !(s.speed >= 0.5 && s.speed <= 3.0)) {
    return invalid(kSnapshotInvalid);
  }
  for (const Podcast& p : s.subscriptions) {
    if (auto ok = validatePodcast(p); !ok) return ok;
  }
  for (const Entry& e : s.entries) {
    if (auto ok = validateEntry(e.podcast, e.episode); !ok) return ok;
    if (!validSeconds(e.position) || !validSeconds(e.duration)) return invalid("posição inválida");
  }
  for (const auto& [feed, order] : s.orders) {
    if (!isHTTPS(feed) || !validOrder(order)) return invalid("ordenação inválida");
  }
  if (!s.last.empty() && !validKey(s.last)) return invalid("último episódio inválido");
  return {};
}

void mergeSnapshot(State& state, const SyncSnapshot& s) {
  state.subscriptions.clear();
  for (const Podcast& p : s.subscriptions) state.subscriptions[p.feed] = p;
  // Entries absent from the copy stay in the library, so clearing every mark first is what removes
  // a favourite that was dropped elsewhere. Received entries then bring their own marks.
  for (auto& [k, entry] : state.entries) entry.favorite = false;
  for (const Entry& received : s.entries) {
    const std::string k = key(received.episode.url);
    Entry entry = received;
    const auto local = state.entries.find(k);
    // The three download flags come from the local entry, or are false for a new one, whatever the
    // copy says. If two received entries share a key, the later one wins and still finds the local
    // flags on the one stored before it.
    const bool known = local != state.entries.end();
    entry.downloaded = known && local->second.downloaded;
    entry.sharedDownload = known && local->second.sharedDownload;
    entry.downloadDismissed = known && local->second.downloadDismissed;
    state.entries[k] = std::move(entry);
  }
  state.orders = s.orders;
  // Checked after the merge, so an entry that exists only locally also counts; otherwise `last` is
  // emptied rather than left pointing at nothing.
  state.last = state.entries.contains(s.last) ? s.last : std::string();
}

Result<nlohmann::ordered_json> PairManager::sync(const Context& ctx, std::string_view direction,
                                                 std::int64_t revision) {
  // Held until return, backend calls included, so the credentials read below cannot be changed
  // meanwhile by other code that takes this mutex.
  std::lock_guard lock(mu);
  if (!creds_.paired()) return upstream(kNotPaired);
  const auto libraryKey = libraryKeyBytes(creds_);
  if (!libraryKey) return upstream(kLocalKeyInvalid);
  const std::string label = libraryLabel(creds_.identity);
  if (direction != "inspect" && direction != "send" && direction != "receive") {
    return invalid("ação inválida");
  }
  // Each direction starts from the stored record: "inspect" reports its revision, and the other
  // two compare against it.
  auto stored = desktop(ctx, "get", nlohmann::json::object());
  if (!stored) return std::unexpected(stored.error());

  if (direction == "inspect") {
    return OJ{{"revision", stored->revision}, {"updated_at", stored->updatedAt}};
  }
  if (direction == "send") {
    if (revision != stored->revision) return upstream(kSnapshotConflict);
    std::string text;
    try {
      text = encodeJSON(OJ(makeSnapshot(store_.snapshot())));
    } catch (const std::exception&) {
      return upstream(kSnapshotTooLarge);
    }
    // The limit applies to the plain JSON. Sealing adds 28 bytes and Base64 a third, so 510,000
    // bytes become 680,040 characters.
    if (text.size() > kSnapshotMaxBytes) return upstream(kSnapshotTooLarge);
    auto sealed = seal(*libraryKey, text, label);
    if (!sealed) return std::unexpected(sealed.error());
    auto put = desktop(ctx, "put", {{"revision", revision}, {"ciphertext", *sealed}});
    if (!put) return std::unexpected(put.error());
    return OJ{{"revision", put->revision}};
  }

  // Tested before the revision comparison, so a caller asking for revision 0 is told that nothing
  // is published instead of going on to unseal.
  if (stored->revision == 0) return upstream(kSnapshotNone);
  if (revision != stored->revision) return upstream(kSnapshotConflict);
  auto plain = unseal(*libraryKey, stored->ciphertext, label);
  if (!plain) return upstream(kSnapshotUnreadable);
  // Depth is measured on the raw text, so a document nested too deeply is refused before the
  // parser builds anything from it.
  if (jsonNestingDepth(*plain) > kMaxJSONDepth) return invalid(kSnapshotInvalid);
  const auto parsed = nlohmann::json::parse(*plain, nullptr, false);
  if (parsed.is_discarded()) return invalid(kSnapshotInvalid);
  SyncSnapshot copy;
  if (auto decoded = decodeJSON(parsed, copy); !decoded) return std::unexpected(decoded.error());
  if (auto ok = validate(copy); !ok) return std::unexpected(ok.error());
  const Status merged = store_.mutate([&](State& state) -> Status {
    mergeSnapshot(state, copy);
    return {};
  });
  if (!merged) return std::unexpected(merged.error());
  return OJ{{"revision", stored->revision},
            {"subscriptions", copy.subscriptions.size()},
            {"entries", copy.entries.size()}};
}

}  // namespace kelvane
