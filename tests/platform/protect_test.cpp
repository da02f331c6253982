// The user data protection on Linux: the key in a 0600 file without a Secret Service, in a
// real GNOME Keyring on a private session bus when one answers, and never readable by
// another user.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <thread>

#include "app/base/digest.h"
#include "platform/platform.h"
#include "testing/test_files.h"

extern char** environ;

namespace kelvane {
namespace {

namespace fs = std::filesystem;
using platform::ProtectionOptions;
using platform::protectData;

const std::string kSecret = R"({"token":"segredo-do-computador","library_key":"chave"})";

std::string errorOf(const Result<std::string>& r) { return r ? "(no error)" : r.error().message; }

// Gives 0 for a path that cannot be read, which equals none of the modes expected here. The mask
// also keeps the set-id and sticky bits, so those would show up too.
mode_t modeOf(const fs::path& p) {
  struct stat st {};
  return ::stat(p.c_str(), &st) == 0 ? (st.st_mode & 07777) : 0;
}

// A program run with an argument vector and its own environment; stdin from `input`.
// Killed and reaped when the object goes.
class Program {
 public:
  Program(const std::vector<std::string>& args, const std::vector<std::string>& env,
          const fs::path& input, const fs::path& output) {
    // The arrays hold pointers into the caller's strings, each ending with the null pointer that
    // exec requires. The strings need to last only until the spawn call returns.
    std::vector<char*> argv, envp;
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    for (const auto& v : env) envp.push_back(const_cast<char*>(v.c_str()));
    envp.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, input.c_str(), O_RDONLY, 0);
    // Truncating lets one output path serve repeated runs: each reads back its own output alone.
    posix_spawn_file_actions_addopen(&actions, 1, output.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                     0600);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    // The program is looked up through this process's PATH, not the one in `env`. After a failed
    // spawn the pid is unspecified, so it is set to -1 and stop() and wait() leave it alone.
    if (posix_spawnp(&pid_, argv[0], &actions, nullptr, argv.data(), envp.data()) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&actions);
  }
  ~Program() { stop(); }
  Program(const Program&) = delete;
  Program& operator=(const Program&) = delete;

  [[nodiscard]] bool started() const { return pid_ > 0; }
  // Ends the program (SIGTERM, then SIGKILL after 3 s) and returns its wait status.
  int stop() {
    // Once reaped, a pid may be given to another process, so a finished program is never signalled
    // again. This also makes the destructor harmless after wait() or an earlier stop().
    if (pid_ <= 0) return status_;
    ::kill(pid_, SIGTERM);
    for (int i = 0; i < 300; ++i) {
      // With WNOHANG the call returns 0 while the program still runs; 300 rounds of 10 ms make up
      // the 3 s.
      if (::waitpid(pid_, &status_, WNOHANG) == pid_) {
        pid_ = -1;
        return status_;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, &status_, 0);
    pid_ = -1;
    return status_;
  }
  // Waits for the program to end by itself.
  int wait() {
    // Clearing the pid here keeps the destructor from signalling a process that has already ended.
    // The status stays -1 if the program never started.
    if (pid_ > 0 && ::waitpid(pid_, &status_, 0) == pid_) pid_ = -1;
    return status_;
  }

 private:
  pid_t pid_ = -1;
  int status_ = -1;
};

bool onPath(const char* name) {
  const char* path = std::getenv("PATH");
  std::string dirs = path ? path : "/usr/bin:/bin";
  // With "/usr/bin:/bin" the first entry is characters 0 to 8, the second 9 to 13, and the start
  // then becomes 14, past the size of 13, which ends the loop. An empty entry gives the bare name,
  // looked up in the current folder, as PATH rules have it.
  for (std::size_t start = 0; start <= dirs.size();) {
    const auto end = std::min(dirs.find(':', start), dirs.size());
    if (::access((fs::path(dirs.substr(start, end - start)) / name).c_str(), X_OK) == 0)
      return true;
    start = end + 1;
  }
  return false;
}

// Gives each test its own folder and key path, with no key made yet. The bus address is set for
// the whole process, so a derived fixture has to set its own after this SetUp has run.
class ProtectTest : public ::testing::Test {
 protected:
  testing::TempDir dir{"kelvane-protect"};
  ProtectionOptions options;

