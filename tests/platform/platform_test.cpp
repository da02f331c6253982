#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <fstream>
#include <sstream>

#include "testing/test_files.h"
#include "platform/platform.h"

namespace kelvane::platform {
namespace {

namespace fs = std::filesystem;

using testing::TempDir;

int countEntries(const fs::path& dir) {
  int n = 0;
  for ([[maybe_unused]] const auto& e : fs::directory_iterator(dir)) ++n;
  return n;
}

TEST(AtomicFile, ReplacesWholeAndLeavesNoTemporary) {
  TempDir dir;
  const fs::path target = dir.path() / "library.json";
  ASSERT_TRUE(writeFileAtomic(target, "first", "library"));
  ASSERT_TRUE(writeFileAtomic(target, "second", "library"));
  EXPECT_EQ(testing::readFile(target), "second");
  EXPECT_EQ(countEntries(dir.path()), 1);
  struct stat st {};
  ASSERT_EQ(::stat(target.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST(AtomicFile, FailedWriteKeepsTargetAndRemovesTemporary) {
  TempDir dir;
  const fs::path target = dir.path() / "library.json";
  ASSERT_TRUE(writeFileAtomic(target, "kept", "library"));
  // A child with a 16-byte file size limit cannot write the long text.
  const pid_t pid = ::fork();
  if (pid == 0) {
    std::signal(SIGXFSZ, SIG_IGN);
    rlimit lim{16, 16};
    ::setrlimit(RLIMIT_FSIZE, &lim);
    const auto st = writeFileAtomic(target, std::string(4096, 'x'), "library");
    ::_exit(!st && st.error().message.find("File too large") != std::string::npos ? 0 : 1);
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  EXPECT_EQ(testing::readFile(target), "kept");
  EXPECT_EQ(countEntries(dir.path()), 1);
}

TEST(AtomicFile, MissingFolderIsAnError) {
  TempDir dir;
  const auto st = writeFileAtomic(dir.path() / "absent" / "x.json", "x", "x");
  ASSERT_FALSE(st);
  EXPECT_NE(st.error().message.find("No such file"), std::string::npos);
}

TEST(Lock, ExclusiveUntilReleased) {
  TempDir dir;
  const fs::path lockPath = dir.path() / "instance.lock";
  auto first = lockApp(lockPath);
  ASSERT_TRUE(first);
  EXPECT_FALSE(lockApp(lockPath)) << "a second open in the same process must fail";
  const pid_t pid = ::fork();
  if (pid == 0) ::_exit(lockApp(lockPath) ? 1 : 0);
  int status = 0;
  ::waitpid(pid, &status, 0);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "another process must fail";
  first->reset();
  EXPECT_TRUE(lockApp(lockPath));
  EXPECT_TRUE(fs::exists(lockPath));
}

TEST(Folders, PrivateFolderAndXdgLookup) {
  TempDir dir;
  const fs::path nested = dir.path() / "a" / "b";
  ASSERT_TRUE(createPrivateFolder(nested));
  ASSERT_TRUE(createPrivateFolder(nested)) << "existing folder is fine";
  struct stat st {};
  ASSERT_EQ(::stat(nested.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);

  ::setenv("XDG_CONFIG_HOME", dir.path().c_str(), 1);
  EXPECT_EQ(*roamingConfigFolder(), dir.path());
  ::setenv("XDG_CONFIG_HOME", "relative", 1);
  ::setenv("HOME", "/home/someone", 1);
  EXPECT_EQ(*roamingConfigFolder(), fs::path("/home/someone/.config"));
  ::unsetenv("XDG_DATA_HOME");
  EXPECT_EQ(*localDataFolder(), fs::path("/home/someone/.local/share"));
}

}  // namespace
}  // namespace kelvane::platform
