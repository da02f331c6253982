// Under Wine with a display, beside the stand-in WebView2 loader: the window is made with
// the given title, client size, icon and profile folder, hands the web view its bounds and
// the focus with developer tools off, navigates to the entry address, and ends when another
// thread sets `done`, closing the web view. The exit code says whether all passed.
#include <chrono>
#include <cstdio>
#include <thread>

#include "platform/platform.h"
#include "platform/window.h"
#include "platform/windows/win32.h"
#include "tests/windows/check.h"
#include "tests/windows/fake_webview2.h"

namespace {

using kelvane::testing::check;
using kelvane::testing::failures;

}  // namespace

int main() {
  using namespace kelvane;
  namespace fs = std::filesystem;
  const fs::path profile = fs::temp_directory_path() / platform::win::utf8Path("Zé") / "window2";
  const std::string url = "http://127.0.0.1:1/?t=" + std::string(64, 'a');
  platform::DoneSignal done;
  std::atomic<bool> navigated{false};
  const kelvane::testing::FakeWebViewRecord* seen = nullptr;

  // The service's side: once the page is asked for, it ends the window from its own thread.
  std::thread service([&] {
    for (int i = 0; i < 600; ++i) {
      if (HMODULE loader = ::GetModuleHandleW(L"WebView2Loader.dll")) {
        using Get = const void* (*)();
        const auto get = reinterpret_cast<Get>(
            reinterpret_cast<void (*)()>(::GetProcAddress(loader, "fakeWebViewRecord")));
        seen = get ? static_cast<const kelvane::testing::FakeWebViewRecord*>(get()) : nullptr;
        if (seen && !seen->navigated.empty()) {
          navigated = true;
          break;
        }
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    done.set();
  });
  const platform::WindowOptions options{.title = "Kelvane Podcasts",
                                        .width = 1350,
                                        .height = 880,
                                        .webDataFolder = profile,
                                        .iconPNG = {},
                                        .url = url};
  const Status shown = platform::openWindow(options, done);
  service.join();

  check(shown.has_value(), "the window opens and ends without error",
        shown ? "" : shown.error().message);
  check(navigated && seen, "the web view was asked for the entry address");
  if (!seen) return 1;
  check(seen->userDataFolder == profile.wstring(), "the profile folder",
        platform::win::narrow(seen->userDataFolder));
  check(seen->navigated == platform::win::widen(url).value(), "the entry address",
        platform::win::narrow(seen->navigated));
  check(seen->windowTitle == L"Kelvane Podcasts", "the title",
        platform::win::narrow(seen->windowTitle));
  check(seen->clientArea.right - seen->clientArea.left == 1350 &&
            seen->clientArea.bottom - seen->clientArea.top == 880,
        "the client area is 1350 by 880",
        std::to_string(seen->clientArea.right) + "x" + std::to_string(seen->clientArea.bottom));
  check(seen->hasIcon, "the window carries the executable's icon");
  check(seen->boundsSet > 0 && seen->bounds.right == seen->clientArea.right &&
            seen->bounds.bottom == seen->clientArea.bottom,
        "the web view fills the client area");
  check(seen->visible && seen->focusMoves > 0, "the web view is shown and has the focus");
  check(seen->devToolsEnabled == 0, "developer tools are off");
  check(seen->closed, "the web view is closed at the end");
  check(!::IsWindow(seen->parent), "the window is gone at the end");
  if (failures == 0) std::printf("window checks passed\n");
  return failures == 0 ? 0 : 1;
}
