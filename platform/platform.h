// The operating-system layer: every call the product makes into the system that is not
// plain portable C++ goes through here. One interface; platform/posix/ and
// platform/windows/ implement it. Functions are safe for concurrent use unless noted.
#pragma once

#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

#include "app/base/error.h"

namespace kelvane::platform {

// --- folders ---------------------------------------------------------------------------
// The per-user folder for local application data (%LOCALAPPDATA%; $XDG_DATA_HOME, else
// ~/.local/share).
[[nodiscard]] Result<std::filesystem::path> localDataFolder();
// The per-user roaming configuration folder (%AppData%; $XDG_CONFIG_HOME, else ~/.config).
[[nodiscard]] Result<std::filesystem::path> roamingConfigFolder();
// Creates `dir` with its parents; folders this call creates get owner-only access (0700).
[[nodiscard]] Status createPrivateFolder(const std::filesystem::path& dir);

// --- files -----------------------------------------------------------------------------
// Replaces `target` whole: writes a dot-prefixed temporary file in the same folder
// ("." + tempStem + "-" + random + ".tmp", owner-only), flushes it to disk, renames it
// over `target` and removes the temporary on every path. On failure `target` is as before.
[[nodiscard]] Status writeFileAtomic(const std::filesystem::path& target, std::string_view data,
                                     std::string_view tempStem);

// --- instance lock ---------------------------------------------------------------------
// An exclusively held lock file. Destroying the handle releases the lock; the file stays.
class LockHandle {
 public:
  virtual ~LockHandle() = default;
};
// Opens (creating if absent) `path` and holds it exclusively; fails with the system's
// error while another handle, in this process or another, holds it.
[[nodiscard]] Result<std::unique_ptr<LockHandle>> lockApp(const std::filesystem::path& path);

// --- message box -----------------------------------------------------------------------
// Win32 flag values, used on every platform so callers speak one language.
inline constexpr int kMessageYesNoQuestion = 36;  // MB_YESNO | MB_ICONQUESTION
inline constexpr int kMessageInformation = 64;     // MB_OK | MB_ICONINFORMATION
inline constexpr int kMessageError = 16;           // MB_OK | MB_ICONERROR
inline constexpr int kMessageYes = 6;              // IDYES
inline constexpr int kMessageOk = 1;               // IDOK
inline constexpr int kMessageNo = 7;               // IDNO
// Shows a modal message box with `title`, `text` and `flags`; returns the button code.
// Without a display the text goes to the terminal (a question is asked there).
int message(std::string_view title, std::string_view text, int flags);

}  // namespace kelvane::platform
