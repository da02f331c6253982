// The real window under a display (Xvfb in the test run): it opens at its size, shows the
// served page, and closes when the service ends. Skipped where there is no display.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <nlohmann/json.hpp>

#include "tests/app/child_process.h"
#include "testing/service_client.h"

namespace kelvane {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;


TEST(Window, OpensOnTheServedPageAndClosesWithTheService) {
  const char* display = std::getenv("DISPLAY");
  if (!display || !*display) GTEST_SKIP() << "no display";
  const fs::path root = makeTempFolder("kelvane-window");
  const fs::path dir = root / "data";
  const char* data = std::getenv("KELVANE_TEST_DATA");
  testing::ChildProcess app(
      {KELVANE_APP_EXE, "--data-dir", dir.string()}, root,
      {{"XDG_CACHE_HOME", (root / "cache").string()},
       // Sanitizer builds: what GTK and WebKit keep until exit is theirs, not a leak of ours.
       {"LSAN_OPTIONS", "suppressions=" + std::string(data ? data : ".") + "/lsan_gui.supp"}});
  const auto deadline = std::chrono::steady_clock::now() + 15s;
  while (!fs::exists(dir / "instance.json") && app.running() && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(50ms);
  }
  ASSERT_TRUE(fs::exists(dir / "instance.json")) << app.err();
  const auto instance = nlohmann::json::parse(std::ifstream(dir / "instance.json"));
  const std::string host = instance["host"], token = instance["token"];

  // The window, found by its title among this process's (other tests' windows share the
  // display), has the client size asked for.
  std::string id;
  for (int i = 0; i < 100 && id.empty(); ++i) {
    id = testing::captureOutput("xdotool search --all --pid " + std::to_string(app.pid()) +
                                " --name '^Kelvane Podcasts$' 2>/dev/null | head -n1");
    if (id.empty()) std::this_thread::sleep_for(100ms);
  }
  ASSERT_FALSE(id.empty()) << app.err();
  id.erase(id.find_last_not_of("\n") + 1);
  const std::string geometry = testing::captureOutput("xdotool getwindowgeometry " + id);
  EXPECT_NE(geometry.find("Geometry: 1350x880"), std::string::npos) << geometry;

  // Wait for the page to draw (a blank or failed page is one flat colour), and keep the
  // last picture of the screen for a look by hand.
  const fs::path shots = KELVANE_ARTIFACTS_DIR;
  fs::create_directories(shots);
  const fs::path shot = shots / "window.png";
  double spread = 0;
  for (int i = 0; i < 40 && spread <= 0.02; ++i) {
    std::this_thread::sleep_for(500ms);
    ASSERT_EQ(std::system(("import -window root " + shot.string()).c_str()), 0);
    spread = std::atof(testing::captureOutput("convert " + shot.string() +
                               " -crop 1350x880+285+100 -format '%[fx:standard_deviation]' info:")
                           .c_str());
  }
  EXPECT_GT(spread, 0.02) << "screenshot " << shot;
  EXPECT_TRUE(fs::exists(dir / "window2")) << "the web view keeps its data in the data folder";

  HttpClient client(host);
  auto reply = client.send("POST", "/api/exit",
                           {{"Host", host}, {"Origin", "http://" + host}, {"Cookie", "kelvane_session=" + token}});
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->status, 200);
  EXPECT_EQ(app.wait(10s), 0) << app.err();
  EXPECT_FALSE(fs::exists(dir / "instance.json"));
  fs::remove_all(root);
}

}  // namespace
}  // namespace kelvane
