// The application's central object: what every request of the service works on. One per
// process, made by `newApp`. The fields under "constant after construction" are read
// without locking; the rest say which mutex guards them. `handle` is the service's one
// request handler and is safe for concurrent use.
#pragma once

#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "app/account/pair.h"
#include "app/service/downloads.h"
#include "app/service/http.h"
#include "app/service/media_session.h"
#include "app/service/pages.h"
#include "app/sync/listening.h"

namespace kelvane {

class Store;
class Fetcher;  // the outbound HTTP client (app/catalog)

class App {
 public:
  App(Store& store, Fetcher* fetch, std::string host, std::string token, PageSet pages,
      PairOptions pairOptions = {});
  ~App();  // waits for a pending exit request and stops the downloads
  App(const App&) = delete;
  App& operator=(const App&) = delete;

  // constant after construction
  Store& store;
  Fetcher* const fetch;  // null until the application wires one
  const std::string host;   // "127.0.0.1:port"
  const std::string token;  // 64 lower-case hexadecimal characters
  const PageSet pages;
  // Starts the state reply's tags, so that a tag of an earlier process never matches.
  const std::string stateTag;
  const std::unique_ptr<PairManager> pairing;  // the account: pairing and the paired credentials
  ProgressManager progressSync;                // the exchange with the account
  MediaSession media;  // the page's player as the desktop's media controls see it

  // Download jobs (keyed by entry key) live under jobMu; at most two transfer at once.
  // Queued jobs wait in arrival order in `downloadQueue` and hold no thread: each of the
  // (at most two) workers takes the next one when its transfer ends.
  std::mutex jobMu;
  std::map<std::string, Job> jobs;              // guarded by jobMu; never removed
  std::deque<QueuedDownload> downloadQueue;     // guarded by jobMu
  std::vector<DownloadWorker> downloadWorkers;  // guarded by jobMu; running or just ended

  // The action that ends the service (set by the start-up code); `shutdown` runs it if set.
  void setShutdown(std::function<void()> action);
  void shutdown();
  // The background half of the exit request: after 150 ms, stop the downloads and shut down.
  void exitSoon();

 private:
  std::mutex mu_;
  // guarded by mu_
  std::function<void()> shutdown_;
  std::jthread exiting_;
};

// A new App with a fresh session token from the system's random source.
[[nodiscard]] std::unique_ptr<App> newApp(Store& store, Fetcher* fetch, std::string host,
                                          PageSet pages = productPages(),
                                          PairOptions pairOptions = {});

// The service's request handler: security headers, the gate, then the API or the pages.
[[nodiscard]] Response handle(App& app, Request& req);

}  // namespace kelvane
