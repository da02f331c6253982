// The operating-system layer: every call the product makes into the system that is not
// plain portable C++ goes through here. One interface; platform/posix/ and
// platform/windows/ implement it. Functions are safe for concurrent use unless noted.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "app/base/error.h"

struct sockaddr;

namespace kelvane::platform {

// A path as UTF-8 text (on Windows std::filesystem::path::string() would use the ANSI
// code page instead).
[[nodiscard]] inline std::string pathText(const std::filesystem::path& path) {
  const auto text = path.u8string();
  return std::string(text.begin(), text.end());
}

// --- folders ---------------------------------------------------------------------------
// The per-user folder for local application data (%LOCALAPPDATA%; $XDG_DATA_HOME, else
// ~/.local/share).
[[nodiscard]] Result<std::filesystem::path> localDataFolder();
// The per-user roaming configuration folder (%AppData%; $XDG_CONFIG_HOME, else ~/.config).
[[nodiscard]] Result<std::filesystem::path> roamingConfigFolder();
// Creates `dir` with its parents; folders this call creates get owner-only access (0700).
[[nodiscard]] Status createPrivateFolder(const std::filesystem::path& dir);

// --- user data protection --------------------------------------------------------------
inline constexpr char kProtectEmpty[] = "credencial vazia";
inline constexpr char kProtectUnavailable[] = "proteção de credenciais Windows indisponível";
// Where the Linux side keeps its per-user key; Windows ignores it (the system keeps its own).
// The application uses the defaults; tests point the key elsewhere.
struct ProtectionOptions {
  // The key file used when no Secret Service keeps the key. Empty: "user.key" in the folder
  // "Kelvane Podcasts" of localDataFolder(), outside the data folder.
  std::filesystem::path keyFile;
  bool secretService = true;  // false: never ask the session bus
};
// Wraps `data` (`protect` true) so that only the current user can open it again, or opens
// what it wrapped. No password is ever asked. Empty input fails with kProtectEmpty; a
// failure of the protection (no key to be found, a blob that does not open) with
// kProtectUnavailable. On Windows CryptProtectData; on Linux AES-256-GCM under a random
// 32-byte per-user key kept by the Secret Service when one answers on the session bus,
// else in a file only the user can read.
[[nodiscard]] Result<std::string> protectData(std::string_view data, bool protect,
                                              const ProtectionOptions& options = {});

// --- files -----------------------------------------------------------------------------
class ReadFile;
// A piece of what writeFileAtomic writes: bytes in memory, or `length` bytes of an open
// `file` from `offset`, copied inside the system where it can (no pass through memory).
struct WritePiece {
  std::string_view bytes;
  const ReadFile* file = nullptr;
  std::uint64_t offset = 0;
  std::uint64_t length = 0;
  [[nodiscard]] std::uint64_t size() const { return file != nullptr ? length : bytes.size(); }
};
// Replaces `target` whole: writes a dot-prefixed temporary file in the same folder
// ("." + tempStem + "-" + random + ".tmp", owner-only), flushes it to disk, renames it
// over `target` and removes the temporary on every path. On failure `target` is as before.
// The pieces are written one after another (gathered writes, no joined copy); a file
// piece's source must not change while the call runs.
[[nodiscard]] Status writeFileAtomic(const std::filesystem::path& target,
                                     std::span<const WritePiece> pieces, std::string_view tempStem);
// The same with the content in one piece.
[[nodiscard]] inline Status writeFileAtomic(const std::filesystem::path& target, std::string_view data,
                                            std::string_view tempStem) {
  const WritePiece whole{data};
  return writeFileAtomic(target, std::span(&whole, 1), tempStem);
}

// Files opened for writing by the setup program. Not safe for concurrent use; the
// destructor closes a file that is still open and ignores the outcome.
class WriteFile {
 public:
  virtual ~WriteFile() = default;
  [[nodiscard]] virtual Status write(std::string_view data) = 0;
  // Flushes the written bytes to the disk.
  [[nodiscard]] virtual Status flush() = 0;
  // Starts writing what was written so far to the disk without waiting for it, so that a
  // long stream's final flush has little left to do. A hint: it may do nothing.
  virtual void startFlush() {}
  [[nodiscard]] virtual Status close() = 0;
};
struct TempFile {
  std::unique_ptr<WriteFile> file;
  std::filesystem::path path;
};
// Creates a new file in `dir` named `prefix` + random + `suffix`, open for writing. On
// POSIX it may be run by its owner (0755), since the setup program renames it into place
// as the installed executable.
[[nodiscard]] Result<TempFile> createTempFile(const std::filesystem::path& dir,
                                              std::string_view prefix, std::string_view suffix);
// Creates `path` (owner-only) or truncates it, open for writing; for files that are
// streamed to disk and renamed into place by their writer (downloads). A symbolic link (a
// reparse point on Windows) at `path` is refused, never followed.
[[nodiscard]] Result<std::unique_ptr<WriteFile>> openWriteFile(const std::filesystem::path& path);

// A file opened for reading at any offset (media files served in ranges). Safe for
// concurrent use; the destructor closes it.
class ReadFile {
 public:
  virtual ~ReadFile() = default;
  [[nodiscard]] virtual std::uint64_t size() const = 0;
  [[nodiscard]] virtual std::int64_t modifiedUnix() const = 0;  // last change, Unix seconds
  // Up to `length` bytes from `offset` into `out`; 0 at the end of the file.
  [[nodiscard]] virtual Result<std::size_t> readAt(std::uint64_t offset, char* out,
                                                   std::size_t length) const = 0;
  // The system's handle (a file descriptor on POSIX), for zero-copy sends.
  [[nodiscard]] virtual std::intptr_t nativeHandle() const = 0;
  // True when the file may no longer hold what it held at opening: its size or its last
  // change time differ now (someone wrote it in place), or they cannot be read.
  [[nodiscard]] virtual bool changedSinceOpened() const = 0;
};
// Whether writeFileAtomic can replace a file another handle holds open for reading (POSIX:
// yes, and that handle keeps reading the old file; Windows: no, the rename is refused).
[[nodiscard]] bool openFilesCanBeReplaced();
// Opens an existing regular file for reading; its size and time are taken at opening. A
// symbolic link (a reparse point on Windows) is refused, never followed.
[[nodiscard]] Result<std::unique_ptr<ReadFile>> openReadFile(const std::filesystem::path& path);
// Deletes a file; a file that does not exist gives an error of kind notFound.
[[nodiscard]] Status removeFile(const std::filesystem::path& path);
// Renames `from` to `to`, replacing `to` if it exists.
[[nodiscard]] Status renameFile(const std::filesystem::path& from, const std::filesystem::path& to);
// True when a status query on `path` succeeds.
[[nodiscard]] bool fileExists(const std::filesystem::path& path);
[[nodiscard]] Result<std::string> readFile(const std::filesystem::path& path);
// Writes `data` as the program `path` (created or replaced whole) that only its owner may
// read and run (0700 on POSIX, where it is replaced through a temporary and a rename so that
// a running copy of the program does not block it).
[[nodiscard]] Status writeProgramFile(const std::filesystem::path& path, std::string_view data);

// --- local time ------------------------------------------------------------------------
// The local time zone's standard and daylight-saving abbreviations ("EST", "EDT"), read
// from the system once per process (tzset: the TZ variable, else the system's zone) on the
// first call. Until then the C library reports "GMT" for both, whatever the zone.
struct ZoneNames {
  std::string standard;
  std::string daylight;
};
[[nodiscard]] const ZoneNames& localZoneNames();
// The UTC offset in seconds that the local time zone gives the abbreviation `name` ("CET",
// "PDT") near Unix time `utc` (within a year); nothing when the local zone does not use that
// name then, or names its zones otherwise (Windows), and for "GMT" (always offset zero).
[[nodiscard]] std::optional<long> localZoneOffset(const std::string& name, std::int64_t utc);

// --- text -------------------------------------------------------------------------------
// The full Unicode lower-case form of UTF-8 `text`, for orderings that must not depend on
// the script a title is written in ("Ł" → "ł", "Ō" → "ō"). ICU's root-locale rules on Linux
// (as JavaScript's toLowerCase); the system's invariant-locale mapping on Windows, which
// leaves out the few context rules (a final "Σ" stays "σ"). Ill-formed input becomes U+FFFD
// on Linux and stays as it is on Windows.
[[nodiscard]] std::string lowerCase(std::string_view text);

// --- stop requests ---------------------------------------------------------------------
// Ctrl+C and termination requests (SIGINT and SIGTERM; on Windows the console's Ctrl+C,
// Ctrl+Break and close events) delivered to one callback on a thread of its own, so that a
// run without a window can end in order. Construct it before the process starts other
// threads (on Linux they inherit the blocked signals); destroying it restores the earlier
// handling. One at a time per process; not safe for concurrent use.
class StopSignals {
 public:
  StopSignals();
  ~StopSignals();
  StopSignals(const StopSignals&) = delete;
  StopSignals& operator=(const StopSignals&) = delete;

