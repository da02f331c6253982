/*
 * Builds the text of commands without running any of them. The argument builders return separate,
 * unquoted arguments, and windowsCommandLine joins such a list into one string, passing each
 * argument through quoteWindowsArgument. The shortcut scripts read the application path from an
 * environment variable, so they work only in a process whose environment came from
 * environmentWithInstallExe.
 */
#include "platform/desktop_commands.h"

#include <algorithm>

namespace kelvane::platform {
namespace {

// Stop turns any error into a terminating one, so a failed deletion ends the script as a failure.
// Test-Path lets an absent shortcut count as success. The path expression must stay the same as in
// kCreateScript, or removal would miss the created file.
constexpr std::string_view kRemoveScript =
    "$ErrorActionPreference='Stop'; $w=New-Object -ComObject WScript.Shell; "
    "$p=Join-Path $w.SpecialFolders.Item('Programs') 'Kelvane Podcasts.lnk'; "
    "if(Test-Path -LiteralPath $p){Remove-Item -LiteralPath $p -Force}";
constexpr std::string_view kCreateScript =
    "$ErrorActionPreference='Stop'; $w=New-Object -ComObject WScript.Shell; "
    "$p=Join-Path $w.SpecialFolders.Item('Programs') 'Kelvane Podcasts.lnk'; "
    "$s=$w.CreateShortcut($p); $s.TargetPath=$env:KELVANE_INSTALL_EXE; "
    "$s.WorkingDirectory=Split-Path $env:KELVANE_INSTALL_EXE; "
    "$s.IconLocation=$env:KELVANE_INSTALL_EXE+',0'; $s.Save()";

char asciiUpper(char c) { return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c; }

bool sameNameIgnoringCase(std::string_view entry, std::string_view name) {
  // The size test keeps the index in range, and requiring '=' right after the name rejects longer
  // names: KELVANE_INSTALL_EXE2=x does not match.
  if (entry.size() <= name.size() || entry[name.size()] != '=') return false;
  return std::equal(name.begin(), name.end(), entry.begin(),
                    [](char a, char b) { return asciiUpper(a) == asciiUpper(b); });
}

}  // namespace

std::vector<std::string> regAddArguments(std::string_view name, std::string_view data) {
  return {"add", std::string(kUninstallKey), "/v", std::string(name), "/t", "REG_SZ",
          "/d",  std::string(data),          "/f"};
}

std::vector<std::string> regDeleteArguments() {
  return {"delete", std::string(kUninstallKey), "/f"};
}

std::string_view shortcutScript(bool remove) { return remove ? kRemoveScript : kCreateScript; }

std::vector<std::string> shortcutArguments(bool remove) {
  return {"-NoProfile", "-NonInteractive", "-Command", std::string(shortcutScript(remove))};
}

std::vector<std::string> environmentWithInstallExe(std::vector<std::string> inherited,
                                                   std::string_view appPath) {
  std::erase_if(inherited,
                [](const std::string& e) { return sameNameIgnoringCase(e, kInstallExeVariable); });
  inherited.push_back(std::string(kInstallExeVariable) + "=" + std::string(appPath));
  return inherited;
}

std::string quoteWindowsArgument(std::string_view arg) {
  if (!arg.empty() && arg.find_first_of(" \t\n\v\"") == std::string_view::npos)
    return std::string(arg);
  std::string out = "\"";
  std::size_t backslashes = 0;
  for (char c : arg) {
    // Held back until the next character shows whether the run must be doubled. For a\"b the run
    // of 1 becomes 2 * 1 + 1 = 3 backslashes before the quote.
    if (c == '\\') {
      ++backslashes;
      continue;
    }
    // Backslashes are literal unless a double quote follows them: then each is doubled
    // and the quote itself escaped.
    if (c == '"')
      out.append(2 * backslashes + 1, '\\');
    else
      out.append(backslashes, '\\');
    backslashes = 0;
    out += c;
  }
  // Trailing backslashes are doubled so they do not escape the closing quote.
  out.append(2 * backslashes, '\\');
  out += '"';
  return out;
}

std::string windowsCommandLine(std::string_view program, const std::vector<std::string>& args) {
  // The program name skips quoteWindowsArgument because Windows parses the first item differently:
  // backslashes there are literal, even before the closing quote.
  std::string line = program.find_first_of(" \t") == std::string_view::npos
                         ? std::string(program)
                         : "\"" + std::string(program) + "\"";
  for (const auto& arg : args) line += " " + quoteWindowsArgument(arg);
  return line;
}

}  // namespace kelvane::platform
