#include <mutex>

#include "platform/platform.h"
#include "platform/windows/win32.h"

namespace kelvane::platform {
namespace {

using MessageBoxWFunction = int(WINAPI*)(HWND, LPCWSTR, LPCWSTR, UINT);

// user32 and MessageBoxW are looked up by name once, at the first message.
MessageBoxWFunction messageBoxW() {
  static MessageBoxWFunction function = nullptr;
  static std::once_flag once;
  std::call_once(once, [] {
    if (HMODULE user32 = ::LoadLibraryW(L"user32.dll")) {
      // Through the generic function pointer type, which GCC accepts as a cast target.
      function = reinterpret_cast<MessageBoxWFunction>(
          reinterpret_cast<void (*)()>(::GetProcAddress(user32, "MessageBoxW")));
    }
  });
  return function;
}

}  // namespace

bool messageOnTerminal() { return false; }

int message(std::string_view title, std::string_view text, int flags) {
  const MessageBoxWFunction show = messageBoxW();
  if (!show) return 0;
  // A text that cannot be converted is shown as no text.
  const auto wideTitle = win::widen(title);
  const auto wideText = win::widen(text);
  return show(nullptr, wideText ? wideText->c_str() : nullptr,
              wideTitle ? wideTitle->c_str() : nullptr, static_cast<UINT>(flags));
}

}  // namespace kelvane::platform
