// Three devices of one account converge: two desktops, each the real service over its own
// data folder (in this one process, sharing the account backend double), and the phone
// simulator. Everything the desktops do goes through their HTTP routes.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <thread>

#include "app/catalog/fetcher.h"
#include "app/service/app.h"
#include "app/service/downloads.h"
#include "app/service/service.h"
#include "testing/fake_account.h"
#include "testing/fake_media.h"
#include "testing/fake_services.h"
#include "testing/phone_simulator.h"
#include "testing/service_client.h"

namespace kelvane {
namespace {

using testing::Channel;
using testing::FakeAccount;
using testing::FakeMedia;
using testing::PhoneSimulator;
namespace fs = std::filesystem;
using json = nlohmann::json;
using ojson = nlohmann::ordered_json;

// One desktop: its data folder, store and service, with a fetcher that reaches the media host.
class Desktop {
 public:
  Desktop(const fs::path& dir, const FetcherOptions& fetching, const PairOptions& pairing)
      : fetcher_(fetching) {
    store_ = std::move(*loadStore(dir, clock_));
    auto opened = openService(*store_, &fetcher_, ServiceOptions{.limits = {}, .pages = productPages(), .pairing = pairing});
    if (!opened) throw std::runtime_error(opened.error().message);
    service_ = std::move(*opened);
    serving_ = std::thread([s = service_.get()] { (void)s->serve(); });
  }
  ~Desktop() {
    stopDownloads(service_->app());
    service_->close();
    serving_.join();
    service_.reset();
  }

