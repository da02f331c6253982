// Three devices of one account converge: two desktops, each a process of the real service
// (the test harness) over its own data folder, sharing the account backend double this test
// runs, and the phone simulator. Everything the desktops do goes through their HTTP routes.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include "testing/fake_account.h"
#include "testing/fake_services.h"
#include "testing/phone_simulator.h"
#include "testing/service_client.h"
#include "tests/sync/harness_desktop.h"

namespace kelvane {
namespace {

using harness_desktop::Desktop;
using testing::Channel;
using testing::FakeAccount;
using testing::PhoneSimulator;
namespace fs = std::filesystem;
using json = nlohmann::json;

std::string query(const std::string& text) {
  std::string out;
  for (unsigned char c : text) {
    if (std::isalnum(c) || c == '-' || c == '.' || c == '_' || c == '~') {
      out += static_cast<char>(c);
    } else {
      char buf[4];
      std::snprintf(buf, sizeof buf, "%%%02X", c);
      out += buf;
    }
  }
  return out;
}

// Exchange cycles until the desktop has nothing more to say or hear.
void sync(Desktop& d) {
  for (int i = 0; i < 10; ++i) {
    const json status = d.post("listening-sync", {{"active", ""}});
    ASSERT_EQ(status["status"], "paired") << status.dump();
    if (status["more"] != true && status["pending"] == 0 && status["preferencesPending"] != true) return;
  }
  ADD_FAILURE() << "the exchange kept asking for more";
}
json library(Desktop& d) { return d.get("state")["state"]; }
// The key's download job once it ended ("timeout" if it did not within 20 s).
std::string finished(Desktop& d, const std::string& k) {
  for (int i = 0; i < 400; ++i) {
    const json jobs = d.get("state")["jobs"];
    if (jobs.contains(k) && jobs[k]["status"] != "queued" && jobs[k]["status"] != "downloading") return jobs[k]["status"];
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return "timeout";
}

TEST(Devices, TwoDesktopsAndThePhoneConverge) {
  const fs::path root = makeTempFolder("kelvane-devices");
  const auto ca = testing::makeTestCA({testing::backendHost()});
  const fs::path caFile = root / "ca.pem";
  std::ofstream(caFile) << ca.caPEM;
  FakeAccount fake(ca);
  PhoneSimulator phone(fake.backend(), "ana");
  {
    Desktop a(root, "a", fake.port(), caFile), b(root, "b", fake.port(), caFile);
    harness_desktop::pair(a, phone);
    harness_desktop::pair(b, phone);

    // On A: a subscription, a favourite, an order and an exclusion.
    const json show = {{"title", "Show"}, {"feed", "https://feeds.example/show.xml"}, {"artwork", ""}, {"author", ""}};
    const json other = {{"title", "Other"}, {"feed", "https://feeds.example/other.xml"}, {"artwork", ""}, {"author", ""}};
    const json one = {{"id", "1"}, {"title", "One"}, {"url", "https://media.example/one.mp3"}, {"date", 10},
                      {"link", ""}, {"duration", 60}, {"description", "notes"}};
    a.post("subscription", {{"podcast", show}, {"on", true}});
    a.post("entry", {{"podcast", show}, {"episode", one}, {"op", "favorite"}, {"on", true}});
    a.post("order", {{"feed", show["feed"]}, {"order", "newest"}});
    a.post("exclude", {{"kind", "excludePodcast"}, {"id", other["feed"]}, {"value", "1"}, {"podcast", other}});
    sync(a);
    sync(b);
    const json onB = library(b);
    EXPECT_TRUE(onB["subscriptions"].contains("https://feeds.example/show.xml"));
    EXPECT_EQ(onB["entries"][key("https://media.example/one.mp3")]["favorite"], true);
    EXPECT_EQ(onB["orders"]["https://feeds.example/show.xml"], "newest");
    EXPECT_TRUE(onB["excludedPodcasts"].contains("https://feeds.example/other.xml"));
    auto held = phone.read(Channel::catalog);
    ASSERT_TRUE(held);
    std::map<std::string, std::string> values;
    for (const auto& [row, payload] : *held) {
      const json e = json::parse(payload);
      values[e["kind"].get<std::string>()] = e["value"];
    }
    EXPECT_EQ(values, (std::map<std::string, std::string>{
                          {"excludePodcast", "1"}, {"favorite", "1"}, {"order", "newest"}, {"subscription", "1"}}));

    // Downloaded on the phone: B fetches it from the publisher (the harness's own).
    const json found = b.get("search?q=" + query("ciência"));
    ASSERT_TRUE(found.is_array() && !found.empty()) << found.dump();
    const json feed = b.get("feed?url=" + query(found[0]["feed"].get<std::string>()));
    ASSERT_GE(feed["episodes"].size(), 2U) << feed.dump();
    const json podcast = feed["podcast"];
    const json shared = feed["episodes"][0], later = feed["episodes"][1];
    const auto publish = [&](const json& episode) {
      ASSERT_TRUE(phone.publish(Channel::downloads, phone.downloadKey(episode["url"].get<std::string>()),
                                json{{"podcast", podcast}, {"episode", episode}}.dump()));
    };
    publish(shared);
    sync(b);
    const std::string sharedKey = key(shared["url"].get<std::string>());
    EXPECT_EQ(finished(b, sharedKey), "done");
    EXPECT_EQ(library(b)["entries"][sharedKey]["downloaded"], true);
    EXPECT_EQ(library(b)["entries"][sharedKey]["sharedDownload"], true);

    // Cancelled on B: not fetched again by the exchange, only when asked for.
    const std::string laterKey = key(later["url"].get<std::string>());
    b.post("entry", {{"podcast", podcast}, {"episode", later}, {"op", "select"}});
    b.post("cancel", {{"key", laterKey}});
    publish(later);
    sync(b);
    EXPECT_EQ(library(b)["entries"][laterKey]["sharedDownload"], true);
    EXPECT_EQ(library(b)["entries"][laterKey]["downloadDismissed"], true);
    EXPECT_FALSE(b.get("state")["jobs"].contains(laterKey));
    b.post("entry", {{"podcast", podcast}, {"episode", later}, {"op", "download"}});
    EXPECT_EQ(finished(b, laterKey), "done");
    EXPECT_FALSE(library(b)["entries"][laterKey].contains("downloadDismissed"));

    // The theme changed on B reaches A; then A keeps its own.
    b.post("settings", {{"theme", "dark"}});
    sync(b);
    sync(a);
    EXPECT_EQ(library(a)["settings"]["theme"], "dark");
    a.post("settings", {{"localScope", true}, {"theme", "light"}});
    b.post("settings", {{"theme", "system"}});
    sync(b);
    sync(a);
    EXPECT_EQ(library(a)["settings"]["theme"], "light");

    // Unpairing B drops the account's marks.
    b.post("pair-disconnect", json::object());
    const json after = library(b);
    EXPECT_FALSE(after.contains("downloadIdentity"));
    for (const auto& [k, entry] : after["entries"].items()) EXPECT_FALSE(entry.contains("sharedDownload")) << k;
  }
  fs::remove_all(root);
}

}  // namespace
}  // namespace kelvane
