// The setup flow against real files in a temporary folder, with the desktop side (message
// boxes, menu entry, uninstall registration, process start, own path) faked.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <deque>
#include <fstream>
#include <functional>
#include <map>
#include <set>
#include <sstream>

#include "testing/test_files.h"
#include "setup/setup_flow.h"

namespace kelvane::setup {
namespace {

namespace fs = std::filesystem;
using platform::kMessageNo;
using platform::kMessageYes;

using testing::readFile;
using testing::TempDir;

// Creates the parent folders first and replaces an existing file. The temporary stream closes at
// the end of the statement, so the data can be read back at once.
void writeAll(const fs::path& p, std::string_view data) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << data;
}

// A folder that does not exist gives an empty set, so a case can take its snapshot before anything
// is installed.
std::set<std::string> names(const fs::path& dir) {
  std::set<std::string> out;
  if (!fs::exists(dir)) return out;
  for (const auto& e : fs::directory_iterator(dir)) out.insert(e.path().filename().string());
  return out;
}

// Real files, locks and folders; faked questions, menu entry, registration and start.
class FakeDesktop : public SystemDesktop {
 public:
  // On disk this creates just the setup program in the download folder. The local and config bases
  // are mere paths, so a test can tell whether the flow created them.
  explicit FakeDesktop(const fs::path& root)
      : local(root / "local"), config(root / "config"), exe(root / "download" / "setup") {
    writeAll(exe, "setup-bytes");
  }

  Result<fs::path> localBase() override { return local; }
  Result<fs::path> configBase() override { return config; }
  // Records every box and answers the yes/no questions from the script. Other boxes return OK
  // without using up an answer. Once the script is empty the reply is No, so an unexpected
  // question shows up in messages and does not start anything.
  int message(std::string_view text, int flags) override {
    messages.emplace_back(text);
    flagsSeen.push_back(flags);
    if (flags != platform::kMessageYesNoQuestion) return platform::kMessageOk;
    if (answers.empty()) return kMessageNo;
    const int answer = answers.front();
    answers.pop_front();
    return answer;
  }
  Status renameFile(const fs::path& from, const fs::path& to) override {
    // Lets a test refuse one chosen rename while the others run on real files. Without a predicate
    // nothing is refused.
    if (failRename && failRename(from, to)) return internal("rename refused");
    return SystemDesktop::renameFile(from, to);
  }
  Result<fs::path> executablePath() override { return exe; }
  // The failure switch affects creation and not removal. A failed creation leaves the recorded
  // target as it was.
  Status shortcut(const fs::path& appPath, bool remove) override {
    if (remove) {
      shortcutTarget.clear();
      return {};
    }
    if (failShortcut) return internal("powershell: exit status 1");
    shortcutTarget = appPath;
    return {};
  }
  // Values land in a map by name, so writing over an earlier registration replaces the data and
  // adds no duplicates.
  Status writeUninstallValue(std::string_view name, std::string_view data) override {
    if (failRegistration) return internal("reg.exe: exit status 1");
    registration[std::string(name)] = std::string(data);
    return {};
  }
  Status deleteUninstallEntry() override {
    registration.clear();
    return {};
  }
  Status startProcess(const fs::path& program, const fs::path& workDir) override {
    // Starts no process. It notes program and working folder as one string, which the table test
    // compares.
    started.push_back(program.string() + " in " + workDir.string());
    // The application must be able to take its lock when it starts.
    lockFreeAtStart =
        SystemDesktop::lockApp(config / "Kelvane Podcasts" / "instance.lock").has_value();
    // The handle taken by the lock attempt was a temporary, so the lock is free again here and the
    // check leaves nothing behind.
    return {};
  }

