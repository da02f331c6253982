// Helpers shared by the Win32 side of the platform layer: UTF-8 <-> UTF-16 conversion
// (every text handed to the system is UTF-16 with a terminating zero), the system's own
// wording for its error codes, random name parts, and running a program hidden.
// Internal to platform/windows/. Safe for concurrent use.
#pragma once

#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "app/base/error.h"

namespace kelvane::platform::win {

// Fails on ill-formed UTF-8 and on a zero character (the system would cut the text there).
[[nodiscard]] Result<std::wstring> widen(std::string_view text);
[[nodiscard]] std::string narrow(std::wstring_view text);
[[nodiscard]] std::filesystem::path utf8Path(std::string_view text);

// "what: <the system's message for code>".
[[nodiscard]] std::unexpected<Error> windowsError(const std::string& what, DWORD code);
[[nodiscard]] std::unexpected<Error> lastError(const std::string& what);

// 16 lower-case hexadecimal characters from the system's random source.
[[nodiscard]] std::string randomName();

// The process's own environment as "NAME=value" entries.
[[nodiscard]] std::vector<std::string> inheritedEnvironment();

// Starts `program` (a bare name is searched on PATH) with `args` quoted by the Windows
// rules, its window hidden, with `environment` (or the inherited one when null), and waits
// for it; an error when it cannot start or exits with a non-zero code.
[[nodiscard]] Status runHidden(std::string_view program, const std::vector<std::string>& args,
                               const std::vector<std::string>* environment);

}  // namespace kelvane::platform::win
