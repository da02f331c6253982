// User data protection on Windows: the system's per-user data protection (DPAPI), never
// with a prompt.
#include "platform/windows/win32.h"
// clang-format off
#include <wincrypt.h>
// clang-format on

#include <memory>
#include <string>

#include "platform/platform.h"

namespace kelvane::platform {

Result<std::string> protectData(std::string_view data, bool protect, const ProtectionOptions&) {
  if (data.empty()) return makeError(ErrorKind::invalid, kProtectEmpty);
  DATA_BLOB in{static_cast<DWORD>(data.size()),
               reinterpret_cast<BYTE*>(const_cast<char*>(data.data()))};
  DATA_BLOB out{0, nullptr};
  const BOOL ok = protect ? ::CryptProtectData(&in, nullptr, nullptr, nullptr, nullptr,
                                               CRYPTPROTECT_UI_FORBIDDEN, &out)
                          : ::CryptUnprotectData(&in, nullptr, nullptr, nullptr, nullptr,
                                                 CRYPTPROTECT_UI_FORBIDDEN, &out);
  if (!ok) {
    const DWORD code = ::GetLastError();
    return makeError(ErrorKind::internal, kProtectUnavailable,
                     (protect ? "CryptProtectData: " : "CryptUnprotectData: ") +
                         std::to_string(code));
  }
  // From here on the system's buffer is released on every path, a failed copy included.
  const auto release = [](DATA_BLOB* blob) {
    if (blob->pbData == nullptr) return;
    ::SecureZeroMemory(blob->pbData, blob->cbData);
    ::LocalFree(blob->pbData);
  };
  const std::unique_ptr<DATA_BLOB, decltype(release)> held(&out, release);
  if (out.pbData == nullptr) return makeError(ErrorKind::internal, kProtectUnavailable);
  return std::string(reinterpret_cast<const char*>(out.pbData), out.cbData);
}

}  // namespace kelvane::platform
