/*
 * Implements file access over raw Win32 handles: temporary files, whole-file reads and writes,
 * atomic replacement, and positioned reads of files kept open. Long-lived handles pass into
 * WinWriteFile or WinReadFile, whose destructors close them, while the one-shot functions close
 * their own. Sequential writing goes through writeAll. writeFileAtomic builds on createTempFile:
 * it fills a temporary beside the target, flushes it, closes it and then renames it, in that
 * order, so the target keeps its old content until the new is complete.
 */
#include "platform/platform.h"
#include "platform/windows/win32.h"

namespace kelvane::platform {
namespace {

// Loops because WriteFile takes a 32-bit length and reports how much it took; each pass drops what
// was written. Empty data succeeds without a call, and a failure can leave a leading part in the
// file.
Status writeAll(HANDLE h, std::string_view data, const std::filesystem::path& path) {
  while (!data.empty()) {
    // Capping at 1 GiB before the cast keeps the length from wrapping: 2.5 GiB goes out as 1, 1
    // and 0.5 GiB.
    const DWORD chunk = static_cast<DWORD>(std::min<std::size_t>(data.size(), 1u << 30));
    DWORD written = 0;
    if (!::WriteFile(h, data.data(), chunk, &written, nullptr))
      return win::lastError("write " + pathText(path));
    data.remove_prefix(written);
  }
  return {};
}

// Owns its handle. After close(), h_ is INVALID_HANDLE_VALUE, and a further write, flush or close
// returns an error.
class WinWriteFile final : public WriteFile {
 public:
  WinWriteFile(HANDLE h, std::filesystem::path path) : h_(h), path_(std::move(path)) {}
  ~WinWriteFile() override {
    if (h_ != INVALID_HANDLE_VALUE) ::CloseHandle(h_);
  }
  WinWriteFile(const WinWriteFile&) = delete;
  WinWriteFile& operator=(const WinWriteFile&) = delete;

  Status write(std::string_view data) override {
    if (h_ == INVALID_HANDLE_VALUE)
      return win::windowsError("write " + pathText(path_), ERROR_INVALID_HANDLE);
    return writeAll(h_, data, path_);
  }
  Status flush() override {
    if (h_ == INVALID_HANDLE_VALUE)
      return win::windowsError("sync " + pathText(path_), ERROR_INVALID_HANDLE);
    if (!::FlushFileBuffers(h_)) return win::lastError("sync " + pathText(path_));
    return {};
  }
  Status close() override {
    if (h_ == INVALID_HANDLE_VALUE)
      return win::windowsError("close " + pathText(path_), ERROR_INVALID_HANDLE);
    // Cleared before CloseHandle runs, so neither the destructor nor a second close() can close
    // the same handle value again, even when this close fails.
    const HANDLE h = std::exchange(h_, INVALID_HANDLE_VALUE);
    if (!::CloseHandle(h)) return win::lastError("close " + pathText(path_));
    return {};
  }

