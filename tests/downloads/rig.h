// The fixture of the download, media and refresh tests: the real service on 127.0.0.1
// over a temporary data folder, with a real fetcher that reaches the fake media host
// (media.test) and the fake feed publisher (feeds.test) over TLS with a test CA.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <thread>

#include "app/catalog/fetcher.h"
#include "app/library/model.h"
#include "app/service/downloads.h"
#include "app/service/service.h"
#include "testing/fake_media.h"
#include "testing/fake_services.h"
#include "testing/service_client.h"

namespace kelvane::testing {

inline const Podcast kPodcast{.title = "Podcast", .feed = "https://feeds.test/feed.xml", .artwork = "", .author = ""};

class Rig {
 public:
  Rig()
      : ca(makeTestCA({FakeMedia::kHost, FakePublisher::kHost})),
        media(ca),
        feeds(ca),
        fetcher(optionsFor(ca, {{FakeMedia::kHost, media.port()}, {FakePublisher::kHost, feeds.server.port()}})),
        dir(makeTempFolder("kelvane-downloads")) {
    reopen();
  }
  ~Rig() {
    close();
    std::error_code ignored;
    std::filesystem::remove_all(dir, ignored);
  }

  // Stops the service and loads the library again from disk, as a new start would.
  void reopen() {
    close();
    auto loaded = loadStore(dir, clock);
    if (!loaded) throw std::runtime_error(loaded.error().message);
    store = std::move(*loaded);
    auto opened = openService(*store, &fetcher);
    if (!opened) throw std::runtime_error(opened.error().message);
    service = std::move(*opened);
    serving = std::thread([s = service.get()] { (void)s->serve(); });
  }
  void close() {
    if (service) service->close();
    if (serving.joinable()) serving.join();
    service.reset();
    store.reset();
  }

  App& app() { return service->app(); }

  // An entry for media at `path` on the media host; returns its key.
  std::string entry(const std::string& path, std::int64_t date = 1) {
    const Episode e{.id = path, .title = "Episódio " + path, .url = FakeMedia::url(path), .date = date};
    auto k = store->upsert(kPodcast, e, "prepare", false);
    EXPECT_TRUE(k) << (k ? "" : k.error().message);
    return k ? *k : std::string();
  }
  Entry stored(const std::string& key) const { return store->snapshot().entries.at(key); }
  std::filesystem::path mediaFile(const std::string& key) const { return store->mediaPath(key); }
  std::filesystem::path partialFile(const std::string& key) const {
    auto p = store->mediaPath(key);
    p += ".partial";
    return p;
  }

  // Waits (up to 20 s) until the key's job satisfies `done`; returns the last job seen.
  Job waitJob(const std::string& key, const std::function<bool(const Job&)>& done) {
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    Job last;
    while (std::chrono::steady_clock::now() < until) {
      const auto jobs = jobSnapshot(app());
      if (const auto it = jobs.find(key); it != jobs.end()) {
        last = it->second;
        if (done(last)) return last;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    ADD_FAILURE() << "job " << key << " stayed " << last.status;
    return last;
  }
  Job waitFinished(const std::string& key) {
    return waitJob(key, [](const Job& j) { return j.status == "done" || j.status == "error" || j.status == "cancelled"; });
  }

  // A request as the pages make it.
  HttpReply request(HttpClient& client, std::string_view method, std::string_view target,
                    std::vector<Header> extra = {}, std::string_view body = {}) {
    std::vector<Header> headers{{"Host", service->host()}, {"Cookie", "kelvane_session=" + app().token}};
    if (method != "GET" && method != "HEAD") headers.push_back({"Origin", "http://" + service->host()});
    for (auto& h : extra) headers.push_back(std::move(h));
    auto reply = client.send(method, target, headers, body);
    EXPECT_TRUE(reply) << method << " " << target << ": " << (reply ? "" : reply.error().message);
    return reply ? *reply : HttpReply{};
  }
  HttpReply request(std::string_view method, std::string_view target, std::vector<Header> extra = {},
                    std::string_view body = {}) {
    HttpClient client(service->host());
    return request(client, method, target, std::move(extra), body);
  }

  SystemClock clock;
  TestCA ca;
  FakeMedia media;
  FakePublisher feeds;
  Fetcher fetcher;
  std::filesystem::path dir;
  std::unique_ptr<Store> store;
  std::unique_ptr<Service> service;
  std::thread serving;
};

}  // namespace kelvane::testing