  void SetUp() override {
    options.keyFile = dir.path() / "keys" / "user.key";
    // No Secret Service: a bus address where nothing listens.
    ::setenv("DBUS_SESSION_BUS_ADDRESS", ("unix:path=" + (dir.path() / "no-bus").string()).c_str(),
             1);
  }
};

TEST_F(ProtectTest, KeyFileWithoutSecretService) {
  // The flag picks the direction: true protects, false opens.
  auto wrapped = protectData(kSecret, true, options);
  ASSERT_TRUE(wrapped) << wrapped.error().message << ": " << wrapped.error().detail;
  EXPECT_EQ(wrapped->find("segredo"), std::string::npos);
  // The first 24 base64 characters stand for the first 18 bytes, `{"token":"segredo-`, so this
  // catches a blob that merely encodes the text.
  EXPECT_EQ(wrapped->find(encodeBase64(kSecret).substr(0, 24)), std::string::npos);
  EXPECT_EQ(modeOf(options.keyFile), 0600u);
  EXPECT_EQ(modeOf(options.keyFile.parent_path()), 0700u);
  EXPECT_EQ(fs::file_size(options.keyFile), 32u);
  // A failed call becomes an empty string here, which cannot equal the secret.
  EXPECT_EQ(protectData(*wrapped, false, options).value_or(""), kSecret);

  // The same key serves again; a fresh nonce makes every blob different.
  auto again = protectData(kSecret, true, options);
  ASSERT_TRUE(again);
  EXPECT_NE(*again, *wrapped);
  EXPECT_EQ(protectData(*again, false, options).value_or(""), kSecret);

  std::string changed = *wrapped;
  // Flips one bit in the middle of the blob. Opening must notice and refuse, not return altered
  // text.
  changed[changed.size() / 2] = static_cast<char>(changed[changed.size() / 2] ^ 0x20);
  // Empty input has an error of its own in both directions; damage, truncation and a missing key
  // all give the same one.
  struct Case {
    const char* what;
    std::string data;
    bool protect;
    ProtectionOptions options;
    std::string error;
  } cases[] = {
      {"nothing to protect", "", true, options, platform::kProtectEmpty},
      {"nothing to open", "", false, options, platform::kProtectEmpty},
      {"changed blob", changed, false, options, platform::kProtectUnavailable},
      {"cut blob", wrapped->substr(0, 20), false, options, platform::kProtectUnavailable},
      {"no key anywhere", *wrapped, false, {dir.path() / "none" / "user.key", true},
       platform::kProtectUnavailable},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(errorOf(protectData(c.data, c.protect, c.options)), c.error) << c.what;
  }
  EXPECT_FALSE(fs::exists(dir.path() / "none")) << "opening never makes a key";

  // A key file that is not a key is not replaced by a new one.
  testing::writeFile(options.keyFile, "short");
  // Five bytes cannot be the 32-byte key. Writing a new key over the file would make blobs
  // protected with the old one impossible to open, so even protecting has to fail.
  EXPECT_EQ(errorOf(protectData(kSecret, true, options)), platform::kProtectUnavailable);
  EXPECT_EQ(testing::readFile(options.keyFile), "short");
}

TEST_F(ProtectTest, AnotherUserCannotOpen) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to switch to another user";
  options.secretService = false;  // no bus threads before the fork
  // The folders are open to everyone, so only the key file's own mode keeps others out.
  ::chmod(dir.path().c_str(), 0755);
  // Made in advance, so that protectData finds the folder with this open mode instead of creating
  // it with 0700.
  fs::create_directories(options.keyFile.parent_path());
  ::chmod(options.keyFile.parent_path().c_str(), 0755);
  auto wrapped = protectData(kSecret, true, options);
  ASSERT_TRUE(wrapped) << wrapped.error().message;
  EXPECT_EQ(modeOf(options.keyFile), 0600u);

  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // The group changes first, because after setuid the process no longer has the right to change
    // it. The exit codes tell the outcomes apart: 10 could not switch, 1 the blob opened, 2 a
    // wrong error, 3 no key of its own, 4 its own key opened the blob.
    if (::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(10);
    auto opened = protectData(*wrapped, false, options);
    if (opened) ::_exit(1);
    if (opened.error().message != platform::kProtectUnavailable) ::_exit(2);
    // Its own key (made in a folder of its own) does not open the blob either.
    ProtectionOptions own{fs::path("/tmp") / ("kelvane-nobody-" + randomHex(6)) / "user.key",
                          false};
    // Protecting something first proves that this user can make and use a key, so the refusal that
    // follows comes from the key being a different one.
    const bool made = protectData("x", true, own).has_value();
    auto withOwn = protectData(*wrapped, false, own);
    std::error_code ignored;
    // Removed by hand because _exit skips destructors. The error code overload keeps a failed
    // removal from throwing in the child.
    fs::remove_all(own.keyFile.parent_path(), ignored);
    ::_exit(!made ? 3 : withOwn ? 4 : 0);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  // The refused attempts must leave the real key as it was.
  EXPECT_EQ(protectData(*wrapped, false, options).value_or(""), kSecret);
}

// A private session bus with GNOME Keyring on it, unlocked with an empty password, as a
// desktop session has one. Nothing on the bus is started on demand.
class KeyringTest : public ProtectTest {
 protected:
  // SetUp starts the bus first, because the keyring has to connect to it, and TearDown ends them
  // in the reverse order.
  std::unique_ptr<Program> bus, keyring;
  std::vector<std::string> env;
  std::string address;

