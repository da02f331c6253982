#include <mutex>
#include <utility>

#include "platform/platform.h"
#include "platform/windows/win32.h"

namespace kelvane::platform {
namespace {

// The console calls its control handler on a thread of its own; the callback is reached
// through this global, guarded by its mutex.
std::mutex stopMu;
std::function<void()>* stopCallback = nullptr;  // guarded by stopMu

BOOL WINAPI onConsoleControl(DWORD event) {
  if (event != CTRL_C_EVENT && event != CTRL_BREAK_EVENT && event != CTRL_CLOSE_EVENT) {
    return FALSE;
  }
  std::function<void()> run;
  {
    const std::lock_guard<std::mutex> lock(stopMu);
    if (stopCallback == nullptr || !*stopCallback) return FALSE;
    run = std::exchange(*stopCallback, nullptr);  // once
  }
  run();
  return TRUE;
}

}  // namespace

struct StopSignals::Impl {
  std::function<void()> onStop;
};

StopSignals::StopSignals() : impl_(std::make_unique<Impl>()) {
  SetConsoleCtrlHandler(onConsoleControl, TRUE);
}

void StopSignals::watch(std::function<void()> onStop) {
  const std::lock_guard<std::mutex> lock(stopMu);
  impl_->onStop = std::move(onStop);
  stopCallback = &impl_->onStop;
}

StopSignals::~StopSignals() {
  SetConsoleCtrlHandler(onConsoleControl, FALSE);
  const std::lock_guard<std::mutex> lock(stopMu);
  stopCallback = nullptr;
}

}  // namespace kelvane::platform
