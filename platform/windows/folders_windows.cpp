#include "platform/windows/win32.h"

#include <shlobj.h>

#include "platform/platform.h"

namespace kelvane::platform {

// %LOCALAPPDATA% as the setup program reads it: the variable itself, or an empty path.
Result<std::filesystem::path> localDataFolder() {
  std::wstring value(32767, L'\0');
  const DWORD n = ::GetEnvironmentVariableW(L"LOCALAPPDATA", value.data(), static_cast<DWORD>(value.size()));
  if (n == 0 || n >= value.size()) return std::filesystem::path();
  value.resize(n);
  return std::filesystem::path(value);
}

// The known folder behind %AppData%.
Result<std::filesystem::path> roamingConfigFolder() {
  wchar_t* path = nullptr;
  const HRESULT hr = ::SHGetKnownFolderPath(FOLDERID_RoamingAppData, 0, nullptr, &path);
  if (FAILED(hr)) {
    if (path) ::CoTaskMemFree(path);
    return win::windowsError("roaming application data folder", static_cast<DWORD>(hr));
  }
  std::filesystem::path out(path);
  ::CoTaskMemFree(path);
  return out;
}

// Access is governed by the per-user folder's own ACL; there is no mode to set.
Status createPrivateFolder(const std::filesystem::path& dir) {
  std::filesystem::path partial;
  for (const auto& part : dir) {
    partial /= part;
    const DWORD attributes = ::GetFileAttributesW(partial.c_str());
    if (attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY)) continue;
    if (!::CreateDirectoryW(partial.c_str(), nullptr) && ::GetLastError() != ERROR_ALREADY_EXISTS) {
      return win::lastError("mkdir " + pathText(partial));
    }
  }
  const DWORD attributes = ::GetFileAttributesW(dir.c_str());
  if (attributes == INVALID_FILE_ATTRIBUTES) return win::lastError("mkdir " + pathText(dir));
  if (!(attributes & FILE_ATTRIBUTE_DIRECTORY)) return win::windowsError("mkdir " + pathText(dir), ERROR_DIRECTORY);
  return {};
}

}  // namespace kelvane::platform