  fs::path local, config, exe;
  std::deque<int> answers;
  std::vector<std::string> messages;
  std::vector<int> flagsSeen;
  bool failShortcut = false;
  bool failRegistration = false;
  std::function<bool(const fs::path&, const fs::path&)> failRename;
  fs::path shortcutTarget;
  std::map<std::string, std::string> registration;
  std::vector<std::string> started;
  // Turns true when startProcess runs and can take the lock, so it must be read together with
  // started.
  bool lockFreeAtStart = false;
};

// The explicit length is needed because the text holds a zero byte, at which a plain C string
// would end. The literal is split after \x7f because the E that follows is a hex digit and would
// be read as part of the escape.
const std::string kImage = std::string(
    "\x7f"
    "ELF new application\0with a zero",
    31);
// A view into kImage without a copy, valid because kImage lives as long as the program.
std::span<const unsigned char> image() {
  return {reinterpret_cast<const unsigned char*>(kImage.data()), kImage.size()};
}

// leftoversWithoutApp has the setup copy, the stale .previous file, the menu entry, the
// registration and the data folder, but no application file.
enum class Before { nothing, installed, leftoversWithoutApp };
enum class After { unchanged, installed, removed };

// One scripted run and its expected result. The defaults describe a fresh machine on which nothing
// fails, so a row names just what differs. The rows use designated initialisers, which must follow
// the order of these fields.
struct FlowCase {
  const char* label;
  std::vector<std::string> args = {};
  std::deque<int> answers = {};
  Before before = Before::nothing;
  bool appRunning = false;
  bool runAsCopy = false;
  bool failShortcut = false;
  bool failRegistration = false;
  std::string error = {};                  // empty: run succeeds
  std::vector<std::string> messages = {};  // every box, in order
  After after = After::unchanged;
  bool started = false;
};

TEST(SetupFlow, Table) {
  const std::string install = installQuestion();
  const std::string remove = kRemovalQuestion;
  // A worked row: with the answers Yes and Yes the flow asks the install question, installs, asks
  // the completion question and starts the application. If the application is running there is one
  // answer and one box, as the lock is tried after the first Yes. Removal is chosen by the exact
  // text --uninstall as first argument, so other spellings or places install.
  const std::vector<FlowCase> cases = {
      {.label = "declining the install question changes nothing",
       .answers = {kMessageNo},
       .messages = {install}},
      {.label = "declining the removal question changes nothing",
       .args = {"--uninstall"},
       .answers = {kMessageNo},
       .before = Before::installed,
       .messages = {remove}},
      {.label = "running application blocks install after Yes",
       .answers = {kMessageYes},
       .before = Before::installed,
       .appRunning = true,
       .error = kAppRunning,
       .messages = {install}},
      {.label = "running application blocks removal after Yes",
       .args = {"--uninstall"},
       .answers = {kMessageYes},
       .before = Before::installed,
       .appRunning = true,
       .error = kAppRunning,
       .messages = {remove}},
      {.label = "fresh install, No at the end: installed and not started",
       .answers = {kMessageYes, kMessageNo},
       .messages = {install, kCompletionQuestion},
       .after = After::installed},
      {.label = "Yes at the end starts the installed application",
       .answers = {kMessageYes, kMessageYes},
       .messages = {install, kCompletionQuestion},
       .after = After::installed,
       .started = true},
      {.label = "reinstall leaves one application and no temporaries",
       .answers = {kMessageYes, kMessageNo},
       .before = Before::installed,
       .messages = {install, kCompletionQuestion},
       .after = After::installed},
      {.label = "removal deletes application, menu entry and registration",
       .args = {"--uninstall"},
       .answers = {kMessageYes},
       .before = Before::installed,
       .messages = {remove, kRemovalNotice},
       .after = After::removed},
      {.label = "removal without the application file still cleans up",
       .args = {"--uninstall"},
       .answers = {kMessageYes},
       .before = Before::leftoversWithoutApp,
       .messages = {remove, kRemovalNotice},
       .after = After::removed},
      {.label = "the setup copy with --uninstall removes and keeps itself",
       .args = {"--uninstall"},
       .answers = {kMessageYes},
       .before = Before::installed,
       .runAsCopy = true,
       .messages = {remove, kRemovalNotice},
       .after = After::removed},
      {.label = "the setup copy without arguments reinstalls without copying itself",
       .answers = {kMessageYes, kMessageNo},
       .before = Before::installed,
       .runAsCopy = true,
       .messages = {install, kCompletionQuestion},
       .after = After::installed},
      {.label = "--UNINSTALL installs",
       .args = {"--UNINSTALL"},
       .answers = {kMessageYes, kMessageNo},
       .before = Before::installed,
       .messages = {install, kCompletionQuestion},
       .after = After::installed},
      {.label = "--uninstall in second place installs",
       .args = {"x", "--uninstall"},
       .answers = {kMessageYes, kMessageNo},
       .before = Before::installed,
       .messages = {install, kCompletionQuestion},
       .after = After::installed},
      {.label = "failing shortcut gives the partial completion question",
       .answers = {kMessageYes, kMessageYes},
       .failShortcut = true,
       .messages = {install, kPartialCompletionQuestion},
       .after = After::installed,
       .started = true},
      {.label = "failing registration gives the partial completion question",
       .answers = {kMessageYes, kMessageNo},
       .failRegistration = true,
       .messages = {install, kPartialCompletionQuestion},
       .after = After::installed},
  };

  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    // A new folder and a new desktop per case, so no row depends on another.
    TempDir root;
    FakeDesktop desktop(root.path());
    const SetupPaths paths = setupPaths(desktop.local, desktop.config);
    if (c.before != Before::nothing) {
      if (c.before == Before::installed) writeAll(paths.appPath, "old-app");
      writeAll(paths.setupCopyPath, "copy-bytes");
      // A stale backup from an earlier run. Both the install and the removal must cope with it,
      // and the exact file set checked after an install shows that it is gone.
      writeAll(paths.previousPath, "stale");
      desktop.shortcutTarget = paths.appPath;
      desktop.registration = {{"DisplayName", "Kelvane Podcasts"}};
      fs::create_directories(paths.dataFolder);
      // A marker for user data, compared after the run whatever the case did.
      writeAll(paths.dataFolder / "library.json", "{}");
    }
    // The flow then finds its own path equal to the target of the copy, which is how it knows not
    // to copy itself.
    if (c.runAsCopy) desktop.exe = paths.setupCopyPath;
    std::unique_ptr<platform::LockHandle> appLock;
    // Held through a separate handle in this same process, so the lock must also conflict within
    // one process. The lock file lies in the data folder, which the installed state has created
    // above.
    if (c.appRunning) appLock = *platform::lockApp(paths.lockPath);
    desktop.answers = c.answers;
    desktop.failShortcut = c.failShortcut;
    desktop.failRegistration = c.failRegistration;
    // Taken after the starting state is set up and before the run, as the reference for cases that
    // must change nothing.
    const auto installBefore = names(paths.installFolder);
    const auto appBefore = readFile(paths.appPath);

    const auto st = run(desktop, c.args, image());

    if (c.error.empty()) {
      // The streamed text is evaluated on failure alone, so error() is not read from a successful
      // result.
      EXPECT_TRUE(st) << st.error().message;
    } else {
      // Must end the test, since the next line reads error(), which a success does not have.
      ASSERT_FALSE(st);
      EXPECT_EQ(st.error().message, c.error);
    }
    // Compares the complete list, so a missing, extra or reordered box fails the case.
    EXPECT_EQ(desktop.messages, c.messages);
    EXPECT_TRUE(desktop.answers.empty()) << "every scripted answer is used";
    if (c.before != Before::nothing) {
      EXPECT_EQ(readFile(paths.dataFolder / "library.json"), "{}") << "data is never touched";
    }
    switch (c.after) {
      case After::unchanged:
        EXPECT_EQ(names(paths.installFolder), installBefore);
        EXPECT_EQ(readFile(paths.appPath), appBefore);
        // Taking the lock needs the data folder, so its absence shows that the flow did not try
        // the lock before a Yes.
        if (c.before == Before::nothing && !c.appRunning) {
          EXPECT_FALSE(fs::exists(paths.dataFolder)) << "no data folder before a Yes";
        }
        break;
      case After::installed: {
        // The exact set also rules out a .previous file and a temporary image.
        EXPECT_EQ(names(paths.installFolder),
                  (std::set<std::string>{kAppFileName, kSetupFileName}));
        EXPECT_EQ(readFile(paths.appPath), kImage);
        struct stat info {};
        ASSERT_EQ(::stat(paths.appPath.c_str(), &info), 0);
        // The mask drops the file type bits, leaving the permissions: the owner may write, and
        // everyone may read and execute.
        EXPECT_EQ(info.st_mode & 0777, 0755u);
        // An ordinary run replaces the earlier copy with its own bytes, whereas a run from the
        // copy leaves it as it was.
        EXPECT_EQ(readFile(paths.setupCopyPath), c.runAsCopy ? "copy-bytes" : "setup-bytes");
        EXPECT_EQ(desktop.shortcutTarget, c.failShortcut ? fs::path() : paths.appPath);
        // Six values make a complete registration. A reinstall begins with DisplayName present and
        // still ends at six, because that value is overwritten.
        EXPECT_EQ(desktop.registration.size(), c.failRegistration ? 0u : 6u);
        break;
      }
      case After::removed:
        EXPECT_FALSE(fs::exists(paths.appPath));
        // The bytes are compared too, so the copy must be the earlier one and not a new one.
        EXPECT_EQ(readFile(paths.setupCopyPath), "copy-bytes") << "the setup copy stays";
        EXPECT_TRUE(desktop.shortcutTarget.empty());
        EXPECT_TRUE(desktop.registration.empty());
        break;
    }
    if (c.started) {
      EXPECT_EQ(desktop.started, std::vector<std::string>{paths.appPath.string() + " in " +
                                                          paths.installFolder.string()});
      EXPECT_TRUE(desktop.lockFreeAtStart) << "the lock is released before the start";
    } else {
      EXPECT_TRUE(desktop.started.empty());
    }
    // Whatever happened, the lock is free once run returns (unless the test holds it).
    appLock.reset();
    // After a refused fresh install there is no folder to hold the lock file, so there is nothing
    // to try. Elsewhere the test's own handle had to be released first, or this attempt would fail
    // because of the test itself.
    if (fs::exists(paths.dataFolder)) {
      EXPECT_TRUE(platform::lockApp(paths.lockPath));
    }
  }
}

