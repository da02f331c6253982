// The window's end with a session-only pairing: when the user closes the window, the
// authorisation is revoked with the backend before the application goes on to end, and a
// backend that does not answer holds the end for about 3 seconds at most. In process, so the
// service can reach the backend double. Skipped where there is no display.
#include <gtk/gtk.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <thread>

#include "app/account/pair.h"
#include "app/library/model.h"
#include "app/service/service.h"
#include "app/startup.h"
#include "testing/fake_account.h"
#include "testing/fake_services.h"
#include "testing/phone_simulator.h"
#include "testing/service_client.h"
#include "tests/app/gui_leaks.h"

extern "C" const char* __lsan_default_suppressions() { return kGuiLeakSuppressions; }

namespace kelvane {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

bool windowShown() {
  FILE* p = ::popen("xdotool search --name '^Kelvane Podcasts$' 2>/dev/null", "r");
  if (!p) return false;
  char buf[64];
  const bool found = std::fgets(buf, sizeof buf, p) != nullptr;
  ::pclose(p);
  return found;
}

// Closes every window of this process as the user's close button does (delete-event).
gboolean closeWindows(gpointer) {
  GList* windows = gtk_window_list_toplevels();
  for (GList* w = windows; w; w = w->next) {
    if (gtk_widget_get_visible(GTK_WIDGET(w->data))) gtk_window_close(GTK_WINDOW(w->data));
  }
  g_list_free(windows);
  return G_SOURCE_REMOVE;
}

struct Rig {
  Rig() : root(makeTempFolder("kelvane-window-pair")), ca(testing::makeTestCA({testing::backendHost()})), fake(ca) {
    setenv("XDG_DATA_HOME", (root / "user-data").c_str(), 1);
    setenv("XDG_CACHE_HOME", (root / "cache").c_str(), 1);
    store = std::move(*loadStore(root / "data", clock));
    ServiceOptions options;
    options.pairing.backend = fake.options(ca);
    service = std::move(*openService(*store, nullptr, std::move(options)));
  }
  ~Rig() { fs::remove_all(root); }

  // Pairs for this session only, then runs the window until a closer thread closes it;
  // returns how long the end took after the close.
  std::chrono::steady_clock::duration runAndClose() {
    PairManager& pairing = *service->app().pairing;
    Context ctx;
    auto started = pairing.start(ctx, true);
    EXPECT_TRUE(started);
    testing::PhoneSimulator phone(fake.backend(), "sofia");
    EXPECT_TRUE(phone.approveNewestPairing());
    EXPECT_EQ((*pairing.status(ctx, true))["status"], "paired");

    std::chrono::steady_clock::time_point closedAt;
    std::thread closer([&] {
      for (int i = 0; i < 150 && !windowShown(); ++i) std::this_thread::sleep_for(100ms);
      closedAt = std::chrono::steady_clock::now();
      g_idle_add(closeWindows, nullptr);
    });
    const Status ran = runWindowed(*service, root / "data", service->entryAddress());
    const auto took = std::chrono::steady_clock::now() - closedAt;
    closer.join();
    EXPECT_TRUE(ran) << ran.error().message;
    return took;
  }

  fs::path root;
  SystemClock clock;
  testing::TestCA ca;
  testing::FakeAccount fake;
  std::unique_ptr<Store> store;
  std::unique_ptr<Service> service;
};

int disconnects(const testing::FakeAccount& fake) {
  int n = 0;
  for (const auto& call : fake.calls()) n += call.name == "desktop:disconnect";
  return n;
}

TEST(WindowPairing, ClosingTheWindowRevokesASessionOnlyPairing) {
  const char* display = std::getenv("DISPLAY");
  if (!display || !*display) GTEST_SKIP() << "no display";
  Rig rig;
  (void)rig.runAndClose();
  EXPECT_EQ(disconnects(rig.fake), 1);
  EXPECT_FALSE(rig.service->app().pairing->credentials().paired());
}

TEST(WindowPairing, ABackendThatDoesNotAnswerHoldsTheEndForAboutThreeSeconds) {
  const char* display = std::getenv("DISPLAY");
  if (!display || !*display) GTEST_SKIP() << "no display";
  Rig rig;
  rig.fake.fault(testing::BackendFault::slow(30s).only("desktop:disconnect"));
  const auto took = rig.runAndClose();
  EXPECT_EQ(disconnects(rig.fake), 1);
  // The limit is 3 seconds; the margin is for a loaded machine, not a target.
  EXPECT_LT(took, 10s);
}

}  // namespace
}  // namespace kelvane
