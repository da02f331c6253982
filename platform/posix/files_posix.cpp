/*
 * Wraps POSIX descriptors in owning read and write objects and adds whole-file reading, removal,
 * renaming and program replacement on top. Writers come from createTempFile or openWriteFile, and
 * all their data passes through writeAll, which absorbs interrupted and short writes. A program is
 * replaced by filling a temporary file beside it, syncing and closing that file, then renaming it
 * over the target. Readers work from the file status taken at opening, which later serves to
 * detect changes. Failures come back as error values carrying the step and the path.
 */
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

#include "app/base/digest.h"
#include "platform/platform.h"

namespace kelvane::platform {
namespace {

// Loops because write may accept only part: if 4 of 10 bytes are taken, the next call starts at
// byte 4 with 6 left. Empty data succeeds without a system call.
Status writeAll(int fd, std::string_view data, const std::filesystem::path& path) {
  for (std::size_t done = 0; done < data.size();) {
    const ssize_t n = ::write(fd, data.data() + done, data.size() - done);
    if (n < 0) {
      // Copied at once, since building the message may overwrite errno.
      const int err = errno;
      if (err == EINTR) continue;
      return systemError("write " + path.string(), err);
    }
    done += static_cast<std::size_t>(n);
  }
  return {};
}

class PosixWriteFile final : public WriteFile {
 public:
  PosixWriteFile(int fd, std::filesystem::path path) : fd_(fd), path_(std::move(path)) {}
  // Closes a writer abandoned on an error path; a failure here goes unreported, so callers that
  // need the result call close() themselves.
  ~PosixWriteFile() override {
    if (fd_ >= 0) ::close(fd_);
  }
  PosixWriteFile(const PosixWriteFile&) = delete;
  PosixWriteFile& operator=(const PosixWriteFile&) = delete;

  Status write(std::string_view data) override {
    if (fd_ < 0) return systemError("write " + path_.string(), EBADF);
    return writeAll(fd_, data, path_);
  }
  Status flush() override {
    if (fd_ < 0) return systemError("sync " + path_.string(), EBADF);
    if (::fsync(fd_) != 0) {
      const int err = errno;
      return systemError("sync " + path_.string(), err);
    }
    return {};
  }
  void startFlush() override {
#ifdef __linux__
    // Offset 0 with length 0 means the whole file. This only starts write-out of the data and does
    // not wait, so flush() is still needed for durability.
    if (fd_ >= 0) (void)::sync_file_range(fd_, 0, 0, SYNC_FILE_RANGE_WRITE);
#endif
  }
  Status close() override {
    if (fd_ < 0) return systemError("close " + path_.string(), EBADF);
    // Cleared before the call, so even after a failed close the destructor cannot close the same
    // number again, which by then may belong to another file.
    const int fd = std::exchange(fd_, -1);
    if (::close(fd) != 0) {
      const int err = errno;
      return systemError("close " + path_.string(), err);
    }
    return {};
  }

 private:
  int fd_;
  std::filesystem::path path_;
};

}  // namespace

Result<TempFile> createTempFile(const std::filesystem::path& dir, std::string_view prefix,
                                std::string_view suffix) {
  for (int attempt = 0;; ++attempt) {
    std::filesystem::path path = dir / (std::string(prefix) + randomHex(8) + std::string(suffix));
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0700);
    if (fd < 0) {
      // A name collision draws a new random name; attempts 0 to 10 give eleven tries before EEXIST
      // is returned.
      if (errno == EEXIST && attempt < 10) continue;
      return systemError("create " + path.string(), errno);
    }
    // The mode passed to open is narrowed by the umask; the installed program must be
    // runnable by its owner and readable as a normal program.
    if (::fchmod(fd, 0755) != 0) {
      const int err = errno;
      ::close(fd);
      ::unlink(path.c_str());
      return systemError("chmod " + path.string(), err);
    }
    // Braced initializers run left to right, so the writer copies `path` before it is moved from.
    return TempFile{std::make_unique<PosixWriteFile>(fd, path), std::move(path)};
  }
}

Status removeFile(const std::filesystem::path& path) {
  if (::unlink(path.c_str()) == 0) return {};
  const int err = errno;
  auto e = systemError("remove " + path.string(), err);
  // Gives callers a portable way to treat an already absent file as success.
  if (err == ENOENT) e.error().kind = ErrorKind::notFound;
  return e;
}

Status renameFile(const std::filesystem::path& from, const std::filesystem::path& to) {
  if (::rename(from.c_str(), to.c_str()) != 0) {
    return systemError("rename " + from.string() + " " + to.string(), errno);
  }
  return {};
}

