// The media-session route between the page's player and the desktop's media controls: what
// the page reports reaches the controls cleaned, and the desktop's commands reach the page's
// next report once each, the latest 16 at most.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "app/service/app.h"
#include "testing/service_client.h"

namespace kelvane {
namespace {

using nlohmann::json;

// Stands in for the desktop's MPRIS service: keeps what it was told.
struct RecordingControls : platform::MediaControls {
  std::vector<platform::MediaState> seen;
  void update(const platform::MediaState& state) override { seen.push_back(state); }
};

TEST(MediaSessionRoute, ReportsReachTheControlsAndCommandsThePage) {
  TestService service;
  HttpClient client(service.host());
  const auto post = [&](const std::string& body) { return service.request(client, "POST", "/api/media-session", body); };

  // Without controls the page is told nobody listens.
  HttpReply r = post(R"({"loaded":false})");
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(json::parse(r.body), json::parse(R"({"listening":false,"commands":[]})"));

  RecordingControls controls;
  service.app().media.attach(&controls);
  r = post(json{{"loaded", true}, {"title", "Episódio"}, {"artist", "Rádio"}, {"artUrl", "http://x.example/a.png"},
                {"playing", true}, {"position", 12.5}, {"duration", 1e9}, {"rate", "fast"}, {"canNext", true}}
               .dump());
  ASSERT_EQ(r.status, 200);
  EXPECT_TRUE(json::parse(r.body)["listening"]);
  ASSERT_EQ(controls.seen.size(), 1u);
  const platform::MediaState& s = controls.seen.back();
  EXPECT_EQ(s.title, "Episódio");
  EXPECT_EQ(s.artist, "Rádio");
  EXPECT_EQ(s.artUrl, "") << "only https artwork reaches the desktop";
  EXPECT_TRUE(s.playing);
  EXPECT_EQ(s.position, 12.5);
  EXPECT_EQ(s.duration, 604800) << "durations stop at seven days";
  EXPECT_EQ(s.rate, 1) << "a rate that is no number is the normal one";
  EXPECT_TRUE(s.canNext);
  EXPECT_FALSE(s.canPrevious);

  // Commands wait for the page's next report, once each, the latest 16.
  for (int i = 0; i < 20; ++i) service.app().media.command({"seek", static_cast<double>(i)});
  r = post(R"({"loaded":true,"title":"Episódio"})");
  const json commands = json::parse(r.body)["commands"];
  ASSERT_EQ(commands.size(), 16u);
  EXPECT_EQ(commands.front(), json::parse(R"({"name":"seek","seconds":4.0})"));
  EXPECT_EQ(commands.back()["seconds"], 19.0);
  EXPECT_TRUE(json::parse(post(R"({"loaded":true})").body)["commands"].empty());

  // What is no report is refused and tells the controls nothing.
  const std::size_t told = controls.seen.size();
  for (const char* bad : {"[]", "\"play\"", "{"}) {
    EXPECT_EQ(post(bad).status, 400) << bad;
  }
  EXPECT_EQ(controls.seen.size(), told);
  service.app().media.attach(nullptr);
  EXPECT_FALSE(json::parse(post(R"({"loaded":false})").body)["listening"]);
}

}  // namespace
}  // namespace kelvane