  // Runs `onStop` once, on the waiting thread, when a stop request arrives; it must not
  // block. A second request while the end is under way ends the process at once.
  void watch(std::function<void()> onStop);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// --- processes -------------------------------------------------------------------------
// Process-wide settings every run needs, whatever its mode; call first thing in the entry.
// A peer that hangs up (a page dropping a media stream mid-send, a publisher closing) must
// fail that one write, not end the process: SIGPIPE is ignored on POSIX (sendfile and
// libcurl with CURLOPT_NOSIGNAL would raise it). Nothing to do on Windows.
void prepareProcess();
// Hands the pages of memory freed inside the heap back to the system: after many small
// blocks are freed at once, the allocator otherwise keeps them resident. May do nothing.
void releaseFreedMemory();
// The running executable's own path.
[[nodiscard]] Result<std::filesystem::path> executablePath();
// The arguments after the program name, as UTF-8 (on Windows read from the wide command
// line, since argv there is in the ANSI code page).
[[nodiscard]] std::vector<std::string> commandLineArguments(int argc, char** argv);
// Runs `program` (a bare name is looked up on PATH) with `args` as separate arguments,
// never through a shell, with its window hidden; waits for it. An error when it cannot be
// started or ends with a non-zero exit code.
[[nodiscard]] Status hidden(std::string_view program, const std::vector<std::string>& args);
// Starts `program` with no arguments in `workDir` and does not wait for it.
[[nodiscard]] Status startProcess(const std::filesystem::path& program,
                                  const std::filesystem::path& workDir);

// --- desktop integration ---------------------------------------------------------------
// Creates (or, with `remove`, deletes) the menu entry "Kelvane Podcasts" that starts
// `appPath`: the Start-menu shortcut on Windows, a freedesktop .desktop entry on Linux.
// Removing an absent entry succeeds.
// `iconPNG`, a square PNG, is the entry's icon on Linux: installed for the user under
// $XDG_DATA_HOME/icons/hicolor/<size>x<size>/apps and named by the entry, removed with it.
// Windows takes the executable's own icon and ignores it.
[[nodiscard]] Status shortcut(const std::filesystem::path& appPath, bool remove,
                              std::span<const unsigned char> iconPNG = {});
// Writes one value of the uninstall registration (a registry value through reg.exe on
// Windows; a line of a key file beside the .desktop entry on Linux).
[[nodiscard]] Status writeUninstallValue(std::string_view name, std::string_view data);
// Deletes the whole uninstall registration.
[[nodiscard]] Status deleteUninstallEntry();

// --- instance lock ---------------------------------------------------------------------
// An exclusively held lock file. Destroying the handle releases the lock; the file stays.
class LockHandle {
 public:
  virtual ~LockHandle() = default;
};
// Opens (creating if absent) `path` and holds it exclusively; fails with the system's
// error while another handle, in this process or another, holds it (that error's `detail`
// is kLockHeld; any other failure, such as a folder that cannot be written, has none).
inline constexpr char kLockHeld[] = "lock held";
[[nodiscard]] Result<std::unique_ptr<LockHandle>> lockApp(const std::filesystem::path& path);

// --- network ---------------------------------------------------------------------------
// An IPv4 or IPv6 address. IPv4 is kept in its IPv4-mapped IPv6 form, so one comparison
// covers both spellings of the same address.
struct IPAddress {
  std::array<std::uint8_t, 16> bytes{};
  bool v4 = false;  // written as IPv4 (dotted quad) rather than IPv6