  void SetUp() override {
    // Sets the key path and a dead bus address; the live address replaces the latter once the
    // keyring has answered.
    ProtectTest::SetUp();
    // A skip in SetUp also keeps the test body from running. TearDown still runs, and resetting
    // the empty pointers does nothing.
    if (!onPath("dbus-daemon") || !onPath("gnome-keyring-daemon") || !onPath("dbus-send") ||
        !onPath("secret-tool")) {
      GTEST_SKIP() << "dbus-daemon, gnome-keyring-daemon, dbus-send or secret-tool missing";
    }
    const fs::path home = dir.path() / "home";
    const fs::path run = dir.path() / "run";
    fs::create_directories(home / "data");
    fs::create_directories(run);
    ::chmod(run.c_str(), 0700);
    const fs::path config = dir.path() / "bus.conf";
    testing::writeFile(config,
                       "<busconfig><type>session</type><listen>unix:path=" +
                           (run / "bus").string() +
                           "</listen><auth>EXTERNAL</auth><policy context=\"default\">"
                           "<allow send_destination=\"*\" eavesdrop=\"true\"/>"
                           "<allow eavesdrop=\"true\"/><allow own=\"*\"/></policy></busconfig>");
    // The keyring daemon gets this file as its stdin and reads the password from it.
    testing::writeFile(dir.path() / "password", "\n");
    const char* path = std::getenv("PATH");
    // The environment is built from nothing, with home, data and runtime folders inside the
    // temporary one, so the daemons do not touch the keyrings of whoever runs the tests.
    env = {"HOME=" + home.string(), "XDG_DATA_HOME=" + (home / "data").string(),
           "XDG_RUNTIME_DIR=" + run.string(), std::string("PATH=") + (path ? path : "/usr/bin:/bin")};
    // Without forking, the daemon stays the direct child that Program can signal and reap. It
    // prints its address to descriptor 1, which goes to the file polled below.
    bus = std::make_unique<Program>(
        std::vector<std::string>{"dbus-daemon", "--config-file=" + config.string(), "--nofork",
                                 "--print-address=1"},
        env, "/dev/null", dir.path() / "bus.address");
    ASSERT_TRUE(bus->started());
    // Waits up to about 5 s. The address is taken only once its newline is there, so a
    // half-written line is not used.
    for (int i = 0; i < 500 && address.empty(); ++i) {
      const std::string text = testing::readFile(dir.path() / "bus.address");
      if (const auto eol = text.find('\n'); eol != std::string::npos) address = text.substr(0, eol);
      else std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ASSERT_FALSE(address.empty()) << "the session bus did not start";
    // Added after the bus has started, so the keyring and the tools run from here on all reach
    // this bus.
    env.push_back("DBUS_SESSION_BUS_ADDRESS=" + address);
    keyring = std::make_unique<Program>(
        std::vector<std::string>{"gnome-keyring-daemon", "--unlock", "--foreground",
                                 "--components=secrets"},
        env, dir.path() / "password", dir.path() / "keyring.out");
    ASSERT_TRUE(keyring->started());
    bool ready = false;
    // A started daemon may not have claimed its name yet, so the bus is asked up to 250 times, 20
    // ms apart. NameHasOwner merely reports whether the name is taken.
    for (int i = 0; i < 250 && !ready; ++i) {
      Program ask({"dbus-send", "--session", "--print-reply", "--dest=org.freedesktop.DBus",
                   "/org/freedesktop/DBus", "org.freedesktop.DBus.NameHasOwner",
                   "string:org.freedesktop.secrets"},
                  env, "/dev/null", dir.path() / "ask.out");
      // The reply is read after the tool has ended, so it is complete.
      ask.wait();
      ready = testing::readFile(dir.path() / "ask.out").find("boolean true") != std::string::npos;
      if (!ready) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    ASSERT_TRUE(ready) << "the keyring did not come up on the bus";
    ::setenv("DBUS_SESSION_BUS_ADDRESS", address.c_str(), 1);
  }
  void TearDown() override {
    // The keyring goes first, while its bus is still there. Both are gone before the base
    // fixture's folder, which holds their files, is deleted.
    keyring.reset();
    bus.reset();
  }

  // What the keyring holds for the protection key, as its own command-line tool reads it.
  std::string keptKey() {
    // The item is found by these two attribute pairs, so they have to match those it is stored
    // under. With no such item the output is empty.
    Program lookup({"secret-tool", "lookup", "application", "kelvane-podcasts", "purpose",
                    "user-protection-key"},
                   env, "/dev/null", dir.path() / "lookup.out");
    lookup.wait();
    return testing::readFile(dir.path() / "lookup.out");
  }
};

TEST_F(KeyringTest, KeyLivesInTheSecretService) {
  // The keyring is new, so a key found later must come from the call below.
  ASSERT_TRUE(keptKey().empty());
  auto wrapped = protectData(kSecret, true, options);
  ASSERT_TRUE(wrapped) << wrapped.error().message << ": " << wrapped.error().detail;
  EXPECT_EQ(wrapped->find("segredo"), std::string::npos);
  // Even the parent folder must be missing: with the key in the service, the key file path is not
  // touched.
  EXPECT_FALSE(fs::exists(options.keyFile.parent_path())) << "nothing written beside the data";
  // The service holds the key as base64 text; decoded, it has the same 32 bytes as a key file
  // would.
  const auto kept = decodeBase64(keptKey());
  ASSERT_TRUE(kept);
  EXPECT_EQ(kept->size(), 32u);
  EXPECT_EQ(protectData(*wrapped, false, options).value_or(""), kSecret);

  // A second blob uses the same kept key.
  auto again = protectData("outro", true, options);
  ASSERT_TRUE(again);
  EXPECT_EQ(protectData(*again, false, options).value_or(""), "outro");
  // Had the second call made a new key, the stored value would have changed.
  EXPECT_EQ(decodeBase64(keptKey()), kept);
}

}  // namespace
}  // namespace kelvane
