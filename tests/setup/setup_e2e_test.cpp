// The real setup program and the real application it carries, in a temporary home without
// a display: questions are answered on stdin, and everything lands in real files.
#include <fcntl.h>
#include <glib.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>

#include "platform/platform.h"

namespace {

namespace fs = std::filesystem;

// Binary mode, because program images and a PNG are compared byte for byte. A file that cannot be
// opened reads as an empty string.
std::string readAll(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// A missing folder and an empty one both give an empty set. The set also removes the iterator's
// unspecified order, so results can be compared directly.
std::set<std::string> names(const fs::path& dir) {
  std::set<std::string> out;
  if (!fs::exists(dir)) return out;
  for (const auto& e : fs::directory_iterator(dir)) out.insert(e.path().filename().string());
  return out;
}

// The code stays -1 when the program was ended by a signal. Questions and errors both arrive on
// stderr, so err holds the whole dialogue.
struct Outcome {
  int code = -1;
  std::string err;
};

class Home : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp writes the final name over the X characters, so it needs a writable string of its
    // own.
    std::string pattern = (fs::temp_directory_path() / "kelvane-home-XXXXXX").string();
    root_ = ::mkdtemp(pattern.data());
    // This is the children's complete environment, with nothing inherited from the test. The home
    // and XDG folders all lie under root_, and there is no display variable, which is what moves
    // the questions to the terminal streams.
    env_ = {"HOME=" + root_.string(),
            "XDG_DATA_HOME=" + (root_ / "share").string(),
            "XDG_CONFIG_HOME=" + (root_ / "config").string(),
            "XDG_CACHE_HOME=" + (root_ / "cache").string(),
            "PATH=/usr/bin:/bin",
            "LANG=C.UTF-8"};
    install_ = root_ / "share" / "Programs" / "Kelvane Podcasts";
    data_ = root_ / "config" / "Kelvane Podcasts";
    applications_ = root_ / "share" / "applications";
  }
  void TearDown() override {
    // The application must be gone before its files are deleted. This also covers a test that
    // stopped at a failed assertion while the application was running.
    stopApp();
    fs::remove_all(root_);
  }

  // Runs `program` with `args`, `input` on stdin, the home's environment and no display.
  Outcome run(const fs::path& program, const std::vector<std::string>& args,
              const std::string& input) {
    const fs::path in = root_ / "stdin.txt";
    const fs::path err = root_ / "stderr.txt";
    // The temporary stream is closed at the end of this statement, so the answers are on disk
    // before the child opens the file. Empty input means end of file at the first question.
    std::ofstream(in) << input;
    const pid_t pid = spawn(program, args, in, "/dev/null", err);
    int status = 0;
    ::waitpid(pid, &status, 0);
    // A code of 127 means the program could not be executed, as set at the end of spawn.
    return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, readAll(err)};
  }

  // Starts the installed application serving without a window; returns its first line.
  std::string startApp() {
    int out[2];
    if (::pipe(out) != 0) return "";
    appPid_ = spawn(install_ / "kelvane-podcasts", {"--serve-only"}, "/dev/null", "",
                    root_ / "app.err", out[1]);
    ::close(out[1]);
    // The parent has closed its write end by now, so the loop also ends when the application exits
    // without printing a line. It reads single bytes to stop exactly at the newline.
    std::string line;
    char c = 0;
    while (::read(out[0], &c, 1) == 1 && c != '\n') line += c;
    ::close(out[0]);
    return line;
  }
  void stopApp() {
    // Makes a second call harmless and guards kill, where a pid of 0 or -1 would signal a whole
    // group of processes instead of one. Waiting after the signal matters as well: once this
    // returns the process has ended and its lock is free.
    if (appPid_ <= 0) return;
    ::kill(appPid_, SIGTERM);
    ::waitpid(appPid_, nullptr, 0);
    appPid_ = -1;
  }

  // Reads the command from the key file that the installation wrote. A missing file, group or key
  // gives an empty string.
  std::string uninstallCommandFromRegistration() {
    GKeyFile* keys = g_key_file_new();
    std::string command;
    const auto file = applications_ / "kelvane-podcasts.uninstall";
    if (g_key_file_load_from_file(keys, file.c_str(), G_KEY_FILE_NONE, nullptr)) {
      // The returned string belongs to the caller and is null if the key is missing, which g_free
      // accepts.
      gchar* value = g_key_file_get_string(keys, "Uninstall", "UninstallString", nullptr);
      if (value) command = value;
      g_free(value);
    }
    g_key_file_free(keys);
    return command;
  }

  fs::path root_, install_, data_, applications_;
  std::vector<std::string> env_;
  pid_t appPid_ = -1;

 private:
  pid_t spawn(const fs::path& program, const std::vector<std::string>& args, const fs::path& in,
              const fs::path& out, const fs::path& err, int outFd = -1) {
    // The parent returns at once with the pid, and waiting is left to run and stopApp. The rest of
    // the function runs in the child.
    const pid_t pid = ::fork();
    if (pid != 0) return pid;
    ::dup2(::open(in.c_str(), O_RDONLY), 0);
    ::dup2(outFd >= 0 ? outFd : ::open(out.c_str(), O_WRONLY), 1);
    ::dup2(::open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600), 2);
    ::setpgid(0, 0);
    // execve wants mutable pointers but does not change the strings. They point into args and
    // env_, which live until the child's image is replaced, and each list must end with a null
    // pointer.
    std::vector<char*> argv{const_cast<char*>(program.c_str())};
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    std::vector<char*> envp;
    for (const auto& e : env_) envp.push_back(const_cast<char*>(e.c_str()));
    // execve returns only on failure. The child then leaves through _exit, so it does not run the
    // test program's exit handlers or flush its copied buffers.
    envp.push_back(nullptr);
    ::execve(program.c_str(), argv.data(), envp.data());
    ::_exit(127);
  }
};