 private:
  HANDLE h_;
  std::filesystem::path path_;
};

}  // namespace

Result<TempFile> createTempFile(const std::filesystem::path& dir, std::string_view prefix,
                                std::string_view suffix) {
  // Only a name collision is retried, with a fresh random name: ten retries, so eleven attempts at
  // most, before the error is returned.
  for (int attempt = 0;; ++attempt) {
    std::filesystem::path path =
        dir / win::utf8Path(std::string(prefix) + win::randomName() + std::string(suffix));
    // CREATE_NEW fails if the name exists, so an existing file is never opened; share mode 0 keeps
    // other opens out until the handle closes.
    const HANDLE h = ::CreateFileW(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW,
                                   FILE_ATTRIBUTE_NORMAL, nullptr);
    if (h == INVALID_HANDLE_VALUE) {
      const DWORD err = ::GetLastError();
      if (err == ERROR_FILE_EXISTS && attempt < 10) continue;
      return win::windowsError("create " + pathText(path), err);
    }
    // Braced initializers run left to right, so the writer copies path before it is moved from.
    return TempFile{std::make_unique<WinWriteFile>(h, path), std::move(path)};
  }
}

Status removeFile(const std::filesystem::path& path) {
  if (::DeleteFileW(path.c_str())) return {};
  const DWORD err = ::GetLastError();
  auto e = win::windowsError("remove " + pathText(path), err);
  if (err == ERROR_FILE_NOT_FOUND || err == ERROR_PATH_NOT_FOUND)
    e.error().kind = ErrorKind::notFound;
  return e;
}

Status renameFile(const std::filesystem::path& from, const std::filesystem::path& to) {
  if (!::MoveFileExW(from.c_str(), to.c_str(), MOVEFILE_REPLACE_EXISTING)) {
    return win::lastError("rename " + pathText(from) + " " + pathText(to));
  }
  return {};
}

// True for folders too; a path whose attributes cannot be read counts as absent.
bool fileExists(const std::filesystem::path& path) {
  return ::GetFileAttributesW(path.c_str()) != INVALID_FILE_ATTRIBUTES;
}

Result<std::string> readFile(const std::filesystem::path& path) {
  const HANDLE h = ::CreateFileW(path.c_str(), GENERIC_READ,
                                 FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                 OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) return win::lastError("open " + pathText(path));
  std::string data;
  char buffer[1 << 16];
  for (;;) {
    DWORD n = 0;
    if (!::ReadFile(h, buffer, sizeof buffer, &n, nullptr)) {
      auto e = win::lastError("read " + pathText(path));
      ::CloseHandle(h);
      return e;
    }
    if (n == 0) break;
    data.append(buffer, n);
  }
  ::CloseHandle(h);
  return data;
}

// Truncates and writes in place, unlike writeFileAtomic, so a failure midway leaves a partial
// file.
Status writeProgramFile(const std::filesystem::path& path, std::string_view data) {
  const HANDLE h = ::CreateFileW(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS,
                                 FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) return win::lastError("open " + pathText(path));
  Status st = writeAll(h, data, path);
  if (!::CloseHandle(h) && st) st = win::lastError("close " + pathText(path));
  return st;
}

Status writeFileAtomic(const std::filesystem::path& target, std::span<const WritePiece> pieces,
                       std::string_view tempStem) {
  // The temporary goes in the target's own folder so that the final rename stays on one volume; a
  // bare file name means the current folder.
  const std::filesystem::path dir = target.parent_path().empty() ? "." : target.parent_path();
  auto temp = createTempFile(dir, "." + std::string(tempStem) + "-", ".tmp");
  if (!temp) return std::unexpected(temp.error());
  Status st;
  std::vector<char> buffer;
  for (const WritePiece& piece : pieces) {
    if (piece.file == nullptr) {
      if (st) st = temp->file->write(piece.bytes);
      continue;
    }
    // A range of another file goes through a small buffer.
    buffer.resize(1 << 16);
    // A piece of 150,000 bytes at offset 100 is read as 65,536, 65,536 and 18,928 bytes from
    // offsets 100, 65,636 and 131,172. Short reads are fine, since at and left move only by the
    // bytes received.
    for (std::uint64_t at = piece.offset, left = piece.length; st && left > 0;) {
      auto got = piece.file->readAt(at, buffer.data(), static_cast<std::size_t>(std::min<std::uint64_t>(left, buffer.size())));
      if (!got) {
        st = std::unexpected(got.error());
      } else if (*got == 0) {
        st = internal("write " + pathText(target) + ": its source ended early");
      } else {
        st = temp->file->write(std::string_view(buffer.data(), *got));
        at += *got;
        left -= *got;
      }
    }
  }
  // The data is flushed before the name moves, and the handle is closed because it shares nothing
  // and would block the rename.
  if (st) st = temp->file->flush();
  if (st) st = temp->file->close();
  if (st && !::MoveFileExW(temp->path.c_str(), target.c_str(),
                           MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
    st = win::lastError("rename " + pathText(target));
  }
  if (!st) {
    // Closes the handle if it is still open; the deletion would fail otherwise.
    temp->file.reset();
    ::DeleteFileW(temp->path.c_str());
  }
  return st;
}

}  // namespace kelvane::platform

namespace kelvane::platform {
namespace {

class WinReadFile final : public ReadFile {
 public:
  WinReadFile(HANDLE h, std::uint64_t size, std::int64_t modified, std::int64_t changed,
              std::filesystem::path path)
      : h_(h), size_(size), modified_(modified), changed_(changed), path_(std::move(path)) {}
  ~WinReadFile() override { ::CloseHandle(h_); }
  WinReadFile(const WinReadFile&) = delete;
  WinReadFile& operator=(const WinReadFile&) = delete;

