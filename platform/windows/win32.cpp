/*
 * Implements the helpers that the Windows sources share. Text goes through the two converters on
 * its way to and from the system, and failures become errors carrying the system's own wording.
 * Running a program builds on both: the name is resolved to a file, the command line and
 * environment are converted, then the call blocks until the child ends.
 */
#include "platform/windows/win32.h"

#include <bcrypt.h>
#include <cwchar>

#include "platform/desktop_commands.h"
#include "platform/platform.h"

namespace kelvane::platform::win {

Result<std::wstring> widen(std::string_view text) {
  if (text.find('\0') != std::string_view::npos) return invalid("text holds a zero character");
  // MultiByteToWideChar treats a zero length as an error, so empty text is answered here.
  if (text.empty()) return std::wstring();
  const int size = static_cast<int>(text.size());
  // The first call only measures, the second fills. With an explicit length, no terminator is
  // counted in the result.
  const int n = ::MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, text.data(), size, nullptr, 0);
  if (n <= 0) return invalid("text is not UTF-8");
  std::wstring out(static_cast<std::size_t>(n), L'\0');
  ::MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, text.data(), size, out.data(), n);
  return out;
}

std::string narrow(std::wstring_view text) {
  if (text.empty()) return {};
  const int size = static_cast<int>(text.size());
  // Without the strict flag, an unpaired surrogate becomes the replacement character instead of
  // failing the conversion.
  const int n = ::WideCharToMultiByte(CP_UTF8, 0, text.data(), size, nullptr, 0, nullptr, nullptr);
  std::string out(static_cast<std::size_t>(n > 0 ? n : 0), '\0');
  if (n > 0) ::WideCharToMultiByte(CP_UTF8, 0, text.data(), size, out.data(), n, nullptr, nullptr);
  return out;
}

std::filesystem::path utf8Path(std::string_view text) {
  // The char8_t string makes the path read the bytes as UTF-8; plain char would be read in the
  // system's code page.
  return std::filesystem::path(std::u8string(text.begin(), text.end()));
}

std::unexpected<Error> windowsError(const std::string& what, DWORD code) {
  wchar_t* buffer = nullptr;
  const DWORD n = ::FormatMessageW(
      FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
      nullptr, code, 0, reinterpret_cast<wchar_t*>(&buffer), 0, nullptr);
  std::string text = n > 0 ? narrow(std::wstring_view(buffer, n)) : "error " + std::to_string(code);
  if (buffer) ::LocalFree(buffer);
  // System messages end in a line break, which would otherwise split the error text.
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r' || text.back() == ' '))
    text.pop_back();
  return internal(what + ": " + text);
}

std::unexpected<Error> lastError(const std::string& what) {
  return windowsError(what, ::GetLastError());
}

std::string randomName() {
  unsigned char bytes[8];
  if (!BCRYPT_SUCCESS(
          ::BCryptGenRandom(nullptr, bytes, sizeof bytes, BCRYPT_USE_SYSTEM_PREFERRED_RNG))) {
    // Without a random source the names could collide; the callers retry on a collision,
    // so mixing in the clock and process id is enough here.
    const auto t =
        ::GetTickCount64() ^ (static_cast<unsigned long long>(::GetCurrentProcessId()) << 32);
    // Lowest byte first: a value of 0x1234 gives bytes 34, 12 and six zeros, so the name reads
    // 3412000000000000.
    for (int i = 0; i < 8; ++i) bytes[i] = static_cast<unsigned char>(t >> (8 * i));
  }
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  for (unsigned char b : bytes) {
    out += kDigits[b >> 4];
    out += kDigits[b & 0x0f];
  }
  return out;
}

std::vector<std::string> inheritedEnvironment() {
  std::vector<std::string> out;
  wchar_t* block = ::GetEnvironmentStringsW();
  if (!block) return out;
  // The block is a run of zero-terminated entries closed by an empty one; each step skips an entry
  // and its terminator.
  for (const wchar_t* p = block; *p; p += std::wcslen(p) + 1) out.push_back(narrow(p));
  ::FreeEnvironmentStringsW(block);
  return out;
}

namespace {

// A bare program name is looked up on PATH only (not in the current or the program's own
// folder, where a planted reg.exe or powershell.exe could sit).
Result<std::wstring> resolveProgram(std::string_view program) {
  auto name = widen(program);
  if (!name) return std::unexpected(name.error());
  // A name with a separator or a drive colon is already a path and is used as given, without a
  // search.
  if (name->find_first_of(L"\\/:") != std::wstring::npos) return *name;
  std::wstring path(32767, L'\0');
  const DWORD pathLength =
      ::GetEnvironmentVariableW(L"PATH", path.data(), static_cast<DWORD>(path.size()));
  path.resize(pathLength < path.size() ? pathLength : 0);
  std::wstring found(MAX_PATH, L'\0');
  for (;;) {
    const DWORD n = ::SearchPathW(path.c_str(), name->c_str(), L".exe",
                                  static_cast<DWORD>(found.size()), found.data(), nullptr);
    if (n == 0) return lastError("start " + std::string(program));
    if (n < found.size()) {
      found.resize(n);
      return found;
    }
    // When the buffer is too small, n is the size needed, terminator included, so the next round
    // fits.
    found.resize(n);
  }
}

}  // namespace

Status runHidden(std::string_view program, const std::vector<std::string>& args,
                 const std::vector<std::string>* environment) {
  const std::string name(program);
  // The resolved file is passed as the application name, so CreateProcessW does no search of its
  // own from the command line.
  auto application = resolveProgram(program);
  if (!application) return std::unexpected(application.error());
  auto commandLine = widen(windowsCommandLine(program, args));
  if (!commandLine) return std::unexpected(commandLine.error());

  // Each entry ends in a zero and one more closes the block: A=1 and B=2 become A=1, zero, B=2,
  // zero, zero.
  std::wstring block;
  if (environment) {
    for (const auto& entry : *environment) {
      auto wide = widen(entry);
      if (!wide) return std::unexpected(wide.error());
      block += *wide;
      block += L'\0';
    }
    block += L'\0';
  }

  STARTUPINFOW startup{};
  startup.cb = sizeof startup;
  startup.dwFlags = STARTF_USESHOWWINDOW;
  startup.wShowWindow = SW_HIDE;
  PROCESS_INFORMATION process{};
  if (!::CreateProcessW(application->c_str(), commandLine->data(), nullptr, nullptr, FALSE,
                        environment ? CREATE_UNICODE_ENVIRONMENT : 0,
                        environment ? block.data() : nullptr, nullptr, &startup, &process)) {
    return lastError("start " + name);
  }
  ::CloseHandle(process.hThread);
  ::WaitForSingleObject(process.hProcess, INFINITE);
  DWORD code = 1;
  const BOOL gotCode = ::GetExitCodeProcess(process.hProcess, &code);
  // Saved before CloseHandle, which may overwrite the thread's last error.
  const DWORD err = ::GetLastError();
  ::CloseHandle(process.hProcess);
  if (!gotCode) return windowsError("wait " + name, err);
  if (code != 0) return internal(name + ": exit status " + std::to_string(code));
  return {};
}

}  // namespace kelvane::platform::win
