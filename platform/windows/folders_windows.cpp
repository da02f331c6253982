#include "platform/windows/win32.h"

#include <shlobj.h>

#include "platform/platform.h"

namespace kelvane::platform {

// %LOCALAPPDATA%, read from the variable itself as the setup program is meant to.
Result<std::filesystem::path> localDataFolder() {
  std::wstring value(32767, L'\0');
  const DWORD n =
      ::GetEnvironmentVariableW(L"LOCALAPPDATA", value.data(), static_cast<DWORD>(value.size()));
  if (n == 0 || n >= value.size()) return internal("LOCALAPPDATA indisponível");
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

namespace {

bool isFolder(const std::filesystem::path& path) {
  const DWORD attributes = ::GetFileAttributesW(path.c_str());
  return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY);
}

}  // namespace

// Access is governed by the per-user folder's own ACL; there is no mode to set. Only the
// missing folders below the nearest existing one are created, so drive roots and network
// shares (redirected profiles) are never created or refused.
Status createPrivateFolder(const std::filesystem::path& dir) {
  std::vector<std::filesystem::path> missing;
  for (std::filesystem::path p = dir; !isFolder(p) && p.has_relative_path(); p = p.parent_path()) {
    missing.push_back(p);
  }
  for (auto it = missing.rbegin(); it != missing.rend(); ++it) {
    if (!::CreateDirectoryW(it->c_str(), nullptr) && ::GetLastError() != ERROR_ALREADY_EXISTS) {
      return win::lastError("mkdir " + pathText(*it));
    }
  }
  if (!isFolder(dir)) return win::windowsError("mkdir " + pathText(dir), ERROR_DIRECTORY);
  return {};
}

}  // namespace kelvane::platform
