// The command lines of the Windows desktop integration, checked as data on any platform.
#include <gtest/gtest.h>

#include "platform/desktop_commands.h"

namespace kelvane::platform {
namespace {

using Args = std::vector<std::string>;
// The one key that both the add and the delete arguments must name. It has no blanks, so it stands
// unquoted in the expected command line.
const std::string kKey =
    "HKCU\\Software\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\KelvanePodcasts";

TEST(DesktopCommands, RegistryArguments) {
  // The path has a blank, so its quotes are part of the stored value itself.
  const std::string uninstall =
      "\"C:\\Users\\Zé\\AppData\\Local\\Programs\\Kelvane Podcasts\\KelvanePodcasts_Setup.exe\" "
      "--uninstall";
  EXPECT_EQ(regAddArguments("UninstallString", uninstall),
            (Args{"add", kKey, "/v", "UninstallString", "/t", "REG_SZ", "/d", uninstall, "/f"}));
  // Without /v the command names the key itself, so reg deletes it with its values; /f stops it
  // asking first.
  EXPECT_EQ(regDeleteArguments(), (Args{"delete", kKey, "/f"}));
  // The value's double quotes survive the trip through the command line.
  EXPECT_EQ(windowsCommandLine("reg.exe", regAddArguments("UninstallString", uninstall)),
            "reg.exe add " + kKey +
                " /v UninstallString /t REG_SZ /d "
                "\"\\\"C:\\Users\\Zé\\AppData\\Local\\Programs\\Kelvane "
                "Podcasts\\KelvanePodcasts_Setup.exe\\\" "
                "--uninstall\" /f");
}

TEST(DesktopCommands, ShortcutScriptsExactly) {
  // Test-Path guards the deletion, so an absent shortcut is no error, while 'Stop' makes a failing
  // cmdlet end the script.
  const std::string remove =
      "$ErrorActionPreference='Stop'; $w=New-Object -ComObject WScript.Shell; $p=Join-Path "
      "$w.SpecialFolders.Item('Programs') 'Kelvane Podcasts.lnk'; if(Test-Path -LiteralPath "
      "$p){Remove-Item -LiteralPath $p -Force}";
  // The target comes from an environment variable, not the script text, so quotes or dollar signs
  // in a path need no PowerShell escaping.
  const std::string create =
      "$ErrorActionPreference='Stop'; $w=New-Object -ComObject WScript.Shell; $p=Join-Path "
      "$w.SpecialFolders.Item('Programs') 'Kelvane Podcasts.lnk'; $s=$w.CreateShortcut($p); "
      "$s.TargetPath=$env:KELVANE_INSTALL_EXE; $s.WorkingDirectory=Split-Path "
      "$env:KELVANE_INSTALL_EXE; $s.IconLocation=$env:KELVANE_INSTALL_EXE+',0'; $s.Save()";
  EXPECT_EQ(shortcutArguments(true), (Args{"-NoProfile", "-NonInteractive", "-Command", remove}));
  EXPECT_EQ(shortcutArguments(false), (Args{"-NoProfile", "-NonInteractive", "-Command", create}));
}

TEST(DesktopCommands, InstallExeAppendedLastAndAlone) {
  const std::string path = "C:\\Users\\José \"Zé\"\\Kelvane Podcasts\\KelvanePodcasts.exe";
  // Windows variable names ignore case, so the lower-case entry must go. The entry that begins
  // with '=' stays, as does the one that only shares the prefix.
  EXPECT_EQ(environmentWithInstallExe({"Path=C:\\Windows", "kelvane_install_exe=C:\\evil.exe",
                                       "=C:=C:\\", "KELVANE_INSTALL_EXE_OTHER=kept"},
                                      path),
            (Args{"Path=C:\\Windows", "=C:=C:\\", "KELVANE_INSTALL_EXE_OTHER=kept",
                  "KELVANE_INSTALL_EXE=" + path}));
  EXPECT_EQ(environmentWithInstallExe({}, "x"), Args{"KELVANE_INSTALL_EXE=x"});
}

TEST(DesktopCommands, WindowsQuoting) {
  struct Case {
    const char* label;
    std::string arg;
    std::string quoted;
  };
  // Backslashes matter only before a quote: in "a\\"b" two become four and one more escapes the
  // quote, five in all. A trailing run is doubled only when a closing quote follows it.
  const Case cases[] = {
      {"plain", "/f", "/f"},
      {"empty", "", "\"\""},
      {"blanks, quotes and non-ASCII letters",
       "C:\\Users\\José \"Zé\" Ñoño\\Kelvane Podcasts\\KelvanePodcasts.exe",
       "\"C:\\Users\\José \\\"Zé\\\" Ñoño\\Kelvane Podcasts\\KelvanePodcasts.exe\""},
      {"backslashes before a quote are doubled", "a\\\\\"b", "\"a\\\\\\\\\\\"b\""},
      {"trailing backslash before the closing quote", "C:\\dir with blank\\",
       "\"C:\\dir with blank\\\\\""},
      {"backslashes without blanks stay as they are", "C:\\a\\b\\", "C:\\a\\b\\"},
      {"tab", "a\tb", "\"a\tb\""},
  };
  for (const auto& c : cases) EXPECT_EQ(quoteWindowsArgument(c.arg), c.quoted) << c.label;
  // The program is quoted by the same rule as its arguments.
  EXPECT_EQ(windowsCommandLine("C:\\Program Files\\x.exe", {"a b", "c"}),
            "\"C:\\Program Files\\x.exe\" \"a b\" c");
}

}  // namespace
}  // namespace kelvane::platform
