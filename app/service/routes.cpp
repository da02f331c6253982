#include "app/service/routes.h"

#include <cmath>
#include <cstdio>
#include <functional>
#include <stdexcept>
#include <string_view>
#include <vector>

#include "app/base/json_text.h"
#include "app/base/text.h"
#include "app/base/url.h"
#include "app/library/model.h"
#include "app/service/app.h"
#include "app/service/downloads.h"
#include "app/sync/download_sync.h"
#include "build_config.h"

namespace kelvane {
namespace {

using nlohmann::json;

// Reads `name` from a request body into `out`; absent or null keeps the zero value.
template <class T>
void field(const json& body, const char* name, T& out) {
  if (!body.is_object()) throw std::invalid_argument("body");
  const auto it = body.find(name);
  if (it == body.end() || it->is_null()) return;
  if constexpr (std::is_same_v<T, double>) {
    if (!it->is_number()) throw std::invalid_argument(name);
  }
  it->get_to(out);
}

struct EntryBody {
  Podcast podcast;
  Episode episode;
  std::string op;
  bool on = false;
};
void from_json(const json& j, EntryBody& b) {
  field(j, "podcast", b.podcast);
  field(j, "episode", b.episode);
  field(j, "op", b.op);
  field(j, "on", b.on);
}

struct ProgressBody {
  std::string key;
  double position = 0;
  double duration = 0;
  bool done = false;
  bool active = false;
};
void from_json(const json& j, ProgressBody& b) {
  field(j, "key", b.key);
  field(j, "position", b.position);
  field(j, "duration", b.duration);
  field(j, "done", b.done);
  field(j, "active", b.active);
}

struct KeyBody {
  std::string key;
};
void from_json(const json& j, KeyBody& b) { field(j, "key", b.key); }

struct SubscriptionBody {
  Podcast podcast;
  bool on = false;
};
void from_json(const json& j, SubscriptionBody& b) {
  field(j, "podcast", b.podcast);
  field(j, "on", b.on);
}

struct OrderBody {
  std::string feed;
  std::string order;
};
void from_json(const json& j, OrderBody& b) {
  field(j, "feed", b.feed);
  field(j, "order", b.order);
}

// True when an If-None-Match value names `tag` (or is "*"); weak tags compare equal too.
bool matchesTag(std::string_view header, std::string_view tag) {
  while (!header.empty()) {
    const std::size_t comma = header.find(',');
    std::string_view item = trimSpace(header.substr(0, comma));
    header = comma == std::string_view::npos ? std::string_view() : header.substr(comma + 1);
    if (item == "*") return true;
    if (item.starts_with("W/")) item.remove_prefix(2);
    if (item == tag) return true;
  }
  return false;
}

}  // namespace

Response routeAlive(App&, Request&) { return okResponse(); }

Response routeState(App& app, Request& req) {
  // The library's text is the store's own: the reply sends library.json as the store last
  // wrote it, straight from the system's file cache, when it can, else the store's pieces,
  // shared with it; neither copies anything here. The tag names the library's revision and
  // the jobs, so a poll of an unchanged library is answered 304 without a body.
  const std::shared_ptr<const LibraryText> library = app.store.text();
  nlohmann::ordered_json rest;
  rest["jobs"] = nlohmann::ordered_json::object();
  for (const auto& [k, job] : jobSnapshot(app)) rest["jobs"][k] = job;
  rest["version"] = build::kRelease;
  std::string tail = encodeJSON(rest);
  tail.front() = ',';  // "{...}" continues the object: ",...}"
  tail += '\n';
  char jobsHash[17];
  std::snprintf(jobsHash, sizeof jobsHash, "%016zx", std::hash<std::string>{}(tail));
  const std::string tag =
      "\"" + app.stateTag + "-" + std::to_string(library->revision) + "-" + jobsHash + "\"";
  Response res;
  res.set("ETag", tag);
  if (matchesTag(req.header("If-None-Match"), tag)) {
    res.status = 304;
    return res;
  }
  static constexpr std::string_view kHead = "{\"state\":";
  res.set("Content-Type", "application/json; charset=utf-8");
  res.streamLength = kHead.size() + library->size() + tail.size();
  res.stream = [library, tail = std::move(tail)](BodyWriter& out) -> Status {
    if (library->file) {
      if (auto st = out.write(kHead); !st) return st;
      if (auto st = out.writeFile(*library->file, 0, library->file->size()); !st) return st;
      return out.write(tail);
    }
    std::vector<std::string_view> pieces{kHead};
    library->appendPieces(pieces);
    pieces.push_back(tail);
    return out.writePieces(pieces);
  };
  return res;
}

Response routeEntry(App& app, Request& req) {
  EntryBody body;
  if (auto st = decode(req, body); !st) return fail(st.error());
  const std::string storeOp = body.op == "download" ? "prepare" : body.op;
  Result<std::string> entryKey;
  {
    ProgressManager& sync = app.progressSync;
    std::lock_guard lock(sync.mu);
    const auto earlier = app.store.entry(key(body.episode.url));
    entryKey = app.store.upsert(body.podcast, body.episode, storeOp, body.on);
    if (entryKey && body.op == "play") sync.active = *entryKey;
    // The other devices learn of a completed or dismissed episode taken up again.
    const bool completed = earlier && earlier->completed;
    const bool dismissed = earlier && earlier->dismissed;
    const bool reset = body.op == "unheard" || (body.op == "play" && completed) ||
                       ((body.op == "play" || body.op == "select" || body.op == "download") && dismissed);
    if (entryKey && reset) {
      if (auto recorded = sync.recordLocked(*entryKey, true); !recorded) return fail(recorded.error());
    }
  }
  if (!entryKey) return fail(entryKey.error());
  if (body.op == "download") {
    // The user asked for it: automatic downloads may take it again.
    (void)dismissDownload(app.store, *entryKey, false);
    if (auto st = startDownload(app, *entryKey); !st) return fail(st.error());
  }
  return jsonResponse(nlohmann::ordered_json{{"key", *entryKey}});
}

Response routeProgress(App& app, Request& req) {
  ProgressBody body;
  if (auto st = decode(req, body); !st) return fail(st.error());
  Status result;
  {
    std::lock_guard lock(app.progressSync.mu);
    if (body.active && !body.done) {
      app.progressSync.active = body.key;
    } else if (app.progressSync.active == body.key) {
      app.progressSync.active.clear();
    }
    const auto earlier = app.store.entry(body.key);
    result = app.store.progress(body.key, body.position, body.duration, body.done);
    // A move of half a second or more, or the end, becomes a pending listening change.
    if (result && earlier && !earlier->dismissed && !earlier->completed &&
        (body.done || std::abs(body.position - earlier->position) >= kSamePosition)) {
      result = app.progressSync.recordLocked(body.key, false);
    }
  }
  if (!result) return fail(result.error());
  return okResponse();
}

Response routeDismissEpisode(App& app, Request& req) {
  KeyBody body;
  if (auto st = decode(req, body); !st) return fail(st.error());
  if (!validKey(body.key)) return fail(400, "episódio inválido");
  cancelJob(app, body.key);
  Status result;
  {
    std::lock_guard lock(app.progressSync.mu);
    result = app.store.dismissEpisode(body.key);
    if (result) result = app.progressSync.recordLocked(body.key, true);
  }
  if (!result) return fail(result.error());
  return okResponse();
}

Response routeCancel(App& app, Request& req) {
  KeyBody body;
  if (auto st = decode(req, body); !st) return fail(st.error());
  if (!validKey(body.key)) return fail(400, "episódio inválido");
  cancelJob(app, body.key);
  // Automatic downloads leave the episode alone from now on; an unknown key is no error.
  (void)dismissDownload(app.store, body.key, true);
  return okResponse();
}

Response routeSubscription(App& app, Request& req) {
  SubscriptionBody body;
  if (auto st = decode(req, body); !st) return fail(st.error());
  if (auto st = validatePodcast(body.podcast); !st) return fail(st.error());
  const Status result = app.store.mutate([&](State& state) -> Status {
    if (body.on) {
      state.subscriptions[body.podcast.feed] = body.podcast;
    } else {
      // The per-podcast order stays, so subscribing again brings it back.
      state.subscriptions.erase(body.podcast.feed);
      state.seen.erase(body.podcast.feed);
    }
    return {};
  });
  if (!result) return fail(result.error());
  return okResponse();
}

Response routeOrder(App& app, Request& req) {
  OrderBody body;
  if (auto st = decode(req, body); !st) return fail(st.error());
  if (!isHTTPS(body.feed) || (body.order != "oldest" && body.order != "newest" && body.order != "default")) {
    return fail(400, "ordem inválida");
  }
  const Status result = app.store.mutate([&](State& state) -> Status {
    if (body.order == "default") {
      state.orders.erase(body.feed);
    } else {
      state.orders[body.feed] = body.order;
    }
    return {};
  });
  if (!result) return fail(result.error());
  return okResponse();
}

Response routeExit(App& app, Request&) {
  app.exitSoon();
  return okResponse();
}

}  // namespace kelvane
