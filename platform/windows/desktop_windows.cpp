#include "platform/desktop_commands.h"
#include "platform/platform.h"
#include "platform/windows/win32.h"

namespace kelvane::platform {

// PowerShell with the WScript.Shell object makes the Start-menu shortcut; the path goes
// only through the environment, so no quoting of it is ever needed.
Status shortcut(const std::filesystem::path& appPath, bool remove,
                std::span<const unsigned char> /*iconPNG: the executable carries its icon*/) {
  const auto environment =
      environmentWithInstallExe(win::inheritedEnvironment(), pathText(appPath));
  return win::runHidden("powershell.exe", shortcutArguments(remove), &environment);
}

Status writeUninstallValue(std::string_view name, std::string_view data) {
  return hidden("reg.exe", regAddArguments(name, data));
}

Status deleteUninstallEntry() { return hidden("reg.exe", regDeleteArguments()); }

}  // namespace kelvane::platform
