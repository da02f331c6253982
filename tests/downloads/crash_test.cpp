// A download process killed (SIGKILL) at moments across its transfer, flush and rename:
// after the next start there is never a ".partial", and a ".media" is always whole.
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <thread>

#include "app/base/clock.h"
#include "app/library/model.h"
#include "platform/platform.h"
#include "testing/fake_media.h"
#include "testing/service_client.h"

extern char** environ;

namespace kelvane::testing {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

std::uint64_t sizeOr0(const fs::path& p) {
  std::error_code ec;
  const auto n = fs::file_size(p, ec);
  return ec ? 0 : n;
}

TEST(DownloadCrash, KilledProcessLeavesNoPartialAndNoTruncatedMedia) {
  const TestCA ca = makeTestCA({FakeMedia::kHost});
  FakeMedia media(ca);
  constexpr std::uint64_t kSize = 4 << 20;
  media.route("/crash.mp3", MediaReply{.bytes = kSize, .chunkSize = 32 * 1024, .chunkDelay = 2ms});
  const fs::path home = makeTempFolder("kelvane-crash");
  const fs::path caFile = home / "ca.pem";
  ASSERT_TRUE(platform::writeFileAtomic(caFile, ca.caPEM, "ca"));
  const std::string mediaName = key(FakeMedia::url("/crash.mp3")) + ".media";

  // Kill when the partial file has reached this many bytes; the last ones land during or
  // after the flush and rename.
  const std::uint64_t killAt[] = {0, 64 * 1024, 1 << 20, 3 << 20, kSize, kSize, kSize};
  for (std::size_t round = 0; round < std::size(killAt); ++round) {
    const fs::path dir = home / ("data" + std::to_string(round));
    const std::string port = std::to_string(media.port());
    std::vector<std::string> args = {KELVANE_DOWNLOAD_CHILD, dir.string(), caFile.string(), port, "/crash.mp3"};
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    pid_t pid = 0;
    ASSERT_EQ(posix_spawn(&pid, argv[0], nullptr, nullptr, argv.data(), environ), 0);

    const fs::path partial = dir / "audio" / (mediaName + ".partial");
    const fs::path final = dir / "audio" / mediaName;
    const auto until = std::chrono::steady_clock::now() + 30s;
    bool exited = false;
    while (std::chrono::steady_clock::now() < until) {
      // Bytes on disk under either name: the test must not rely on the name being right.
      const bool started = fs::exists(partial) || fs::exists(final);
      if (started && std::max(sizeOr0(partial), sizeOr0(final)) >= killAt[round]) break;
      int status = 0;
      if (waitpid(pid, &status, WNOHANG) == pid) {
        exited = true;
        break;
      }
      std::this_thread::yield();
    }
    // The later rounds give the child a little time into its flush and rename.
    if (round >= 5) std::this_thread::sleep_for(std::chrono::microseconds(round == 5 ? 200 : 2000));
    if (!exited) {
      kill(pid, SIGKILL);
      int status = 0;
      waitpid(pid, &status, 0);
    }

    SystemClock clock;
    auto store = loadStore(dir, clock);
    ASSERT_TRUE(store) << round;
    for (const auto& file : fs::directory_iterator(dir / "audio")) {
      EXPECT_NE(file.path().extension(), ".partial") << round << ": " << file.path();
    }
    if (fs::exists(final)) {
      auto data = platform::readFile(final);
      ASSERT_TRUE(data);
      EXPECT_EQ(data->size(), kSize) << round;
      EXPECT_TRUE(*data == mediaBytes(0, kSize)) << round;
    }
  }
  std::error_code ignored;
  fs::remove_all(home, ignored);
}

}  // namespace
}  // namespace kelvane::testing
