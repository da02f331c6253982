// The command lines the Windows desktop integration runs, built as plain data so that the
// same code is checked on every platform: reg.exe argument vectors, the two PowerShell
// scripts, the environment handed to PowerShell and the Windows command-line quoting.
// Pure functions, safe for concurrent use; results are owned by the caller.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace kelvane::platform {

inline constexpr std::string_view kUninstallKey =
    "HKCU\\Software\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\KelvanePodcasts";
// The application path reaches PowerShell only through this variable, never inside the
// script text, so the path needs no quoting for PowerShell.
inline constexpr std::string_view kInstallExeVariable = "KELVANE_INSTALL_EXE";

// "add", key, "/v", name, "/t", "REG_SZ", "/d", data, "/f".
[[nodiscard]] std::vector<std::string> regAddArguments(std::string_view name,
                                                       std::string_view data);
// "delete", key, "/f".
[[nodiscard]] std::vector<std::string> regDeleteArguments();

[[nodiscard]] std::string_view shortcutScript(bool remove);
// "-NoProfile", "-NonInteractive", "-Command", and the script.
[[nodiscard]] std::vector<std::string> shortcutArguments(bool remove);
// `inherited` ("NAME=value" entries) with "KELVANE_INSTALL_EXE=" + appPath appended last.
// Earlier entries of that name (compared without case, as Windows does) are dropped so
// the appended one is the only one and wins.
[[nodiscard]] std::vector<std::string> environmentWithInstallExe(std::vector<std::string> inherited,
                                                                 std::string_view appPath);

// One argument quoted so that CommandLineToArgvW and the C runtime read it back unchanged
// (blanks, tabs, double quotes and backslashes before them). Works on UTF-8 bytes;
// non-ASCII text passes through untouched.
[[nodiscard]] std::string quoteWindowsArgument(std::string_view arg);
// The whole command line: the program name (quoted when it holds blanks; Windows file
// names cannot hold double quotes) followed by each quoted argument.
[[nodiscard]] std::string windowsCommandLine(std::string_view program,
                                             const std::vector<std::string>& args);

}  // namespace kelvane::platform
