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

Status writeFileAtomic(const std::filesystem::path& target, std::string_view data,
                       std::string_view tempStem) {
  return writeFileAtomic(target, std::span<const std::string_view>(&data, 1), tempStem);
}

Status writeFileAtomic(const std::filesystem::path& target, std::span<const std::string_view> pieces,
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
  // Up to IOV_MAX pieces per call; a short write resumes inside the piece it stopped in.
  std::vector<iovec> batch;
  batch.reserve(std::min<std::size_t>(pieces.size(), IOV_MAX));
  std::size_t next = 0, offset = 0;  // the first piece not fully written, and how much of it is
  while (next < pieces.size()) {
    batch.clear();
    for (std::size_t i = next; i < pieces.size() && batch.size() < IOV_MAX; ++i) {
      const std::size_t skip = i == next ? offset : 0;
      if (pieces[i].size() == skip) continue;
      batch.push_back({const_cast<char*>(pieces[i].data() + skip), pieces[i].size() - skip});
    }
    if (batch.empty()) break;
    const ssize_t n = ::writev(fd, batch.data(), static_cast<int>(batch.size()));
    if (n < 0) {
      if (errno == EINTR) continue;
      return failWith("write", errno, true);
    }
    for (auto left = static_cast<std::size_t>(n); next < pieces.size();) {
      const std::size_t rest = pieces[next].size() - offset;
      if (left < rest) {
        offset += left;
        break;
      }
      left -= rest;
      ++next;
      offset = 0;
    }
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
