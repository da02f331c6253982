// The application's window: a native window hosting the system's web view (WebView2 on
// Windows, WebKitGTK on Linux), showing the pages of the local service. `openWindow` runs
// the window and its message loop on the calling thread; `DoneSignal` is safe for
// concurrent use and is how another thread ends the window.
#pragma once

#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <string>
#include <string_view>

#include "app/base/error.h"

namespace kelvane::platform {

// A one-shot event: set once, waited on by anyone.
class DoneSignal {
 public:
  void set() {
    {
      std::lock_guard lock(mu_);
      set_ = true;
    }
    cv_.notify_all();
  }
  [[nodiscard]] bool isSet() const {
    std::lock_guard lock(mu_);
    return set_;
  }
  void wait() const {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return set_; });
  }

 private:
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  bool set_ = false;  // guarded by mu_
};

struct WindowOptions {
  std::string title;
  int width = 0;   // client area, in pixels
  int height = 0;
  std::filesystem::path webDataFolder;  // the web view's profile, cache and storage
  std::string_view iconPNG;             // the window's icon as PNG bytes; empty for none
  std::string url;                      // the first page
};

// Opens a centred window with developer tools off and the focus on the web view, loads
// `url`, and runs until the user closes the window or `done` is set. Fails with a
// sentence for the user when the web view cannot be created.
[[nodiscard]] Status openWindow(const WindowOptions& options, const DoneSignal& done);

}  // namespace kelvane::platform
