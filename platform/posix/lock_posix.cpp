#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>

#include "platform/platform.h"

namespace kelvane::platform {
namespace {

// flock locks belong to the open file description, so a second open in the same
// process is refused too, as the Windows share mode 0 refuses it.
class FlockHandle final : public LockHandle {
 public:
  explicit FlockHandle(int fd) : fd_(fd) {}
  ~FlockHandle() override { ::close(fd_); }
  FlockHandle(const FlockHandle&) = delete;
  FlockHandle& operator=(const FlockHandle&) = delete;

 private:
  int fd_;
};

}  // namespace

Result<std::unique_ptr<LockHandle>> lockApp(const std::filesystem::path& path) {
  const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) return systemError("open " + path.string(), errno);
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    const int err = errno;
    ::close(fd);
    auto e = systemError("lock " + path.string(), err);
    if (err == EWOULDBLOCK) e.error().detail = kLockHeld;
    return e;
  }
  return std::make_unique<FlockHandle>(fd);
}

}  // namespace kelvane::platform
