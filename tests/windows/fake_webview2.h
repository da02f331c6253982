// What the stand-in WebView2 loader (fake_webview2_loader.cpp) saw the window ask for.
#pragma once

#include <string>

#include "platform/windows/win32.h"

namespace kelvane::testing {

struct FakeWebViewRecord {
  std::wstring userDataFolder;
  std::wstring windowTitle;  // of the parent window, when the controller was asked for
  RECT clientArea{};         // of the parent window, likewise
  bool hasIcon = false;
  HWND parent = nullptr;
  RECT bounds{};
  int boundsSet = 0;
  int focusMoves = 0;
  bool visible = false;
  int devToolsEnabled = -1;  // -1: never set
  std::wstring navigated;
  bool closed = false;
};

}  // namespace kelvane::testing