  // "192.0.2.1" or "2001:db8::1" (no brackets, no zone); nothing for other text.
  [[nodiscard]] static std::optional<IPAddress> parse(std::string_view text);
  // From a socket address of family AF_INET or AF_INET6.
  [[nodiscard]] static std::optional<IPAddress> fromSockaddr(const sockaddr* address);
  // The four bytes of an IPv4 or IPv4-mapped IPv6 address.
  [[nodiscard]] std::optional<std::array<std::uint8_t, 4>> ipv4() const;
  [[nodiscard]] bool loopback() const;
  [[nodiscard]] std::string text() const;
  // As written before a port: IPv6 in brackets.
  [[nodiscard]] std::string bracketedText() const;

  bool operator==(const IPAddress& other) const { return bytes == other.bytes; }
};

// Every address the system resolver gives for `host` (IPv4 and IPv6, in its order, each
// once). The error's message reads "lookup <host>: <the resolver's reason>".
[[nodiscard]] Result<std::vector<IPAddress>> resolveHost(const std::string& host);

// A connected TCP socket. Move-only; the destructor closes it unless `release` handed the
// system's handle on to a new owner.
class Socket {
 public:
  using Native = std::intptr_t;  // a file descriptor on POSIX, a SOCKET on Windows
  static constexpr Native kNone = -1;