TEST(SetupFlow, NoLocalBaseFailsBeforeAnyQuestion) {
  TempDir root;
  FakeDesktop desktop(root.path());
  // An empty base path stands for a system that offers no local folder. The error must come before
  // the first question, as the empty message list shows.
  desktop.local.clear();
  const auto st = run(desktop, {}, image());
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message, kNoLocalBase);
  EXPECT_TRUE(desktop.messages.empty());
}

TEST(SetupFlow, FailedSwapPutsTheEarlierApplicationBack) {
  TempDir root;
  FakeDesktop desktop(root.path());
  const SetupPaths paths = setupPaths(desktop.local, desktop.config);
  writeAll(paths.appPath, "old-app");
  desktop.answers = {kMessageYes};
  // Both the swap and the restore rename something onto appPath, so the destination alone is not
  // enough. Checking the source name as well refuses the new image and still lets the earlier
  // application move back.
  desktop.failRename = [&](const fs::path& from, const fs::path& to) {
    return to == paths.appPath && from.filename().string().starts_with(".install-");
  };
  const auto st = run(desktop, {}, image());
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message, "rename refused");
  EXPECT_EQ(readFile(paths.appPath), "old-app");
  // The setup copy is absent too, so the flow had not reached that step when the swap failed.
  EXPECT_EQ(names(paths.installFolder), std::set<std::string>{kAppFileName})
      << "no .previous and no temporary image left";
  EXPECT_TRUE(platform::lockApp(paths.lockPath)) << "lock released on the error path";
}

