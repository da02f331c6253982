/*
 * Checks the platform layer against the real system: files in temporary folders, forked children,
 * and sockets on the loopback address. The file tests call writeFileAtomic, then read the target
 * back and count the folder's entries, so a leftover temporary shows as a second entry. Where a
 * write must fail half-way, a forked child lowers its own file size limit and reports through its
 * exit code, which leaves the parent's limits alone. The network tests let the kernel answer for a
 * listener that never accepts, and tell outcomes apart by the error text.
 */
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstring>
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
  // The mask drops the file type bits, leaving the permissions: the replaced file must be readable
  // and writable by its owner alone.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

// Pieces, more than one gathered write takes and some empty, land joined in order; a limit
// hit part-way fails the whole and leaves the target and no temporary.
TEST(AtomicFile, PiecesAreWrittenJoinedInOrder) {
  TempDir dir;
  const fs::path target = dir.path() / "library.json";
  std::vector<std::string> texts;
  std::string joined;
  // Linux takes at most 1024 buffers in one gathered write, so 5000 pieces need several. Lengths
  // run from 0 to 96: piece 4 is "eeee", piece 3 is empty as a multiple of three, and piece 97 is
  // empty because 97 % 97 is 0.
  for (int i = 0; i < 5000; ++i) {
    texts.push_back(i % 3 == 0 ? "" : std::string(static_cast<std::size_t>(i % 97), static_cast<char>('a' + i % 26)));
    joined += texts.back();
  }
  const std::vector<WritePiece> pieces(texts.begin(), texts.end());
  ASSERT_TRUE(writeFileAtomic(target, pieces, "library"));
  EXPECT_EQ(testing::readFile(target), joined);
  EXPECT_EQ(countEntries(dir.path()), 1);

  const pid_t pid = ::fork();
  if (pid == 0) {
    // Passing the size limit raises SIGXFSZ, which kills the process by default. Ignored, it lets
    // the write fail with EFBIG instead, and the child lives to check the error.
    std::signal(SIGXFSZ, SIG_IGN);
    rlimit lim{4096, 4096};
    ::setrlimit(RLIMIT_FSIZE, &lim);
    // The joined text is far longer than 4096 bytes, so the limit strikes after some data has
    // already been written.
    const std::vector<WritePiece> twice = {{joined}, {joined}};
    // The child leaves through _exit, so it runs neither the parent's destructors, which would
    // delete the shared folder, nor the rest of the test program.
    const auto st = writeFileAtomic(target, twice, "library");
    ::_exit(!st && st.error().message.find("File too large") != std::string::npos ? 0 : 1);
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  // A child killed by a signal fails WIFEXITED, so a crash cannot pass for the expected error.
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  EXPECT_EQ(testing::readFile(target), joined);
  EXPECT_EQ(countEntries(dir.path()), 1);
}

// Ranges of other open files land between memory pieces, whether the system copies them file
// to file or they go through memory (a source on another file system, where there is one);
// a source shorter than its range fails the whole.
TEST(AtomicFile, RangesOfAnOpenFileAreCopiedInPlace) {
  TempDir dir;
  std::vector<fs::path> sourceDirs = {dir.path()};
  if (fs::is_directory("/dev/shm")) sourceDirs.push_back("/dev/shm");
  std::string source;
  // The letters repeat every 23 bytes, so a range read from a wrong offset nearly always differs:
  // offset 70000 is 11 into the period and must start with 'l'.
  for (int i = 0; i < 200000; ++i) source += static_cast<char>('a' + i % 23);
  const fs::path target = dir.path() / "library.json";
  for (const fs::path& sourceDir : sourceDirs) {
    // /dev/shm is shared by the whole machine; the process id keeps parallel runs from using the
    // same name.
    const fs::path from = sourceDir / ("kelvane-source-" + std::to_string(::getpid()));
    testing::writeFile(from, source);
    auto file = openReadFile(from);
    ASSERT_TRUE(file) << file.error().message;
    // File pieces give the descriptor, offset and length after an empty text. The second range
    // ends at 199999, one byte before the source's end, and the third goes back to offset 3, so
    // each range must start at its own offset, not where the last one stopped.
    const std::vector<WritePiece> pieces = {{"<"},
                                            {{}, file->get(), 0, 5},
                                            {"|"},
                                            {{}, file->get(), 70000, 129999},
                                            {{}, file->get(), 3, 1},
                                            {">"}};
    const std::string expected =
        "<" + source.substr(0, 5) + "|" + source.substr(70000, 129999) + source.substr(3, 1) + ">";
    ASSERT_TRUE(writeFileAtomic(target, pieces, "library")) << sourceDir;
    EXPECT_EQ(testing::readFile(target), expected) << sourceDir;

    // From 199990 the source has 10 bytes left, half of the 20 asked for.
    const std::vector<WritePiece> beyond = {{"x"}, {{}, file->get(), 199990, 20}};
    const auto st = writeFileAtomic(target, beyond, "library");
    EXPECT_FALSE(st) << sourceDir;
    EXPECT_EQ(testing::readFile(target), expected) << sourceDir;
    // In the first round the source sits beside the target and would be counted as an entry, so it
    // goes before the count.
    fs::remove(from);
    EXPECT_EQ(countEntries(dir.path()), 1) << "no temporary left";
  }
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
  // Classic fcntl record locks belong to the process and would by themselves grant this second
  // request.
  EXPECT_FALSE(lockApp(lockPath)) << "a second open in the same process must fail";
  const pid_t pid = ::fork();
  // The child's exit code is 0 when the lock is refused.
  if (pid == 0) ::_exit(lockApp(lockPath) ? 1 : 0);
  int status = 0;
  ::waitpid(pid, &status, 0);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "another process must fail";
  first->reset();
  EXPECT_TRUE(lockApp(lockPath));
  // The lock file outlives the lock. Were it deleted on release, two processes could each lock a
  // different file under the same name.
  EXPECT_TRUE(fs::exists(lockPath));
}

TEST(Folders, PrivateFolderAndXdgLookup) {
  TempDir dir;
  // Neither level exists yet, so the parent has to be created as well.
  const fs::path nested = dir.path() / "a" / "b";
  ASSERT_TRUE(createPrivateFolder(nested));
  ASSERT_TRUE(createPrivateFolder(nested)) << "existing folder is fine";
  struct stat st {};
  ASSERT_EQ(::stat(nested.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);

  ::setenv("XDG_CONFIG_HOME", dir.path().c_str(), 1);
  // These variables change for the whole process and keep their values after the test.
  EXPECT_EQ(*roamingConfigFolder(), dir.path());
  ::setenv("XDG_CONFIG_HOME", "relative", 1);
  ::setenv("HOME", "/home/someone", 1);
  // The XDG rules accept absolute paths only, so a relative value counts as unset and the folder
  // under HOME is used.
  EXPECT_EQ(*roamingConfigFolder(), fs::path("/home/someone/.config"));
  ::unsetenv("XDG_DATA_HOME");
  EXPECT_EQ(*localDataFolder(), fs::path("/home/someone/.local/share"));
}

// A TCP listener on 127.0.0.1 with a system-chosen port that never accepts.
class Listener {
 public:
  explicit Listener(int backlog) : fd_(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
    // Zeroing leaves the port at 0, which asks bind for a free one; getsockname then writes the
    // chosen port back into the same structure.
    sockaddr_in in{};
    in.sin_family = AF_INET;
    in.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof in;
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&in), length) != 0 || ::listen(fd_, backlog) != 0 ||
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&in), &length) != 0) {
      // A constructor cannot hold an ASSERT, which returns a value-less `return`, so the failure
      // is recorded and construction goes on.
      ADD_FAILURE() << "listener: " << std::strerror(errno);
    }
    port_ = ntohs(in.sin_port);
  }
  ~Listener() { ::close(fd_); }
  // A copy would close the same descriptor twice.
  Listener(const Listener&) = delete;
  Listener& operator=(const Listener&) = delete;
  [[nodiscard]] int port() const { return port_; }

 private:
  int fd_;
  int port_ = 0;
};