  json post(std::string_view route, const json& body) { return call("POST", route, body.dump()); }
  json get(std::string_view route) { return call("GET", route, {}); }
  json call(std::string_view method, std::string_view route, const std::string& body) {
    HttpClient client(service_->host());
    std::vector<Header> headers = {{"Host", service_->host()}, {"Cookie", "kelvane_session=" + service_->app().token}};
    if (method == "POST") headers.push_back({"Origin", "http://" + service_->host()});
    auto reply = client.send(method, "/api/" + std::string(route), headers, body);
    EXPECT_TRUE(reply && reply->status == 200) << route << ": " << (reply ? reply->body : reply.error().message);
    return reply ? json::parse(reply->body, nullptr, false) : json();
  }
  // Exchange cycles until the desktop has nothing more to say or hear.
  void sync() {
    for (int i = 0; i < 10; ++i) {
      const json status = post("listening-sync", {{"active", ""}});
      ASSERT_EQ(status["status"], "paired");
      if (status["more"] != true && status["pending"] == 0 && status["preferencesPending"] != true) return;
    }
    ADD_FAILURE() << "the exchange kept asking for more";
  }
  State state() const { return store_->snapshot(); }
  Job waitDone(const std::string& key) {
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (std::chrono::steady_clock::now() < until) {
      const auto jobs = jobSnapshot(service_->app());
      if (const auto it = jobs.find(key); it != jobs.end() && it->second.status != "queued" &&
                                          it->second.status != "downloading") {
        return it->second;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return Job{.status = "timeout"};
  }

 private:
  SystemClock clock_;
  Fetcher fetcher_;
  std::unique_ptr<Store> store_;
  std::unique_ptr<Service> service_;
  std::thread serving_;
};

TEST(Devices, TwoDesktopsAndThePhoneConverge) {
  const fs::path dir = makeTempFolder("devices");
  setenv("XDG_DATA_HOME", (dir / "user-data").c_str(), 1);
  const auto ca = testing::makeTestCA({testing::backendHost(), FakeMedia::kHost});
  FakeAccount fake(ca);
  FakeMedia media(ca);
  PhoneSimulator phone(fake.backend(), "ana");
  PairOptions pairing;
  pairing.backend = fake.options(ca);
  const FetcherOptions fetching = testing::optionsFor(ca, {{FakeMedia::kHost, media.port()}});
  {
    Desktop a(dir / "a", fetching, pairing), b(dir / "b", fetching, pairing);
    for (Desktop* d : {&a, &b}) {
      d->post("pair-start", {{"temporary", false}});
      ASSERT_TRUE(phone.approveNewestPairing());
      ASSERT_EQ(d->get("pair-status")["status"], "paired");
    }

    // On A: a subscription, a favourite, an order and an exclusion.
    const ojson show = Podcast{.title = "Show", .feed = "https://feeds.example/show.xml", .artwork = "", .author = ""};
    const ojson other = Podcast{.title = "Other", .feed = "https://feeds.example/other.xml", .artwork = "", .author = ""};
    const ojson one = Episode{.id = "1", .title = "One", .url = "https://media.example/one.mp3", .date = 10,
                              .link = "", .duration = 60, .description = "notes"};
    a.post("subscription", {{"podcast", show}, {"on", true}});
    a.post("entry", {{"podcast", show}, {"episode", one}, {"op", "favorite"}, {"on", true}});
    a.post("order", {{"feed", show["feed"]}, {"order", "newest"}});
    a.post("exclude", {{"kind", "excludePodcast"}, {"id", other["feed"]}, {"value", "1"}, {"podcast", other}});
    a.sync();
    b.sync();
    const State onB = b.state();
    EXPECT_TRUE(onB.subscriptions.contains("https://feeds.example/show.xml"));
    ASSERT_TRUE(onB.entries.contains(key("https://media.example/one.mp3")));
    EXPECT_TRUE(onB.entries.at(key("https://media.example/one.mp3")).favorite);
    EXPECT_EQ(onB.orders.at("https://feeds.example/show.xml"), "newest");
    EXPECT_TRUE(onB.excludedPodcasts.contains("https://feeds.example/other.xml"));
    auto held = phone.read(Channel::catalog);
    ASSERT_TRUE(held);
    std::map<std::string, std::string> values;
    for (const auto& [row, payload] : *held) {
      const json e = json::parse(payload);
      values[e["kind"].get<std::string>()] = e["value"];
    }
    EXPECT_EQ(values, (std::map<std::string, std::string>{
                          {"excludePodcast", "1"}, {"favorite", "1"}, {"order", "newest"}, {"subscription", "1"}}));

    // Downloaded on the phone: B fetches it from the publisher.
    media.route("/shared.mp3", testing::MediaReply{.bytes = 40'000});
    const ojson shared = Episode{.id = "s", .title = "Shared", .url = FakeMedia::url("/shared.mp3"), .date = 20,
                                 .link = "", .duration = 120};
    const json row = {{"podcast", show}, {"episode", shared}};
    ASSERT_TRUE(phone.publish(Channel::downloads, phone.downloadKey(FakeMedia::url("/shared.mp3")), row.dump()));
    b.sync();
    const std::string sharedKey = key(FakeMedia::url("/shared.mp3"));
    EXPECT_EQ(b.waitDone(sharedKey).status, "done");
    EXPECT_TRUE(b.state().entries.at(sharedKey).downloaded);
    EXPECT_TRUE(b.state().entries.at(sharedKey).sharedDownload);
    EXPECT_EQ(media.hits("/shared.mp3"), 1);

    // Cancelled here: not fetched again by the exchange, only when asked for.
    media.route("/later.mp3", testing::MediaReply{.bytes = 30'000});
    const ojson later = Episode{.id = "l", .title = "Later", .url = FakeMedia::url("/later.mp3"), .date = 30,
                                .link = "", .duration = 120};
    const std::string laterKey = key(FakeMedia::url("/later.mp3"));
    b.post("cancel", {{"key", laterKey}});  // no entry yet: still ok, nothing marked
    b.post("entry", {{"podcast", show}, {"episode", later}, {"op", "select"}});
    b.post("cancel", {{"key", laterKey}});
    ASSERT_TRUE(phone.publish(Channel::downloads, phone.downloadKey(FakeMedia::url("/later.mp3")),
                              json{{"podcast", show}, {"episode", later}}.dump()));
    b.sync();
    EXPECT_TRUE(b.state().entries.at(laterKey).sharedDownload);
    EXPECT_TRUE(b.state().entries.at(laterKey).downloadDismissed);
    EXPECT_EQ(media.hits("/later.mp3"), 0);
    b.post("entry", {{"podcast", show}, {"episode", later}, {"op", "download"}});
    EXPECT_EQ(b.waitDone(laterKey).status, "done");
    EXPECT_FALSE(b.state().entries.at(laterKey).downloadDismissed);

    // The theme changed on B reaches A; then A keeps its own.
    b.post("settings", {{"theme", "dark"}});
    b.sync();
    a.sync();
    EXPECT_EQ(a.state().settings.theme, "dark");
    a.post("settings", {{"localScope", true}, {"theme", "light"}});
    b.post("settings", {{"theme", "system"}});
    b.sync();
    a.sync();
    EXPECT_EQ(a.state().settings.theme, "light");
    auto prefs = phone.read(Channel::preferences);
    ASSERT_TRUE(prefs);
    EXPECT_EQ(json::parse(prefs->back().second)["value"], "system");

    // Unpairing B drops the account's marks.
    b.post("pair-disconnect", json::object());
    EXPECT_EQ(b.state().downloadIdentity, 0);
    for (const auto& [k, entry] : b.state().entries) EXPECT_FALSE(entry.sharedDownload) << k;
  }
  fs::remove_all(dir);
}

}  // namespace
}  // namespace kelvane
