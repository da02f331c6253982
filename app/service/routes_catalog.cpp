/*
 * Answers catalogue requests either through the fetcher, for feeds, searches and chapters, or from
 * the store, for extras, storage use and subscriptions. The network routes first check that a
 * fetcher exists, and pass it the request's context. The store routes read a snapshot or sorted
 * list and write through a store change, after the input has been parsed.
 */
#include "app/service/routes_catalog.h"

#include "app/base/context.h"
#include "app/catalog/catalog.h"
#include "app/catalog/chapters.h"
#include "app/base/json_text.h"
#include "app/catalog/extras_v1.h"
#include "app/catalog/fetcher.h"
#include "app/library/model.h"
#include "app/service/app.h"
#include "app/service/opml.h"

namespace kelvane {
namespace {

constexpr char kBadMethod[] = "método inválido";

// Outbound work runs under the request's context: when the page goes away, the fetch stops.
const Context& requestContext(const Request& req) { return req.context; }

// The fetcher pointer may be null, so each route that uses it returns this 502 before
// dereferencing it.
Response noFetcher() { return fail(502, "serviço de rede indisponível"); }

template <class T>
nlohmann::ordered_json jsonList(const std::vector<T>& items) {
  // Starting from an explicit array makes an empty list encode as [] and not as null.
  nlohmann::ordered_json out = nlohmann::ordered_json::array();
  for (const T& item : items) out.push_back(item);
  return out;
}

}  // namespace

Response routeFeed(App& app, Request& req) {
  if (app.fetch == nullptr) return noFetcher();
  auto result = app.fetch->feed(requestContext(req), req.queryValue("url"));
  if (!result) return fail(502, result.error().message);
  return jsonResponse(*result);
}

Response routeSearch(App& app, Request& req) {
  if (app.fetch == nullptr) return noFetcher();
  // The country comes from the stored settings; the query supplies only the search words.
  const std::string country = app.store.snapshot().settings.country;
  auto result = app.fetch->search(requestContext(req), req.queryValue("q"), country);
  if (!result) return fail(502, result.error().message);
  return jsonResponse(jsonList(*result));
}

Response routeChapters(App& app, Request& req) {
  if (req.method != "GET") return fail(405, kBadMethod);
  if (app.fetch == nullptr) return noFetcher();
  auto result = fetchChapters(*app.fetch, requestContext(req), req.queryValue("url"));
  if (!result) return fail(result.error());
  return jsonResponse(jsonList(*result));
}

Response routeLocalExtras(App& app, Request& req) {
  if (req.method == "GET") {
    const State state = app.store.snapshot();
    // With no extras stored the reply is null, not an empty object.
    if (state.localExtras.empty()) return jsonResponse(nullptr);
    // Each value goes back as the text it was stored as.
    Response res;
    res.set("Content-Type", "application/json; charset=utf-8");
    res.body = "{";
    for (const auto& [k, v] : state.localExtras) {
      // The body already holds the opening brace, so a size above 1 means a pair has been written.
      // Keys a and b with values 1 and 2 give {"a":1,"b":2}, with no comma before the first.
      if (res.body.size() > 1) res.body += ',';
      res.body += encodeJSON(nlohmann::ordered_json(k)) + ":" + markupSafeJSON(v.text);
    }
    res.body += "}\n";
    return res;
  }
  if (req.method != "POST") return fail(405, kBadMethod);
  if (!req.body) return fail(400, "pedido inválido");
  // The read is bounded by kExtrasBodyLimit, and a failed read is answered like a missing body.
  const auto text = req.body->readAll(kExtrasBodyLimit);
  if (!text) return fail(400, "pedido inválido");
  const auto body = readLocalExtraRequest(*text);
  if (!body) return fail(body.error());
  if (Status s = writeLocalExtra(app.store, body->key, body->value); !s) {
    return fail(400, s.error().message);
  }
  return okResponse();
}

Response routeSpaceByPodcast(App& app, Request& req) {
  if (req.method != "GET") return fail(405, kBadMethod);
  return jsonResponse(jsonList(spaceByPodcast(app.store)));
}

Response routeOPML(App& app, Request& req) {
  if (req.method == "GET") {
    Response res;
    res.set("Content-Type", "text/xml; charset=utf-8");
    res.set("Content-Disposition", "attachment; filename=\"kelvane-podcasts.opml\"");
    res.body = writeOPML(app.store.sortedSubscriptions());
    return res;
  }
  // Every method other than GET is handled as an import from here on.
  auto body = readJSON(req);
  if (!body || !body->is_object()) return fail(400, "pedido inválido");
  std::string xml;
  // A missing or null "xml" leaves the text empty and goes on to readOPML; any other value that is
  // not a string is refused.
  if (const auto x = body->find("xml"); x != body->end() && !x->is_null()) {
    if (!x->is_string()) return fail(400, "pedido inválido");
    xml = x->get<std::string>();
  }
  auto podcasts = readOPML(xml);
  if (!podcasts) return fail(400, podcasts.error().message);
  int added = 0;
  // The document is parsed before the change starts, so unreadable input never reaches the
  // library. The count is captured by reference and is reported only if the change succeeds.
  const Status s = app.store.mutate([&](State& state) -> Status {
    added = mergeSubscriptions(state, *podcasts);
    return {};
  });
  if (!s) return fail(400, s.error().message);
  return jsonResponse(nlohmann::ordered_json{{"added", added}});
}

}  // namespace kelvane
