// The real window stays on the service's pages: a plain server on 127.0.0.1 plays the
// service (the entry address with its token, redirected to "/"), and its page offers links
// that the test clicks with the pointer. An https link opens outside through the desktop,
// here a private XDG set-up whose https handler is a script that writes down what it got;
// a link elsewhere, window.open and a scripted navigation are refused and the page stays.
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <mutex>
#include <sstream>
#include <thread>
#include <vector>

#include "app/service/byte_range.h"
#include "app/service/server.h"
#include "platform/window.h"
#include "testing/service_client.h"
#include "testing/test_files.h"
#include "tests/app/child_process.h"
#include "tests/app/gui_leaks.h"

// Sanitizer builds: what GTK and WebKit keep until exit is theirs, and the launch of the
// desktop's handler, whose formatted strings GIO keeps with frames the sanitizer cannot name.
extern "C" const char* __lsan_default_suppressions() {
  static const std::string rules = std::string(kGuiLeakSuppressions) + "leak:__vasprintf_internal\n";
  return rules.c_str();
}

namespace kelvane {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

constexpr char kToken[] = "entry-token-0123456789";
constexpr char kPage[] =
    "<!doctype html><title>links</title><style>a{position:fixed;inset:0;display:block;font:40px sans-serif}"
    "</style><body><script src=\"/links.js\"></script></body>";
// Each step shows one link over the whole window; the test clicks it, the page says so and
// moves on to the next step a moment later, if it is still there.
constexpr char kScript[] = R"JS(
'use strict';
const report = (name, detail) => fetch('/report?name=' + name + '&detail=' + encodeURIComponent(detail || ''));
report('history', history.length + ' ' + location.href);
const steps = [
  { id: 'outside', href: 'https://example.test/notes?from=window', target: '_blank' },
  { id: 'same-tab', href: 'https://example.test/same-tab' },
  { id: 'foreign', href: 'http://192.0.2.1/elsewhere' },
];
let at = 0;
function show() {
  document.body.querySelectorAll('a').forEach((a) => a.remove());
  if (at >= steps.length) {
    try { window.open('https://example.test/popup'); } catch (e) {}
    location.assign('https://example.test/scripted');
    setTimeout(() => report('alive', String(history.length)), 1500);
    return;
  }
  const s = steps[at];
  const a = document.createElement('a');
  a.href = s.href;
  a.textContent = s.id;
  if (s.target) a.target = s.target;
  a.addEventListener('click', () => {
    report('clicked', s.id);
    at++;
    setTimeout(show, 1200);
  });
  document.body.appendChild(a);
  report('ready', s.id);
}
show();
)JS";