TEST_F(Home, InstallStartRefuseReinstallUninstall) {
  const fs::path app = install_ / "kelvane-podcasts";
  const fs::path copy = install_ / "kelvane-podcasts-setup";

  // Install, declining to start at the end.
  auto r = run(KELVANE_SETUP_EXE, {}, "s\nn\n");
  // The two input lines answer two questions: "s" agrees to the install and "n" declines the
  // start. Later steps need the installed files, so a failure ends the test here.
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_NE(r.err.find("Instalação concluída. Abrir Kelvane Podcasts?"), std::string::npos)
      << r.err;
  // Comparing the exact set also proves that no temporary file is left in the folder.
  EXPECT_EQ(names(install_), (std::set<std::string>{"kelvane-podcasts", "kelvane-podcasts-setup"}));
  EXPECT_EQ(readAll(app), readAll(KELVANE_APP_EXE)) << "the application image byte for byte";
  EXPECT_EQ(readAll(copy), readAll(KELVANE_SETUP_EXE));
  EXPECT_TRUE(fs::exists(applications_ / "kelvane-podcasts.desktop"));
  // The setup program carries the icon and installs it for the entry.
  const fs::path icon = root_ / "share/icons/hicolor/256x256/apps/kelvane-podcasts.png";
  EXPECT_EQ(readAll(icon), readAll(KELVANE_LOGO_PNG));
  // The newlines around the text make it match a complete line and not a part of one.
  EXPECT_NE(readAll(applications_ / "kelvane-podcasts.desktop").find("\nIcon=kelvane-podcasts\n"),
            std::string::npos);

  // The installed application runs and holds the lock: the setup program refuses.
  const std::string entry = startApp();
  // The refusals below mean something only while the application holds its lock, so its first line
  // must be the entry address.
  ASSERT_TRUE(entry.starts_with("http://127.0.0.1:")) << entry << readAll(root_ / "app.err");
#ifndef KELVANE_APP_IS_STAND_IN
  EXPECT_TRUE(fs::exists(data_ / "instance.json")) << "the application uses the same data folder";
  // Its service answers the entry address (a redirect that sets the session cookie).
  EXPECT_TRUE(
      kelvane::platform::hidden("curl", {"-sf", "-o", "/dev/null", "--max-time", "5", entry}));
#endif
  r = run(KELVANE_SETUP_EXE, {}, "s\n");
  // One "s" is enough input, since the refusal follows the first answer and no second question
  // comes.
  EXPECT_EQ(r.code, 1);
  EXPECT_NE(r.err.find("Fecha a Kelvane Podcasts antes de continuar."), std::string::npos) << r.err;
  r = run(copy, {"--uninstall"}, "s\n");
  EXPECT_EQ(r.code, 1);
  EXPECT_TRUE(fs::exists(app));
  // Frees the lock, without which the reinstall below would be refused too.
  stopApp();

  // Reinstall while stopped, from the installed copy (which does not copy itself).
  r = run(copy, {}, "s\nn\n");
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(names(install_), (std::set<std::string>{"kelvane-podcasts", "kelvane-podcasts-setup"}));
  EXPECT_EQ(readAll(app), readAll(KELVANE_APP_EXE));

  // Uninstall with the command the registration records.
  const std::string command = uninstallCommandFromRegistration();
  // The install path contains a space, so the command is split by shell quoting rules and must
  // yield exactly two parts: the program and its option.
  gchar** argv = nullptr;
  ASSERT_TRUE(g_shell_parse_argv(command.c_str(), nullptr, &argv, nullptr)) << command;
  ASSERT_EQ(g_strv_length(argv), 2u);
  r = run(argv[0], {argv[1]}, "s\n");
  g_strfreev(argv);
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_NE(r.err.find("Programa removido."), std::string::npos) << r.err;
  // The removal runs from this setup copy, which stays in the folder.
  EXPECT_EQ(names(install_), std::set<std::string>{"kelvane-podcasts-setup"});
  // Empty means that both the menu entry and the uninstall registration are gone.
  EXPECT_EQ(names(applications_), std::set<std::string>{});
  EXPECT_FALSE(fs::exists(icon));
  EXPECT_TRUE(fs::exists(data_ / "instance.lock")) << "the data folder is kept";
}

TEST_F(Home, DecliningLeavesNoTrace) {
  auto r = run(KELVANE_SETUP_EXE, {}, "n\n");
  EXPECT_EQ(r.code, 0) << r.err;
  // With no input at all the question counts as declined. Declining is not an error, so the exit
  // code is 0 in both runs.
  r = run(KELVANE_SETUP_EXE, {"--uninstall"}, "");
  EXPECT_EQ(r.code, 0) << r.err;
  // Neither base folder may appear, so nothing, not even a lock file, is created before the user
  // agrees.
  EXPECT_FALSE(fs::exists(root_ / "share"));
  EXPECT_FALSE(fs::exists(root_ / "config"));
}

}  // namespace
