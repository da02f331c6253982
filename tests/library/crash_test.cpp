// A process changing the library is killed with SIGKILL at random moments, over and over;
// after every kill library.json must parse and hold one of the committed states.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <random>
#include <thread>

#include "app/library/model.h"
#include "tests/library/crash_state.h"
#include "tests/library/library_fixture.h"

extern char** environ;

namespace kelvane {
namespace {

using testing::crashState;
using testing::kCrashSeqKey;
using testing::readFile;
using testing::TempDir;

// Starts the child with its stdout on a pipe; returns its pid and the pipe's read end.
std::pair<pid_t, int> spawnChild(const std::filesystem::path& dir) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return {-1, -1};
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, fds[1], STDOUT_FILENO);
  const std::string program = KELVANE_CRASH_CHILD;
  const std::string folder = dir.string();
  char* argv[] = {const_cast<char*>(program.c_str()), const_cast<char*>(folder.c_str()), nullptr};
  pid_t pid = -1;
  if (posix_spawn(&pid, program.c_str(), &actions, nullptr, argv, environ) != 0) pid = -1;
  posix_spawn_file_actions_destroy(&actions);
  ::close(fds[1]);
  return {pid, fds[0]};
}

TEST(StoreCrash, KilledWriterAlwaysLeavesACommittedState) {
  TempDir tmp;
  SystemClock clock;
  {
    auto store = loadStore(tmp.path(), clock);
    ASSERT_TRUE(store);
    ASSERT_TRUE((*store)->mutate([](State& s) {
      s = crashState(0);
      return Status{};
    }));
  }
  std::int64_t committed = 0;  // the last number the child reported

  // Calibration: how long the child takes to start and to commit, so the kills land from
  // its start-up to a few commits later whatever the build (sanitizers are slow).
  std::int64_t startMicros = 0, commitMicros = 0;
  {
    const auto started = std::chrono::steady_clock::now();
    auto [pid, out] = spawnChild(tmp.path());
    ASSERT_GT(pid, 0);
    std::int64_t seq = 0;
    ASSERT_EQ(::read(out, &seq, sizeof seq), static_cast<ssize_t>(sizeof seq));
    const auto first = std::chrono::steady_clock::now();
    ASSERT_EQ(::read(out, &seq, sizeof seq), static_cast<ssize_t>(sizeof seq));
    const auto second = std::chrono::steady_clock::now();
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
    while (::read(out, &seq, sizeof seq) == sizeof seq) {
    }
    ::close(out);
    committed = seq;
    using std::chrono::duration_cast;
    using std::chrono::microseconds;
    startMicros = duration_cast<microseconds>(first - started).count();
    commitMicros = duration_cast<microseconds>(second - first).count();
  }
  State calibrated;
  ASSERT_TRUE(decodeState(readFile(tmp.path() / "library.json"), calibrated));
  committed = calibrated.seen[kCrashSeqKey];

  const unsigned seed = std::random_device{}();
  std::mt19937 random(seed);
  std::uniform_int_distribution<std::int64_t> delayMicros(startMicros / 2,
                                                          startMicros + 4 * commitMicros);
  SCOPED_TRACE("seed " + std::to_string(seed) + ", start " + std::to_string(startMicros) +
               " us, commit " + std::to_string(commitMicros) + " us");

  std::int64_t progress = 0;
  int midWrite = 0;  // kills that left a temporary file behind
  // About 12 s of kills; on a slow or busy machine at least 20 rounds, within 40 s.
  const auto begin = std::chrono::steady_clock::now();
  auto keepGoing = [&](int round) {
    const auto spent = std::chrono::steady_clock::now() - begin;
    if (round >= 120 || spent > std::chrono::seconds(40)) return false;
    return spent < std::chrono::seconds(12) || round < 20;
  };
  int round = 0;
  for (; keepGoing(round); ++round) {
    auto [pid, out] = spawnChild(tmp.path());
    ASSERT_GT(pid, 0);
    std::this_thread::sleep_for(std::chrono::microseconds(delayMicros(random)));
    ::kill(pid, SIGKILL);
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFSIGNALED(status)) << "child ended by itself, status " << status;
    std::int64_t seq = 0;
    while (::read(out, &seq, sizeof seq) == sizeof seq) {
      ASSERT_EQ(seq, committed + 1) << "round " << round;
      committed = seq;
      ++progress;
    }
    ::close(out);

    State onDisk;
    auto decoded = decodeState(readFile(tmp.path() / "library.json"), onDisk);
    ASSERT_TRUE(decoded) << "round " << round << ": " << decoded.error().message;
    const std::int64_t held = onDisk.seen[kCrashSeqKey];
    // The last reported commit, or the one whose rename landed just before the kill.
    ASSERT_TRUE(held == committed || held == committed + 1)
        << "round " << round << ": file holds " << held << ", last commit " << committed;
    ASSERT_EQ(onDisk, crashState(held)) << "round " << round;
    committed = held;

    for (const auto& e : std::filesystem::directory_iterator(tmp.path())) {
      if (e.path().filename().string().starts_with(".library-")) {
        ++midWrite;
        std::filesystem::remove(e.path());
      }
    }
  }
  std::printf("%d kills, %lld commits, %d kills during a write\n", round,
              static_cast<long long>(progress), midWrite);
  EXPECT_GE(progress, std::max(5, round / 4)) << "the child barely ran; the kills proved little";
#ifndef __SANITIZE_ADDRESS__
  // Under the sanitizers the child spends its time encoding, and few kills find a save open.
  EXPECT_GT(midWrite, 0) << "no kill landed during a save";
#endif
  EXPECT_TRUE(loadStore(tmp.path(), clock));
}

}  // namespace
}  // namespace kelvane