TEST(WindowLinks, HttpsLinksOpenOutsideAndNothingElseLeavesThePages) {
  const char* display = std::getenv("DISPLAY");
  if (!display || !*display) GTEST_SKIP() << "no display";
  if (std::system("command -v xdotool >/dev/null") != 0) GTEST_SKIP() << "no xdotool";
  const fs::path root = makeTempFolder("kelvane-links");
  // The desktop's https handler: a script that writes down each address it is given.
  const fs::path opened = root / "opened.txt";
  fs::create_directories(root / "data" / "applications");
  fs::create_directories(root / "config");
  {
    std::ofstream(root / "record.sh") << "#!/bin/sh\nprintf '%s\\n' \"$1\" >> '" << opened.string() << "'\n";
    fs::permissions(root / "record.sh", fs::perms::owner_all);
    std::ofstream(root / "data" / "applications" / "kelvane-test-open.desktop")
        << "[Desktop Entry]\nType=Application\nName=Test browser\nExec=" << (root / "record.sh").string()
        << " %u\nMimeType=x-scheme-handler/https;\n";
    std::ofstream(root / "config" / "mimeapps.list")
        << "[Default Applications]\nx-scheme-handler/https=kelvane-test-open.desktop\n";
  }
  ::setenv("XDG_DATA_HOME", (root / "data").c_str(), 1);
  // The system's folders stay (GSettings schemas live there); the private default wins.
  const char* dirs = std::getenv("XDG_DATA_DIRS");
  ::setenv("XDG_DATA_DIRS", ((root / "data").string() + ":" + (dirs && *dirs ? dirs : "/usr/local/share:/usr/share")).c_str(), 1);
  ::setenv("XDG_CONFIG_HOME", (root / "config").c_str(), 1);
  ::setenv("GIO_USE_PORTALS", "0", 1);

  std::mutex mu;
  std::vector<std::pair<std::string, std::string>> reports;  // guarded by mu
  int entryHits = 0;                                         // guarded by mu
  platform::DoneSignal done;
  auto server = Server::listenLoopback();
  ASSERT_TRUE(server);
  std::thread serving([&] {
    (void)(*server)->serve([&](Request& req) {
      std::lock_guard lock(mu);
      if (req.path == "/report") {
        reports.emplace_back(req.queryValue("name"), req.queryValue("detail"));
        return plainText(200, "ok");
      }
      if (req.path == "/" && !req.queryValue("t").empty()) {
        ++entryHits;
        Response r = plainText(302, "");
        r.set("Location", "/");
        return r;
      }
      if (req.path == "/") return bytesResponse(req, kPage, "text/html; charset=utf-8");
      if (req.path == "/links.js") return bytesResponse(req, kScript, "text/javascript; charset=utf-8");
      return plainText(404, "404 page not found");
    });
  });
  const auto has = [&](const std::string& name, const std::string& detail) {
    std::lock_guard lock(mu);
    for (const auto& r : reports)
      if (r.first == name && (detail.empty() || r.second == detail)) return true;
    return false;
  };
  const auto waitFor = [&](const std::function<bool()>& ok, std::chrono::milliseconds limit) {
    for (auto end = std::chrono::steady_clock::now() + limit; std::chrono::steady_clock::now() < end;) {
      if (ok()) return true;
      std::this_thread::sleep_for(100ms);
    }
    return ok();
  };

  std::string failure;
  std::thread driver([&] {
    std::string id;
    for (int i = 0; i < 100 && id.empty(); ++i) {
      id = testing::captureOutput("xdotool search --name '^Kelvane links test$' 2>/dev/null | head -n1");
      if (id.empty()) std::this_thread::sleep_for(100ms);
    }
    id.erase(id.find_last_not_of("\n") + 1);
    // Other tests' windows may share the display: ours is raised before each click.
    const auto click = [&] {
      return std::system(("xdotool windowraise " + id + " mousemove --window " + id + " 300 200 click 1").c_str()) == 0;
    };
    for (const char* step : {"outside", "same-tab", "foreign"}) {
      if (id.empty() || !waitFor([&] { return has("ready", step); }, 15s)) {
        failure = std::string("the page never offered ") + step;
        break;
      }
      std::this_thread::sleep_for(300ms);
      bool clicked = false;
      for (int tries = 0; tries < 3 && !clicked; ++tries) clicked = click() && waitFor([&] { return has("clicked", step); }, 3s);
      if (!clicked) {
        failure = std::string("the click on ") + step + " never reached the page";
        break;
      }
    }
    if (failure.empty() && !waitFor([&] { return has("alive", ""); }, 10s)) failure = "the page left the window";
    // Time for a late launch of the handler to show up.
    std::this_thread::sleep_for(1s);
    done.set();
  });
  const platform::WindowOptions options{.title = "Kelvane links test",
                                        .width = 600,
                                        .height = 400,
                                        .webDataFolder = root / "web",
                                        .iconPNG = {},
                                        .url = "http://" + (*server)->host() + "/?t=" + kToken};
  const Status shown = platform::openWindow(options, done);
  driver.join();
  (*server)->close();
  serving.join();
  ASSERT_TRUE(shown) << shown.error().message;
  EXPECT_EQ(failure, "");

  // The entry address was asked for once and is not in the page's history.
  EXPECT_EQ(entryHits, 1);
  EXPECT_TRUE(has("history", "1 http://" + (*server)->host() + "/")) << "history as the page saw it";
  EXPECT_TRUE(has("alive", "1")) << "scripted navigations added nothing to the history";
  // The two clicked https links went to the desktop's browser, nothing else did.
  waitFor([&] { return testing::readFile(opened).find("same-tab") != std::string::npos; }, 3s);
  EXPECT_EQ(testing::readFile(opened), "https://example.test/notes?from=window\nhttps://example.test/same-tab\n");
  fs::remove_all(root);
}

}  // namespace
}  // namespace kelvane
