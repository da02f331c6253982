/*
 * Builds and tears down the object that requests share, and answers one request by following the
 * gate's decision. handle lets the API, the pages or the gate itself produce the reply, then adds
 * the security headers whichever it was. Exit runs on its own thread: exitSoon starts it, it calls
 * shutdown, and the destructor joins it before stopping the downloads.
 */
#include "app/service/app.h"

#include <chrono>

#include "app/base/digest.h"
#include "app/base/json_text.h"
#include "app/library/model.h"
#include "app/service/api.h"
#include "app/service/downloads.h"
#include "app/service/gate.h"

namespace kelvane {

App::App(Store& store, Fetcher* fetch, std::string host, std::string token, PageSet pages,
         PairOptions pairOptions)
    : store(store), fetch(fetch), host(std::move(host)), token(std::move(token)), pages(pages),
      stateTag(randomHex(4)), pairing(newPairManager(store, std::move(pairOptions))),
      progressSync(store, *pairing) {}

App::~App() {
  // Joined outside the lock: the exit thread takes mu_ in shutdown, so joining it with mu_ held
  // would deadlock.
  std::jthread pending;
  {
    std::lock_guard lock(mu_);
    pending = std::move(exiting_);
  }
  if (pending.joinable()) pending.join();
  stopDownloads(*this);
}

void App::setShutdown(std::function<void()> action) {
  std::lock_guard lock(mu_);
  shutdown_ = std::move(action);
}

void App::shutdown() {
  std::function<void()> action;
  {
    std::lock_guard lock(mu_);
    // Copied so that the action runs without mu_ and may itself call setShutdown or exitSoon.
    action = shutdown_;
  }
  if (action) action();
}

void App::exitSoon() {
  std::lock_guard lock(mu_);
  // A thread that has ended stays joinable until it is joined, so a later call returns here too.
  if (exiting_.joinable()) return;  // one exit is enough
  exiting_ = std::jthread([this] {
    // Let the reply reach the page before the service goes away.
    std::this_thread::sleep_for(std::chrono::milliseconds(150));
    cancelAll(*this);
    shutdown();
  });
}

std::unique_ptr<App> newApp(Store& store, Fetcher* fetch, std::string host, PageSet pages,
                            PairOptions pairOptions) {
  return std::make_unique<App>(store, fetch, std::move(host), randomHex(32), pages,
                               std::move(pairOptions));
}

Response handle(App& app, Request& req) {
  const GateStep step = decideGate(app.host, app.token, req);
  Response res;
  switch (step) {
    case GateStep::api:
      res = api(app, req);
      break;
    case GateStep::page:
      res = servePage(app.pages, req);
      break;
    case GateStep::refuseHost:
    case GateStep::refuseOrigin:
    case GateStep::refuseSession:
      res = gateResponse(step, app.token);
      // Whoever lacks the address or the session gets one answer per connection, so that
      // they cannot hold the service's connection slots.
      res.close = true;
      // The connection marks its slot trusted only after a reply without this flag.
      res.refused = true;
      break;
    default:
      res = gateResponse(step, app.token);
      break;
  }
  addSecurityHeaders(res);
  return res;
}

}  // namespace kelvane