const IPAddress kLoopback4 = *IPAddress::parse("127.0.0.1");
const ConnectOptions kQuick{
    .timeout = std::chrono::milliseconds(2000), .keepAliveSeconds = 30, .stop = {}};

TEST(Network, ResolvesAndConnectsToALocalListener) {
  const auto found = resolveHost("localhost");
  ASSERT_TRUE(found) << found.error().message;
  EXPECT_TRUE(
      std::any_of(found->begin(), found->end(), [](const IPAddress& a) { return a.loopback(); }));
  // The .invalid top-level domain is reserved and never resolves.
  const auto missing = resolveHost("no-such-host.invalid");
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().message.starts_with("lookup no-such-host.invalid: "))
      << missing.error().message;

  // The kernel completes the handshake for connections waiting in the backlog, so connecting
  // succeeds though accept is never called.
  Listener listener(8);
  auto socket = connectTCP(kLoopback4, listener.port(), kQuick);
  ASSERT_TRUE(socket) << socket.error().message;
  const int fd = static_cast<int>(socket->native());
  EXPECT_TRUE(::fcntl(fd, F_GETFL) & O_NONBLOCK);
  EXPECT_TRUE(::fcntl(fd, F_GETFD) & FD_CLOEXEC);
  int keepAlive = 0;
  socklen_t length = sizeof keepAlive;
  ::getsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &keepAlive, &length);
  EXPECT_EQ(keepAlive, 1);

  // Ownership passes from the socket to a temporary and then to a plain number. The temporary dies
  // at the end of this statement and must not close what it released.
  const int handedOn = static_cast<int>(Socket(socket->release()).release());
  EXPECT_EQ(handedOn, fd);
  EXPECT_NE(::fcntl(fd, F_GETFD), -1) << "a released handle stays open";
  { const Socket owner(handedOn); }
  EXPECT_EQ(::fcntl(fd, F_GETFD), -1) << "the owner closes it";
}

