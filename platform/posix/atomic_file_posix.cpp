#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "app/base/digest.h"
#include "platform/platform.h"

namespace kelvane::platform {

Status writeFileAtomic(const std::filesystem::path& target, std::string_view data,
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
  for (std::size_t done = 0; done < data.size();) {
    const ssize_t n = ::write(fd, data.data() + done, data.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return failWith("write", errno, true);
    }
    done += static_cast<std::size_t>(n);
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
