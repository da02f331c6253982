// Checks of the Win32 side of the platform layer and of the setup flow on real Windows
// files, processes, registry and sockets: built by the mingw-w64 cross build and run
// wherever a Windows (or Wine) is at hand. No test framework is available for mingw-w64 here, so the
// checks report by hand and the exit code says whether all passed.
// clang-format off
#include <winsock2.h>
#include <ws2tcpip.h>
// clang-format on

#include "platform/windows/win32.h"

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <sstream>

#include "platform/desktop_commands.h"
#include "platform/platform.h"
#include "tests/windows/check.h"
#include "setup/setup_flow.h"

namespace {

namespace fs = std::filesystem;
using namespace kelvane;

using kelvane::testing::check;
using kelvane::testing::failures;

// Arguments that need every quoting rule; the child mode compares what it received.
const std::vector<std::string> kTrickyArgs = {"C:\\Users\\José \"Zé\" Ñoño\\Kelvane Podcasts\\", "",
                                              "a\\\\\"b", "tab\there", "plain"};
// The parent puts this text into the child's environment and the child compares it with the same
// constant. It is never opened as a file: Windows does not allow double quotes in file names.
const std::string kInstallExe = "C:\\Users\\José \"Zé\"\\Kelvane Podcasts\\KelvanePodcasts.exe";

// Text that cannot be converted becomes an empty string instead of an error, which suits the fixed
// names used here.
std::wstring wide(std::string_view text) { return platform::win::widen(text).value_or(L""); }

// Binary mode keeps line endings as they are. A file that cannot be opened reads as empty, so
// comparing it with expected content fails without a separate check.
std::string readAll(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Reads a text value of the current user's uninstall key. Any failure gives "<absent>": a missing
// key or value, but also another value type or text too long for the buffer.
std::string registryValue(std::string_view name) {
  wchar_t buffer[2048];
  // In bytes, not characters: 4096 for 2048 two-byte wchar_t, as the registry call wants it.
  DWORD size = sizeof buffer;
  const auto key = wide(std::string(platform::kUninstallKey).substr(5));  // without "HKCU\"
  if (::RegGetValueW(HKEY_CURRENT_USER, key.c_str(), wide(name).c_str(), RRF_RT_REG_SZ, nullptr,
                     buffer, &size) != ERROR_SUCCESS) {
    return "<absent>";
  }
  // RegGetValueW makes sure that text it returns is terminated, so the buffer can be read as a C
  // string.
  return platform::win::narrow(buffer);
}

// The real desktop with three things replaced: the configuration folder, the user's answers and
// the starting of programs. The rest of the flow touches the real system.
class ScriptedDesktop : public setup::SystemDesktop {
 public:
  ScriptedDesktop(fs::path config, std::vector<int> answers)
      : config_(std::move(config)), answers_(std::move(answers)) {}
  Result<fs::path> configBase() override { return config_; }
  int message(std::string_view text, int) override {
    messages.emplace_back(text);
    // Once the answers run out, each further message gets No, so an unplanned question is declined
    // and the index stays in range.
    if (next_ >= answers_.size()) return platform::kMessageNo;
    return answers_[next_++];
  }
  // Reports success without starting anything, as the image these checks install is not a program
  // that could run.
  Status startProcess(const fs::path&, const fs::path&) override { return {}; }

  std::vector<std::string> messages;

 private:
  fs::path config_;
  std::vector<int> answers_;
  std::size_t next_ = 0;
};

void checkFilesAndLock(const fs::path& root) {
  auto temp = platform::createTempFile(root, ".install-ç", ".exe");
  check(temp.has_value(), "createTempFile", temp ? "" : temp.error().message);
  // The steps below dereference temp, so without the file there is nothing more to check here.
  if (!temp) return;
  // The length is given because a plain literal would end at the zero byte. The && keeps the
  // order: written, flushed, then closed.
  check(temp->file->write(std::string("a\0b", 3)) && temp->file->flush() && temp->file->close(),
        "write, flush, close");
  check(!temp->file->close(), "second close is an error");
  const fs::path app = root / platform::win::utf8Path("Zé app.exe");
  // Comes after the close, as Windows can refuse to rename a file that is still open.
  check(platform::renameFile(temp->path, app).has_value(), "rename");
  check(platform::fileExists(app) && !platform::fileExists(temp->path), "rename moved the file");
  check(platform::readFile(app).value_or("") == std::string("a\0b", 3), "readFile");
  check(platform::removeFile(app).has_value(), "removeFile");
  // The same path once more: the first removal is what makes the file absent.
  const auto again = platform::removeFile(app);
  check(!again && again.error().kind == ErrorKind::notFound, "removing an absent file is notFound");

  const fs::path target = root / "library.json";
  check(platform::writeFileAtomic(target, "first", "library") &&
            platform::writeFileAtomic(target, "second", "library") && readAll(target) == "second",
        "writeFileAtomic replaces whole");
  {
    auto source = platform::openReadFile(target);
    check(source.has_value(), "openReadFile");
    if (source) {
      const fs::path copy = root / "copy.json";
      // The middle piece takes 4 bytes from offset 1 of the open file: "second" without its first
      // and last letters is "econ", so the copy reads "<econ>".
      const std::vector<platform::WritePiece> pieces = {{"<"}, {{}, source->get(), 1, 4}, {">"}};
      check(platform::writeFileAtomic(copy, pieces, "library") && readAll(copy) == "<econ>",
            "writeFileAtomic copies a range of an open file");
      check(!(*source)->changedSinceOpened(), "a file nobody wrote is unchanged");
      // Opened without sharing writes, it cannot change under its reader here.
      std::FILE* inPlace = _wfopen(target.c_str(), L"r+b");
      check(inPlace == nullptr, "a file open for reading is not written in place");
      if (inPlace != nullptr) std::fclose(inPlace);
    }
  }

  // None of the three levels exists yet, so the parents have to be created too, one with a
  // non-ASCII name.
  const fs::path nested = root / platform::win::utf8Path("a/ção/b");
  check(platform::createPrivateFolder(nested).has_value() && fs::is_directory(nested),
        "createPrivateFolder");

  const fs::path lockPath = root / "instance.lock";
  auto first = platform::lockApp(lockPath);
  check(first.has_value(), "lockApp");
  // Held by this same process, so the lock must also exclude a second holder inside one process.
  check(!platform::lockApp(lockPath), "a second lockApp fails while the first is held");
  // Resetting the owner releases the lock, which the next attempt depends on.
  if (first) first->reset();
  check(platform::lockApp(lockPath).has_value(), "lockApp succeeds after release");
}

// Runs real child processes. For arguments and environment the child is this executable itself:
// main sees the mode argument, compares what arrived and answers through its exit code.
void checkProcesses(const fs::path& self) {
  const auto failing = platform::hidden("cmd.exe", {"/c", "exit 3"});
  check(!failing && failing.error().message.find("exit status 3") != std::string::npos,
        "non-zero exit is an error", failing ? "" : failing.error().message);
  check(!platform::hidden("kelvane-no-such-program", {}), "missing program is an error");
  // The mode comes first; the child drops it and compares the rest with kTrickyArgs.
  std::vector<std::string> args = {"--child-args"};
  args.insert(args.end(), kTrickyArgs.begin(), kTrickyArgs.end());
  const auto st = platform::hidden(platform::pathText(self), args);
  check(st.has_value(), "arguments arrive unchanged", st ? "" : st.error().message);

  ::SetEnvironmentVariableW(L"kelvane_install_exe", L"C:\\stale.exe");
  // The stale value set above differs in case only. Windows ignores case in variable names, so the
  // new value has to replace it and not stand beside it.
  const auto env =
      platform::environmentWithInstallExe(platform::win::inheritedEnvironment(), kInstallExe);
  // The block goes to the child alone; this process keeps the stale value.
  const auto envSt = platform::win::runHidden(platform::pathText(self), {"--child-env"}, &env);
  check(envSt.has_value(), "KELVANE_INSTALL_EXE reaches the child",
        envSt ? "" : envSt.error().message);
}

// Works on the current user's real uninstall key and deletes it at the end, so an entry already
// there is lost.
void checkRegistration() {
  const std::string uninstall =
      "\"C:\\Users\\Zé\\Kelvane Podcasts\\KelvanePodcasts_Setup.exe\" --uninstall";
  const auto st = platform::writeUninstallValue("UninstallString", uninstall);
  check(st.has_value(), "reg.exe add", st ? "" : st.error().message);
  check(registryValue("UninstallString") == uninstall, "value with double quotes kept",
        registryValue("UninstallString"));
  check(platform::deleteUninstallEntry().has_value(), "reg.exe delete");
  check(registryValue("UninstallString") == "<absent>", "key deleted");
}

// Installs twice, tries a removal while the application's lock is held, then removes for real.
// Each step starts from the files and registry values the one before left.
void checkSetupFlow(const fs::path& root) {
  const fs::path local = root / platform::win::utf8Path("Local Zé");
  ::SetEnvironmentVariableW(L"LOCALAPPDATA", local.c_str());
  const fs::path config = root / "Roaming";
  const std::string image = "MZ stand-in image";
  // A view and not a copy, so image must outlive the runs below.
  const std::span<const unsigned char> bytes(reinterpret_cast<const unsigned char*>(image.data()),
                                             image.size());
  const auto paths = setup::setupPaths(local, config);
  // The first round installs into an empty place, the second over the first one's files, where a
  // leftover previous copy could appear.
  for (int round = 0; round < 2; ++round) {
    // Yes to installing, No to starting the application at the end.
    ScriptedDesktop desktop(config, {platform::kMessageYes, platform::kMessageNo});
    const auto st = setup::run(desktop, {}, bytes);
    check(st.has_value(), "install", st ? "" : st.error().message);
    check(readAll(paths.appPath) == image, "application image written");
    check(fs::exists(paths.setupCopyPath), "setup copy written");
    check(!fs::exists(paths.previousPath), "no .previous left");
    int entries = 0;
    for ([[maybe_unused]] const auto& e : fs::directory_iterator(paths.installFolder)) ++entries;
    // Counting the entries also catches leftovers under names the checks above do not know, such
    // as a temporary file.
    check(entries == 2, "exactly the application and the setup copy");
    check(registryValue("DisplayName") == "Kelvane Podcasts", "registration written");
    check(registryValue("UninstallString") ==
              "\"" + platform::pathText(paths.setupCopyPath) + "\" --uninstall",
          "uninstall command", registryValue("UninstallString"));
  }
  {
    // Plays the running application. The block ends before the real removal, which needs the lock
    // to be free.
    auto running = platform::lockApp(paths.lockPath);
    ScriptedDesktop desktop(config, {platform::kMessageYes});
    const auto st = setup::run(desktop, {"--uninstall"}, bytes);
    check(!st && st.error().message == setup::kAppRunning, "refused while the lock is held");
  }
  ScriptedDesktop desktop(config, {platform::kMessageYes});
  const auto st = setup::run(desktop, {"--uninstall"}, bytes);
  check(st.has_value(), "removal", st ? "" : st.error().message);
  // The setup copy is the program named in the uninstall command, and the flow leaves it in place.
  check(!fs::exists(paths.appPath) && fs::exists(paths.setupCopyPath),
        "application removed, copy kept");
  check(registryValue("DisplayName") == "<absent>", "registration removed");
}

// Winsock's side of the network interface against a listener of its own on 127.0.0.1.
void checkNetwork() {
  // A plain IPv4 address, a shortened IPv6 one and an IPv4 address mapped into IPv6: each must
  // come back in the spelling it was given.
  for (const char* text : {"192.0.2.1", "2001:db8::1", "::ffff:10.0.0.1"}) {
    const auto parsed = platform::IPAddress::parse(text);
    check(parsed && parsed->text() == text, "address text round trip", text);
  }
  check(!platform::IPAddress::parse("example.com"), "a name is not an address");
  const auto found = platform::resolveHost("localhost");
  // A name can resolve to several addresses, in IPv4 and IPv6, so one loopback address among them
  // is enough.
  check(found && std::any_of(found->begin(), found->end(),
                             [](const platform::IPAddress& a) { return a.loopback(); }),
        "resolveHost(localhost) finds a loopback address", found ? "" : found.error().message);

  // The socket calls below go to Winsock directly, and it must be started before them.
  WSADATA data{};
  ::WSAStartup(MAKEWORD(2, 2), &data);
  SOCKET listener = ::socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
  // Zeroed, so the port is 0 and bind picks a free one; getsockname then writes the chosen port
  // back into this structure.
  sockaddr_in in{};
  in.sin_family = AF_INET;
  in.sin_addr.s_addr = ::htonl(INADDR_LOOPBACK);
  int length = sizeof in;
  const bool listening = ::bind(listener, reinterpret_cast<sockaddr*>(&in), length) == 0 &&
                         ::listen(listener, 4) == 0 &&
                         ::getsockname(listener, reinterpret_cast<sockaddr*>(&in), &length) == 0;
  check(listening, "local listener");
  const int port = ::ntohs(in.sin_port);
  const auto loopback = *platform::IPAddress::parse("127.0.0.1");
  const platform::ConnectOptions options{
      .timeout = std::chrono::seconds(5), .keepAliveSeconds = 30, .stop = {}};
  {
    // No accept is needed: the system completes the connection while it waits in the listener's
    // queue.
    const auto socket = platform::connectTCP(loopback, port, options);
    check(socket && socket->native() != platform::Socket::kNone, "connectTCP to the listener",
          socket ? "" : socket.error().message);
  }
  ::closesocket(listener);
  // The listener is closed by now, so the same port refuses. The message must be longer than the
  // prefix, which means a reason follows the address.
  const auto refused = platform::connectTCP(loopback, port, options);
  const std::string prefix = "dial tcp 127.0.0.1:" + std::to_string(port) + ": ";
  check(!refused && refused.error().message.starts_with(prefix) &&
            refused.error().message.size() > prefix.size(),
        "connectTCP to a closed port names the address and the reason",
        refused ? "connected" : refused.error().message);
  ::WSACleanup();
}

}  // namespace

void checkProtection() {
  const std::string secret = "{\"token\":\"segredo\"}";
  // The second argument gives the direction: true protects, false opens.
  auto wrapped = platform::protectData(secret, true);
  check(wrapped.has_value(), "protect", wrapped ? "" : wrapped.error().detail);
  if (wrapped) {
    check(wrapped->find("segredo") == std::string::npos, "protected bytes hide the text");
    auto opened = platform::protectData(*wrapped, false);
    check(opened && *opened == secret, "protection round trip");
    std::string changed = *wrapped;
    // Flips the lowest bit of the last byte. So small a change must already make opening fail, not
    // return altered text.
    changed.back() = static_cast<char>(changed.back() ^ 1);
    auto refused = platform::protectData(changed, false);
    check(!refused && refused.error().message == platform::kProtectUnavailable,
          "changed protected bytes refused");
  }
  // Empty input is refused in both directions with the same message.
  for (const bool protect : {true, false}) {
    auto empty = platform::protectData("", protect);
    check(!empty && empty.error().message == platform::kProtectEmpty, "credencial vazia");
  }
}

int main(int argc, char** argv) {
  const auto args = platform::commandLineArguments(argc, argv);
  // The child modes are handled before anything else; otherwise a child would run the whole set of
  // checks and start children of its own.
  if (!args.empty() && args[0] == "--child-args") {
    // The range starts after the mode argument, so an argument lost, added or split makes the
    // vectors differ.
    return std::vector<std::string>(args.begin() + 1, args.end()) == kTrickyArgs ? 0 : 1;
  }
  if (!args.empty() && args[0] == "--child-env") {
    wchar_t value[1024];
    const DWORD n = ::GetEnvironmentVariableW(L"KELVANE_INSTALL_EXE", value, 1024);
    // A missing variable gives length 0. The view takes exactly n characters, as the returned
    // length leaves out the terminator.
    return n > 0 && platform::win::narrow(std::wstring_view(value, n)) == kInstallExe ? 0 : 1;
  }

  wchar_t tempBase[MAX_PATH];
  ::GetTempPathW(MAX_PATH, tempBase);
  // The random part keeps runs apart, and the folder holds all the files the checks make, so one
  // removal clears them.
  const fs::path root =
      fs::path(tempBase) / platform::win::utf8Path("kelvane-check-" + platform::win::randomName());
  fs::create_directories(root);
  const auto self = platform::executablePath();
  check(self.has_value(), "executablePath");

  checkFilesAndLock(root);
  // Without the executable's own path there is no child to start; that failure has already been
  // counted.
  if (self) checkProcesses(*self);
  checkRegistration();
  checkSetupFlow(root);
  checkNetwork();
  checkProtection();

  std::error_code ec;
  // With the error code this does not throw, so a file still in use cannot turn a passed run into
  // a crash.
  fs::remove_all(root, ec);
  // The first format has no place for the number, and printf ignores arguments left over.
  std::fprintf(stderr, failures == 0 ? "windows checks passed\n" : "%d windows checks failed\n",
               failures);
  return failures == 0 ? 0 : 1;
}
