#include "platform/platform.h"
#include "platform/windows/win32.h"

namespace kelvane::platform {
namespace {

// The exclusive open is the lock: share mode 0 refuses every other opener, in this
// process or another, until the handle is closed.
class HandleLock final : public LockHandle {
 public:
  explicit HandleLock(HANDLE h) : h_(h) {}
  ~HandleLock() override { ::CloseHandle(h_); }
  HandleLock(const HandleLock&) = delete;
  HandleLock& operator=(const HandleLock&) = delete;

 private:
  HANDLE h_;
};

}  // namespace

Result<std::unique_ptr<LockHandle>> lockApp(const std::filesystem::path& path) {
  const HANDLE h = ::CreateFileW(path.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr,
                                 OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) {
    const DWORD code = ::GetLastError();
    auto e = win::lastError("open " + pathText(path));
    if (code == ERROR_SHARING_VIOLATION || code == ERROR_LOCK_VIOLATION) e.error().detail = kLockHeld;
    return e;
  }
  return std::make_unique<HandleLock>(h);
}

}  // namespace kelvane::platform