TEST(Network, ConnectErrorsNameTheAddress) {
  int closedPort = 0;
  {
    // The listener's end closes the port, so a connection to it is refused at once.
    const Listener gone(1);
    closedPort = gone.port();
  }
  const auto refused = connectTCP(kLoopback4, closedPort, kQuick);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message,
            "dial tcp 127.0.0.1:" + std::to_string(closedPort) + ": Connection refused");
  // Whether or not this machine has IPv6, the address is written in brackets.
  const auto six = connectTCP(*IPAddress::parse("::1"), closedPort, kQuick);
  // Just the prefix is compared, since the reason differs between machines with and without IPv6.
  ASSERT_FALSE(six);
  EXPECT_TRUE(
      six.error().message.starts_with("dial tcp [::1]:" + std::to_string(closedPort) + ": "))
      << six.error().message;
}

// A listener whose queue is full leaves further connections waiting for an answer: the
// wait ends at the time-out, or as soon as the caller asks it to stop.
TEST(Network, PendingConnectEndsAtTimeoutOrStop) {
  const Listener full(0);
  // Keeps the accepted connections open while the queue fills.
  std::vector<Socket> queued;
  const ConnectOptions brief{.timeout = std::chrono::milliseconds(300), .stop = {}};
  Result<Socket> last = connectTCP(kLoopback4, full.port(), brief);
  // A backlog of 0 still admits some connections, and how many is the kernel's choice, so the loop
  // connects until one attempt fails, giving up after 8 successes.
  while (last && queued.size() < 8) {
    queued.push_back(std::move(*last));
    last = connectTCP(kLoopback4, full.port(), brief);
  }
  ASSERT_FALSE(last) << "the listener's queue never filled";
  EXPECT_NE(last.error().message.find("timed out"), std::string::npos) << last.error().message;

  // The callback answers false, false, then true. A fourth call would return false again and leave
  // the count at 4, and the 30 s limit is too long to be what ended the wait.
  int asked = 0;  // a stop that went unheeded would be asked again
  const auto stopped =
      connectTCP(kLoopback4, full.port(),
                 {.timeout = std::chrono::seconds(30), .stop = [&] { return ++asked == 3; }});
  ASSERT_FALSE(stopped);
  EXPECT_EQ(asked, 3);
}

}  // namespace
}  // namespace kelvane::platform
