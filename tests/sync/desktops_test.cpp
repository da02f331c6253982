// Two desktops and the phone on one account: two processes of the real service (the test
// harness, each over its own data folder) paired through one account backend double that this
// test runs, with the phone simulator as the third device. Listening travels between them,
// rows sealed for another account are refused, and a position the service acknowledged
// survives a kill of the process.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <regex>

#include "app/library/model.h"
#include "tests/app/child_process.h"
#include "testing/fake_account.h"
#include "testing/fake_services.h"
#include "testing/phone_simulator.h"
#include "testing/service_client.h"
#include "tests/sync/harness_desktop.h"

namespace kelvane {
namespace {
using harness_desktop::Desktop;
using harness_desktop::pair;

using namespace std::chrono_literals;
using json = nlohmann::json;
using testing::Channel;
namespace fs = std::filesystem;

const std::string kFeed = "https://feeds.example/show.xml";
const std::string kURL = "https://media.example/one.mp3";

json playBody() {
  return {{"podcast", {{"title", "Show"}, {"feed", kFeed}, {"artwork", ""}, {"author", ""}}},
          {"episode", {{"id", "one"}, {"title", "One"}, {"url", kURL}, {"date", 1}, {"link", ""}, {"duration", 1800}}},
          {"op", "play"}};
}
json progressBody(double position) {
  return {{"key", key(kURL)}, {"position", position}, {"duration", 1800}, {"done", false}, {"active", false}};
}

TEST(TwoDesktops, ListeningTravelsThroughTheAccountAndSurvivesAKill) {
  const fs::path root = makeTempFolder("kelvane-desktops");
  const auto ca = testing::makeTestCA({testing::backendHost()});
  const fs::path caFile = root / "ca.pem";
  std::ofstream(caFile) << ca.caPEM;
  testing::FakeAccount fake(ca);
  testing::PhoneSimulator phone(fake.backend(), "ana");
  {
    Desktop a(root, "a", fake.port(), caFile);
    Desktop b(root, "b", fake.port(), caFile);
    pair(a, phone);
    pair(b, phone);

    // A position recorded on A reaches B.
    ASSERT_EQ(a.post("entry", playBody())["key"], key(kURL));
    a.post("progress", progressBody(123));
    ASSERT_EQ(a.post("listening-sync", {{"active", ""}})["status"], "paired");
    EXPECT_EQ(b.post("listening-sync", {{"active", ""}})["changed"], true);
    ASSERT_TRUE(b.entry(kURL));
    EXPECT_EQ((*b.entry(kURL))["position"], 123);

    // A completion made on the phone reaches both.
    auto rows = *phone.read(Channel::progress);
    ASSERT_FALSE(rows.empty());
    json done = json::parse(rows.back().second);
    done["completed"] = true;
    done["position"] = 0;
    ASSERT_TRUE(phone.publish(Channel::progress, rows.back().first.key, done.dump()));
    for (Desktop* d : {&a, &b}) {
      EXPECT_EQ(d->post("listening-sync", {{"active", ""}})["status"], "paired");
      EXPECT_EQ((*d->entry(kURL))["completed"], true);
    }

    // A row sealed by another account's phone is refused once and changes nothing.
    testing::PhoneSimulator stranger(fake.backend(), "rui");
    json moved = done;
    moved["completed"] = false;
    moved["position"] = 999;
    ASSERT_TRUE(fake.backend().exchange(
        phone.identity(), Channel::progress,
        {{rows.back().first.key, rows.back().first.revision + 1, stranger.sealRow(Channel::progress, rows.back().first.key, moved.dump())}},
        0));
    (void)b.post("listening-sync", {{"active", ""}});
    EXPECT_EQ(b.lastStatus(), 502);
    EXPECT_EQ((*b.entry(kURL))["completed"], true);
    EXPECT_EQ(b.post("listening-sync", {{"active", ""}})["status"], "paired");

    // Acknowledged by A, then A is killed before any cycle: the change is not lost.
    json unheard = playBody();
    unheard["op"] = "unheard";
    ASSERT_EQ(a.post("entry", unheard)["key"], key(kURL));
    a.post("progress", progressBody(456));
    ASSERT_EQ(a.lastStatus(), 200);
    a.kill();
  }
  Desktop again(root, "a", fake.port(), caFile);
  ASSERT_EQ(again.get("pair-status")["status"], "paired");
  // Its first cycle meets the stranger's row too (reported once), and sends the change.
  EXPECT_EQ(again.post("listening-sync", {{"active", ""}})["error"], "cipher: message authentication failed");
  const json status = again.post("listening-sync", {{"active", ""}});
  EXPECT_EQ(status["pending"], 0) << status.dump();
  const auto rows = *phone.read(Channel::progress);
  const json last = json::parse(rows.back().second);
  EXPECT_EQ(last["position"], 456);
  EXPECT_EQ(last["completed"], false);
  fs::remove_all(root);
}

}  // namespace
}  // namespace kelvane