  std::uint64_t size() const override { return size_; }
  std::int64_t modifiedUnix() const override { return modified_; }
  Result<std::size_t> readAt(std::uint64_t offset, char* out, std::size_t length) const override {
    OVERLAPPED at{};
    // The 64-bit offset is split in halves: 0x100000010 gives Offset 0x10 and OffsetHigh 1.
    // Passing it with each call means reads don't depend on a shared file position.
    at.Offset = static_cast<DWORD>(offset & 0xffffffffu);
    at.OffsetHigh = static_cast<DWORD>(offset >> 32);
    DWORD n = 0;
    const DWORD want = static_cast<DWORD>(std::min<std::size_t>(length, 1u << 30));
    if (!::ReadFile(h_, out, want, &n, &at)) {
      // Reading at or past the end is a normal result of 0 bytes, which writeFileAtomic takes as
      // the source ending early.
      if (::GetLastError() == ERROR_HANDLE_EOF) return std::size_t{0};
      return win::lastError("read " + pathText(path_));
    }
    return static_cast<std::size_t>(n);
  }
  std::intptr_t nativeHandle() const override { return reinterpret_cast<std::intptr_t>(h_); }
  // Errs towards true: a failed query counts as a change. ChangeTime also moves when attributes
  // change, not just on writes.
  bool changedSinceOpened() const override {
    FILE_BASIC_INFO basic{};
    LARGE_INTEGER size{};
    if (!::GetFileInformationByHandleEx(h_, FileBasicInfo, &basic, sizeof basic) ||
        !::GetFileSizeEx(h_, &size)) {
      return true;
    }
    return static_cast<std::uint64_t>(size.QuadPart) != size_ || basic.ChangeTime.QuadPart != changed_;
  }

 private:
  const HANDLE h_;
  const std::uint64_t size_;
  const std::int64_t modified_;
  const std::int64_t changed_;  // FILE_BASIC_INFO's ChangeTime at opening
  const std::filesystem::path path_;
};

// A link opened as itself (FILE_FLAG_OPEN_REPARSE_POINT) is refused, so that a link planted
// in the data folder is never followed.
bool isReparsePoint(HANDLE h) {
  BY_HANDLE_FILE_INFORMATION info{};
  return ::GetFileInformationByHandle(h, &info) && (info.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT);
}

}  // namespace

Result<std::unique_ptr<WriteFile>> openWriteFile(const std::filesystem::path& path) {
  // OPEN_ALWAYS leaves existing content alone, so the link check can come first; SetEndOfFile at
  // position 0 then empties the file.
  const HANDLE h = ::CreateFileW(path.c_str(), GENERIC_WRITE, 0, nullptr, OPEN_ALWAYS,
                                 FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
  if (h == INVALID_HANDLE_VALUE) return win::lastError("create " + pathText(path));
  if (isReparsePoint(h) || !::SetEndOfFile(h)) {
    ::CloseHandle(h);
    return internal("create " + pathText(path) + ": not a regular file");
  }
  return std::make_unique<WinWriteFile>(h, path);
}

// MoveFileEx refuses to replace a file that is open, whatever its sharing mode.
bool openFilesCanBeReplaced() { return false; }

Result<std::unique_ptr<ReadFile>> openReadFile(const std::filesystem::path& path) {
  // Sharing delete lets the application remove a download while a page still plays it.
  const HANDLE h = ::CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_DELETE, nullptr,
                                 OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
  if (h == INVALID_HANDLE_VALUE) return win::lastError("open " + pathText(path));
  BY_HANDLE_FILE_INFORMATION info{};
  if (!::GetFileInformationByHandle(h, &info) ||
      (info.dwFileAttributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT))) {
    auto e = win::lastError("stat " + pathText(path));
    ::CloseHandle(h);
    return e;
  }
  const std::uint64_t size = (static_cast<std::uint64_t>(info.nFileSizeHigh) << 32) | info.nFileSizeLow;
  // FILETIME counts 100 ns steps since 1601-01-01.
  const std::uint64_t ticks = (static_cast<std::uint64_t>(info.ftLastWriteTime.dwHighDateTime) << 32) |
                              info.ftLastWriteTime.dwLowDateTime;
  // Whole seconds, less the 11,644,473,600 between 1601 and 1970: 116,444,736,015,000,000 ticks
  // give 11,644,473,601, hence Unix time 1.
  const std::int64_t unix = static_cast<std::int64_t>(ticks / 10'000'000ULL) - 11'644'473'600LL;
  FILE_BASIC_INFO basic{};
  // If this query fails, -1 is kept and won't match a real change time, so changedSinceOpened()
  // answers true.
  if (!::GetFileInformationByHandleEx(h, FileBasicInfo, &basic, sizeof basic)) basic.ChangeTime.QuadPart = -1;
  return std::make_unique<WinReadFile>(h, size, unix, basic.ChangeTime.QuadPart, path);
}

}  // namespace kelvane::platform