  Socket() = default;
  explicit Socket(Native native) : native_(native) {}
  ~Socket();
  Socket(Socket&& other) noexcept : native_(other.release()) {}
  Socket& operator=(Socket&& other) noexcept;

  [[nodiscard]] Native native() const { return native_; }
  [[nodiscard]] Native release() {
    const Native n = native_;
    native_ = kNone;
    return n;
  }

 private:
  Native native_ = kNone;
};

struct ConnectOptions {
  std::chrono::milliseconds timeout{0};
  int keepAliveSeconds = 0;    // idle time and probe interval of TCP keep-alive; 0: none
  std::function<bool()> stop;  // asked every 100 ms while waiting; true ends the wait
};
// Connects to `address`:`port` within `options.timeout`. The socket is non-blocking,
// not inherited by child processes, and sends without delay (TCP_NODELAY). The error's
// message reads "dial tcp <address>:<port>: <the system's reason>"; a stop reads as a
// time-out.
[[nodiscard]] Result<Socket> connectTCP(const IPAddress& address, int port,
                                        const ConnectOptions& options);

// --- message box -----------------------------------------------------------------------
// Win32 flag values, used on every platform so callers speak one language.
inline constexpr int kMessageYesNoQuestion = 36;  // MB_YESNO | MB_ICONQUESTION
inline constexpr int kMessageInformation = 64;    // MB_OK | MB_ICONINFORMATION
inline constexpr int kMessageError = 16;          // MB_OK | MB_ICONERROR
inline constexpr int kMessageYes = 6;             // IDYES
inline constexpr int kMessageOk = 1;              // IDOK
inline constexpr int kMessageNo = 7;              // IDNO
// Shows a modal message box with no owner, `title`, `text` and `flags`; returns the button
// code (kMessageYes, kMessageNo or kMessageOk). On Linux a GTK dialog when a display can be
// opened, else the text on the terminal (a question is answered on standard input; end of
// input is No). Call it from the main thread: GTK belongs to the thread that set it up.
int message(std::string_view title, std::string_view text, int flags);
// True when `message` would write to the terminal rather than show a box (Linux without a
// display); false on Windows. Same thread rule as `message`.
[[nodiscard]] bool messageOnTerminal();

}  // namespace kelvane::platform