TEST(SetupFlow, FailureAfterTheSwapKeepsTheNewApplicationAndReports) {
  TempDir root;
  FakeDesktop desktop(root.path());
  const SetupPaths paths = setupPaths(desktop.local, desktop.config);
  // This file does not exist, so the step that copies the setup program fails after the
  // application has been put in place.
  desktop.exe = root.path() / "gone";
  desktop.answers = {kMessageYes};
  const auto st = run(desktop, {}, image());
  ASSERT_FALSE(st);
  EXPECT_NE(st.error().message.find("gone"), std::string::npos) << st.error().message;
  EXPECT_EQ(readFile(paths.appPath), kImage);
  // The menu entry and the registration come after the setup copy, so neither may have been
  // written. The error ends the flow without undoing the swap.
  EXPECT_TRUE(desktop.shortcutTarget.empty());
  EXPECT_TRUE(desktop.registration.empty());
}

TEST(SetupFlow, RegistrationValues) {
  // Nothing touches the disk here. The accented letter checks that paths outside ASCII reach the
  // values unchanged.
  const SetupPaths paths = setupPaths("/home/zé/.local/share", "/home/zé/.config");
  const auto values = registrationValues(paths);
  std::map<std::string, std::string> got;
  // The map ignores the order of the values, so the test fixes names and data but not the
  // sequence.
  for (const auto& v : values) got[v.name] = v.data;
  const std::string folder = "/home/zé/.local/share/Programs/Kelvane Podcasts";
  EXPECT_EQ(got, (std::map<std::string, std::string>{
                     {"DisplayName", "Kelvane Podcasts"},
                     {"DisplayVersion", "1.0.2"},
                     {"Publisher", "Kelvane"},
                     {"InstallLocation", folder},
                     {"DisplayIcon", folder + "/kelvane-podcasts"},
                     {"UninstallString", "\"" + folder + "/kelvane-podcasts-setup\" --uninstall"},
                 }));
  // The lock lies under the config base and the program under the local base, so removing the
  // program does not reach the lock or the data.
  EXPECT_EQ(paths.lockPath, fs::path("/home/zé/.config/Kelvane Podcasts/instance.lock"));
  EXPECT_EQ(paths.previousPath, fs::path(folder + "/kelvane-podcasts.previous"));
  EXPECT_EQ(messageTitle(), "Kelvane Podcasts 1.0.2 \u2014 Teste");
}

TEST(SetupFlow, SamePath) {
  const fs::path cwd = fs::current_path();
  // Both sides are made absolute and then compared as text. The files need not exist: "a/b"
  // becomes the current folder plus "a/b", which equals the second argument.
  EXPECT_TRUE(samePath("a/b", cwd / "a/b"));
  EXPECT_FALSE(samePath("a/../a/b", cwd / "a/b")) << "no normalisation beyond making absolute";
  EXPECT_FALSE(samePath("A/b", "a/b")) << "no case folding";
  EXPECT_FALSE(samePath("", "a")) << "an empty path cannot be made absolute";
}

}  // namespace
}  // namespace kelvane::setup
