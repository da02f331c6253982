#include "app/service/routes.h"

#include <cmath>
#include <stdexcept>

#include "app/base/json_text.h"
#include "app/base/url.h"
#include "app/library/model.h"
#include "app/service/app.h"
#include "app/service/downloads.h"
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

}  // namespace

Response routeAlive(App&, Request&) { return okResponse(); }

Response routeState(App& app, Request&) {
  // The library's text is shared between replies until it changes; the reply is written
  // in pieces around it rather than copied into one body.
  std::shared_ptr<State> garbage;
  auto state = app.encodedState(&garbage);
  auto head = std::make_shared<const std::string>("{\"state\":");
  nlohmann::ordered_json rest;
  rest["jobs"] = nlohmann::ordered_json::object();
  for (const auto& [k, job] : jobSnapshot(app)) rest["jobs"][k] = job;
  rest["version"] = build::kRelease;
  std::string tail = encodeJSON(rest);
  tail.front() = ',';  // "{...}" continues the object: ",...}"
  tail += '\n';
  Response res;
  res.set("Content-Type", "application/json; charset=utf-8");
  res.streamLength = head->size() + state->size() + tail.size();
  res.stream = [head, state, tail = std::move(tail), garbage](BodyWriter& out) -> Status {
    if (auto st = out.write(*head); !st) return st;
    if (auto st = out.write(*state); !st) return st;
    return out.write(tail);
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
    const std::string& k = *entryKey;
    (void)app.store.mutate([&](State& state) -> Status {
      if (auto it = state.entries.find(k); it != state.entries.end()) it->second.downloadDismissed = false;
      return {};
    });
    if (auto st = startDownload(app, k); !st) return fail(st.error());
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
  (void)app.store.mutate([&](State& state) -> Status {
    if (auto it = state.entries.find(body.key); it != state.entries.end()) it->second.downloadDismissed = true;
    return {};
  });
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
