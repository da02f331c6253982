#include <fcntl.h>
#include <limits.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <vector>

#include "app/base/digest.h"
#include "platform/platform.h"

namespace kelvane::platform {

namespace {

// Writes the memory pieces `pieces` with gathered writes, up to IOV_MAX pieces per call; a
// short write resumes inside the piece it stopped in. Returns 0 or the error number.
int writeGathered(int fd, std::span<const WritePiece> pieces) {
  std::vector<iovec> batch;
  batch.reserve(std::min<std::size_t>(pieces.size(), IOV_MAX));
  std::size_t next = 0, offset = 0;  // the first piece not fully written, and how much of it is
  while (next < pieces.size()) {
    batch.clear();
    for (std::size_t i = next; i < pieces.size() && batch.size() < IOV_MAX; ++i) {
      const std::size_t skip = i == next ? offset : 0;
      if (pieces[i].bytes.size() == skip) continue;
      batch.push_back({const_cast<char*>(pieces[i].bytes.data() + skip), pieces[i].bytes.size() - skip});
    }
    if (batch.empty()) break;
    const ssize_t n = ::writev(fd, batch.data(), static_cast<int>(batch.size()));
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    for (auto left = static_cast<std::size_t>(n); next < pieces.size();) {
      const std::size_t rest = pieces[next].bytes.size() - offset;
      if (left < rest) {
        offset += left;
        break;
      }
      left -= rest;
      ++next;
      offset = 0;
    }
  }
  return 0;
}

// Appends `length` bytes of `from` at `offset`: copied by the kernel, file to file, where the
// file systems allow it, else read and written through a small buffer. Returns 0 or the
// error number; a source shorter than asked is EIO.
int copyRange(int fd, const ReadFile& from, std::uint64_t offset, std::uint64_t length) {
  const int source = static_cast<int>(from.nativeHandle());
  auto at = static_cast<off_t>(offset);
  bool inKernel = true;
  std::vector<char> buffer;
  while (length > 0) {
    if (inKernel) {
      const ssize_t n = ::copy_file_range(source, &at, fd, nullptr, length, 0);
      if (n > 0) {
        length -= static_cast<std::uint64_t>(n);
        continue;
      }
      if (n == 0) return EIO;
      if (errno == EINTR) continue;
      // Not between these two files (other file systems, old kernels): copy it by hand.
      if (errno != EXDEV && errno != EINVAL && errno != EOPNOTSUPP && errno != ENOSYS) return errno;
      inKernel = false;
      buffer.resize(1 << 16);
    }
    auto got = from.readAt(static_cast<std::uint64_t>(at), buffer.data(),
                           static_cast<std::size_t>(std::min<std::uint64_t>(length, buffer.size())));
    if (!got) return EIO;
    if (*got == 0) return EIO;
    const WritePiece piece{std::string_view(buffer.data(), *got)};
    if (const int err = writeGathered(fd, std::span(&piece, 1)); err != 0) return err;
    at += static_cast<off_t>(*got);
    length -= *got;
  }
  return 0;
}

}  // namespace

Status writeFileAtomic(const std::filesystem::path& target, std::span<const WritePiece> pieces,
                       std::string_view tempStem) {
  const std::filesystem::path dir = target.parent_path().empty() ? "." : target.parent_path();
  const std::filesystem::path temp =
      dir / ("." + std::string(tempStem) + "-" + randomHex(8) + ".tmp");
  const int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) return systemError("create " + temp.filename().string(), errno);

  auto failWith = [&](const char* step, int err, bool open) {
    if (open) ::close(fd);
    ::unlink(temp.c_str());
    return systemError(std::string(step) + " " + target.filename().string(), err);
  };
  // Runs of memory pieces go out gathered; each file piece is copied on its own.
  for (std::size_t i = 0; i < pieces.size();) {
    int err = 0;
    if (pieces[i].file != nullptr) {
      err = copyRange(fd, *pieces[i].file, pieces[i].offset, pieces[i].length);
      ++i;
    } else {
      std::size_t end = i;
      while (end < pieces.size() && pieces[end].file == nullptr) ++end;
      err = writeGathered(fd, pieces.subspan(i, end - i));
      i = end;
    }
    if (err != 0) return failWith("write", err, true);
  }
  if (::fsync(fd) != 0) return failWith("sync", errno, true);
  if (::close(fd) != 0) return failWith("close", errno, false);
  if (::rename(temp.c_str(), target.c_str()) != 0) return failWith("rename", errno, false);
  // Make the rename itself durable; a failure here no longer risks the file's content.
  if (const int dfd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC); dfd >= 0) {
    ::fsync(dfd);
    ::close(dfd);
  }
  return {};
}

}  // namespace kelvane::platform