// Follows symbolic links, so a dangling link counts as absent, as does a path that cannot be
// examined.
bool fileExists(const std::filesystem::path& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0;
}

Result<std::string> readFile(const std::filesystem::path& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return systemError("open " + path.string(), errno);
  std::string data;
  char buffer[1 << 16];
  // Reads until end of file instead of relying on a reported size; an error discards what was
  // gathered.
  for (;;) {
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0) {
      if (errno == EINTR) continue;
      const int err = errno;
      ::close(fd);
      return systemError("read " + path.string(), err);
    }
    if (n == 0) break;
    data.append(buffer, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return data;
}

// Replaced through a temporary file and a rename rather than truncated in place: Linux
// refuses to open a running executable for writing (ETXTBSY), and the setup copy may be the
// very program that runs, reached through a symbolic link that the path comparison misses.
Status writeProgramFile(const std::filesystem::path& path, std::string_view data) {
  const std::filesystem::path dir = path.parent_path().empty() ? "." : path.parent_path();
  // Created in the target's own folder because rename cannot cross file systems.
  auto temp = createTempFile(dir, "." + path.filename().string() + "-", ".tmp");
  if (!temp) return std::unexpected(temp.error());
  // Each step runs only if the previous one succeeded, so the target keeps its old content until a
  // complete, synced file takes its place.
  Status st = temp->file->write(data);
  if (st) st = temp->file->flush();
  if (st) st = temp->file->close();
  if (st && ::chmod(temp->path.c_str(), 0700) != 0)
    st = systemError("chmod " + path.string(), errno);
  if (st) st = renameFile(temp->path, path);
  if (!st) ::unlink(temp->path.c_str());
  return st;
}

}  // namespace kelvane::platform

namespace kelvane::platform {
namespace {

class PosixReadFile final : public ReadFile {
 public:
  PosixReadFile(int fd, const struct stat& opened, std::filesystem::path path)
      : fd_(fd), opened_(opened), path_(std::move(path)) {}
  ~PosixReadFile() override { ::close(fd_); }
  PosixReadFile(const PosixReadFile&) = delete;
  PosixReadFile& operator=(const PosixReadFile&) = delete;

  std::uint64_t size() const override { return static_cast<std::uint64_t>(opened_.st_size); }
  std::int64_t modifiedUnix() const override { return static_cast<std::int64_t>(opened_.st_mtim.tv_sec); }
  // pread leaves the shared file position alone, so reads at different offsets do not disturb each
  // other. The count may be below `length`, and is 0 at end of file.
  Result<std::size_t> readAt(std::uint64_t offset, char* out, std::size_t length) const override {
    for (;;) {
      const ssize_t n = ::pread(fd_, out, length, static_cast<off_t>(offset));
      if (n >= 0) return static_cast<std::size_t>(n);
      if (errno != EINTR) return systemError("read " + path_.string(), errno);
    }
  }
  // Lent, not handed over: the descriptor stays owned here and is valid only while this object
  // lives.
  std::intptr_t nativeHandle() const override { return fd_; }
  // Examines the open file, not whatever the path names now. The ctime comparison also catches a
  // rewrite whose size and mtime were restored, but reports pure metadata changes such as chmod
  // too.
  bool changedSinceOpened() const override {
    struct stat now {};
    if (::fstat(fd_, &now) != 0) return true;
    const auto same = [](const timespec& a, const timespec& b) { return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec; };
    return now.st_size != opened_.st_size || !same(now.st_mtim, opened_.st_mtim) ||
           !same(now.st_ctim, opened_.st_ctim);
  }

 private:
  const int fd_;
  const struct stat opened_;
  const std::filesystem::path path_;
};

}  // namespace

Result<std::unique_ptr<WriteFile>> openWriteFile(const std::filesystem::path& path) {
  // A symbolic link planted at `path` is refused rather than followed to another file.
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return systemError("create " + path.string(), errno);
  return std::make_unique<PosixWriteFile>(fd, path);
}

// A rename swaps only the directory entry; descriptors already open keep the old file.
bool openFilesCanBeReplaced() { return true; }

Result<std::unique_ptr<ReadFile>> openReadFile(const std::filesystem::path& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) return systemError("open " + path.string(), errno);
  struct stat st {};
  // Anything but a regular file is refused, with EISDIR standing for every such kind.
  const int err = ::fstat(fd, &st) != 0 ? errno : (S_ISREG(st.st_mode) ? 0 : EISDIR);
  if (err != 0) {
    ::close(fd);
    return systemError("stat " + path.string(), err);
  }
  return std::make_unique<PosixReadFile>(fd, st, path);
}

}  // namespace kelvane::platform
