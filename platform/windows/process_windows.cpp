/*
 * Covers the running process and the programs it starts: its own path, its arguments as UTF-8, and
 * child processes. One way of starting waits for a hidden program through the shared helper, the
 * other launches a program and returns at once.
 */
#include "platform/windows/win32.h"

#include <shellapi.h>

#include "platform/desktop_commands.h"
#include "platform/platform.h"

namespace kelvane::platform {

void prepareProcess() {}

Result<std::filesystem::path> executablePath() {
  std::wstring buffer(MAX_PATH, L'\0');
  for (;;) {
    const DWORD n = ::GetModuleFileNameW(nullptr, buffer.data(), static_cast<DWORD>(buffer.size()));
    if (n == 0) return win::lastError("executable path");
    // A result equal to the buffer size means the path was cut, so the buffer doubles and the call
    // repeats: 260, 520, 1040.
    if (n < buffer.size()) {
      buffer.resize(n);
      return std::filesystem::path(buffer);
    }
    buffer.resize(buffer.size() * 2);
  }
}

std::vector<std::string> commandLineArguments(int, char**) {
  std::vector<std::string> args;
  int count = 0;
  wchar_t** argv = ::CommandLineToArgvW(::GetCommandLineW(), &count);
  if (!argv) return args;
  // Starts at 1 to leave out the program's own name.
  for (int i = 1; i < count; ++i) args.push_back(win::narrow(argv[i]));
  ::LocalFree(argv);
  return args;
}

Status hidden(std::string_view program, const std::vector<std::string>& args) {
  return win::runHidden(program, args, nullptr);
}

Status startProcess(const std::filesystem::path& program, const std::filesystem::path& workDir) {
  auto commandLine = win::widen(windowsCommandLine(pathText(program), {}));
  if (!commandLine) return std::unexpected(commandLine.error());
  STARTUPINFOW startup{};
  startup.cb = sizeof startup;
  PROCESS_INFORMATION process{};
  // CreateProcessW may write into the command line, hence the mutable buffer.
  if (!::CreateProcessW(program.c_str(), commandLine->data(), nullptr, nullptr, FALSE, 0, nullptr,
                        workDir.c_str(), &startup, &process)) {
    return win::lastError("start " + pathText(program));
  }
  ::CloseHandle(process.hThread);
  ::CloseHandle(process.hProcess);
  return {};
}

// The heap's own decommitting is left to it.
void releaseFreedMemory() {}

}  // namespace kelvane::platform
