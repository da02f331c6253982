// The application's start-up with real processes: one copy per data folder, the hand-over
// to a running copy, "instance.json" and the orderly end. Run without a display, so that
// a refused start writes its message to the terminal instead of showing a dialog.
#include <gtest/gtest.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>

#include <fstream>
#include <nlohmann/json.hpp>

#include "app/base/clock.h"
#include "app/base/digest.h"
#include "app/library/model.h"
#include "platform/platform.h"
#include "tests/app/child_process.h"
#include "testing/service_client.h"

namespace kelvane {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using testing::ChildProcess;

constexpr char kAlreadyOpen[] = "Kelvane Podcasts já está aberto. Utiliza a janela existente.";
constexpr char kNoAnswer[] = "Já existe uma instância da aplicação. Aguarda alguns segundos e tenta novamente.";
constexpr char kNoDisplay[] = "Não foi encontrado nenhum ecrã para abrir a janela.";
constexpr char kWebViewMissing[] = "O WebKitGTK é necessário. Instala o pacote WebKitGTK (libwebkit2gtk-4.1)";

const std::map<std::string, std::optional<std::string>> kHeadless = {
    {"DISPLAY", std::nullopt}, {"WAYLAND_DISPLAY", std::nullopt}};

struct Address {
  std::string host, token;
};

Address parseEntry(const std::string& entry) {
  const std::string prefix = "http://";
  const auto slash = entry.find("/?t=");
  return {entry.substr(prefix.size(), slash - prefix.size()), entry.substr(slash + 4)};
}

std::string readFile(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

class Startup : public ::testing::Test {
 protected:
  void SetUp() override { root_ = makeTempFolder("kelvane-startup"); }
  void TearDown() override { fs::remove_all(root_); }

  std::unique_ptr<ChildProcess> start(const fs::path& dir, bool serveOnly) {
    std::vector<std::string> args{KELVANE_APP_EXE, "--data-dir", dir.string()};
    if (serveOnly) args.push_back("--serve-only");
    return std::make_unique<ChildProcess>(args, root_, kHeadless);
  }
  // A serve-only copy that is up, and its address.
  std::pair<std::unique_ptr<ChildProcess>, std::string> running(const fs::path& dir) {
    auto child = start(dir, true);
    auto line = child->firstLine(10s);
    EXPECT_TRUE(line) << child->err();
    return {std::move(child), line.value_or("")};
  }
  static int askAlive(const Address& a) {
    HttpClient client(a.host);
    auto reply = client.send("GET", "/api/alive", {{"Host", a.host}, {"Cookie", "kelvane_session=" + a.token}});
    return reply ? reply->status : -1;
  }
  static void askExit(const Address& a) {
    HttpClient client(a.host);
    auto reply = client.send("POST", "/api/exit",
                             {{"Host", a.host}, {"Origin", "http://" + a.host}, {"Cookie", "kelvane_session=" + a.token}});
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->status, 200);
  }

  fs::path root_;
};

TEST_F(Startup, SecondStartHandsOverAndTheFirstEndsInOrder) {
  const fs::path dir = root_ / "data" / "nested";
  auto [first, entry] = running(dir);
  const Address a = parseEntry(entry);
  EXPECT_TRUE(a.host.starts_with("127.0.0.1:"));
  EXPECT_TRUE(isHex(a.token, 64));

  struct stat st {};
  ASSERT_EQ(::stat(dir.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  ASSERT_EQ(::stat((dir / "instance.json").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(readFile(dir / "instance.json"), "{\"host\":\"" + a.host + "\",\"token\":\"" + a.token + "\"}");

  auto windowed = start(dir, false);
  EXPECT_EQ(windowed->wait(10s), 1);
  EXPECT_NE(windowed->err().find(std::string(kAlreadyOpen) + "\n"), std::string::npos) << windowed->err();

  auto serveOnly = start(dir, true);
  EXPECT_EQ(serveOnly->wait(10s), 0);
  EXPECT_EQ(serveOnly->out(), entry + "\n");

  EXPECT_EQ(askAlive(a), 200) << "the first copy is untouched";
  askExit(a);
  EXPECT_EQ(first->wait(5s), 0) << first->err();
  EXPECT_FALSE(fs::exists(dir / "instance.json"));
  EXPECT_TRUE(fs::exists(dir / "instance.lock"));
}

TEST_F(Startup, TwoDataFoldersRunSideBySide) {
  auto [one, entryOne] = running(root_ / "one");
  auto [two, entryTwo] = running(root_ / "two");
  const Address a = parseEntry(entryOne), b = parseEntry(entryTwo);
  EXPECT_NE(a.host, b.host);
  EXPECT_NE(a.token, b.token);
  EXPECT_EQ(askAlive(a), 200);
  EXPECT_EQ(askAlive(b), 200);
  EXPECT_EQ(askAlive({a.host, b.token}), 401) << "one copy's token opens only that copy";
  askExit(a);
  askExit(b);
  EXPECT_EQ(one->wait(5s), 0);
  EXPECT_EQ(two->wait(5s), 0);
}

TEST_F(Startup, StaleInstanceFileIsReplaced) {
  const fs::path dir = root_ / "stale";
  ASSERT_TRUE(platform::createPrivateFolder(dir));
  std::ofstream(dir / "instance.json") << R"({"host":"127.0.0.1:1","token":")" << std::string(64, 'a') << "\"}";
  auto [child, entry] = running(dir);
  const Address a = parseEntry(entry);
  EXPECT_EQ(readFile(dir / "instance.json"), "{\"host\":\"" + a.host + "\",\"token\":\"" + a.token + "\"}");
  askExit(a);
  EXPECT_EQ(child->wait(5s), 0);
}

TEST_F(Startup, InstanceFileNamingAnotherHostIsNeverContacted) {
  // A listener that would see any attempt: "localhost" reaches it, and so would the token.
  std::atomic<int> contacts{0};
  auto server = Server::listenLoopback();
  ASSERT_TRUE(server);
  const std::string port = (*server)->host().substr((*server)->host().rfind(':') + 1);
  std::thread serving([&] {
    (void)(*server)->serve([&](Request&) {
      ++contacts;
      return plainText(200, "ok");
    });
  });
  struct Case {
    const char* label;
    std::string host, token;
  };
  const Case cases[] = {
      {"localhost", "localhost:" + port, std::string(64, 'b')},
      {"another loopback address", "127.0.0.2:" + port, std::string(64, 'b')},
      {"short token", "127.0.0.1:" + port, std::string(63, 'b')},
  };
  std::vector<std::unique_ptr<platform::LockHandle>> locks;
  std::vector<std::unique_ptr<ChildProcess>> children;
  for (const auto& c : cases) {
    const fs::path dir = root_ / c.label;
    ASSERT_TRUE(platform::createPrivateFolder(dir));
    auto lock = platform::lockApp(dir / "instance.lock");  // "another copy" holds the lock
    ASSERT_TRUE(lock);
    locks.push_back(std::move(*lock));
    std::ofstream(dir / "instance.json") << nlohmann::json{{"host", c.host}, {"token", c.token}}.dump();
    children.push_back(start(dir, true));
  }
  for (std::size_t i = 0; i < children.size(); ++i) {
    EXPECT_EQ(children[i]->wait(10s), 1) << cases[i].label;
    EXPECT_NE(children[i]->err().find(kNoAnswer), std::string::npos) << cases[i].label << ": " << children[i]->err();
  }
  EXPECT_EQ(contacts.load(), 0);
  (*server)->close();
  serving.join();
}

TEST_F(Startup, HandOverWaitsForACopyStillStarting) {
  // The lock is held and "instance.json" appears only a second later, as when the first
  // copy is still loading its library.
  TestService first;
  const fs::path dir = root_ / "starting";
  ASSERT_TRUE(platform::createPrivateFolder(dir));
  auto lock = platform::lockApp(dir / "instance.lock");
  ASSERT_TRUE(lock);
  auto second = start(dir, true);
  std::this_thread::sleep_for(1s);
  ASSERT_TRUE(platform::writeFileAtomic(dir / "instance.json",
                                        nlohmann::json{{"host", first.host()}, {"token", first.token()}}.dump(),
                                        "instance"));
  EXPECT_EQ(second->wait(10s), 0) << second->err();
  EXPECT_EQ(second->out(), "http://" + first.host() + "/?t=" + first.token() + "\n");
}

TEST_F(Startup, WindowThatCannotOpenReachesTheUser) {
  const fs::path dir = root_ / "nowindow";
  auto child = start(dir, false);
  EXPECT_EQ(child->wait(10s), 1);
  EXPECT_NE(child->err().find(kNoDisplay), std::string::npos) << child->err();
  EXPECT_FALSE(fs::exists(dir / "instance.json"));
  EXPECT_TRUE(fs::exists(dir / "instance.lock"));
}

TEST_F(Startup, WithoutWebKitGTKTheWindowNamesWhatToInstall) {
  // Without WebKitGTK, or GTK altogether: the start goes as far as the window, which names the
  // package (on the terminal here, without a display) instead of the program failing to load.
  for (const std::string hidden : {"libwebkit2gtk-4.1.so", "libgtk-3.so"}) {
    const fs::path dir = root_ / hidden;
    auto env = kHeadless;
    env["LD_PRELOAD"] = KELVANE_HIDE_LIBRARY;
    env["KELVANE_HIDDEN_LIBRARY"] = hidden;
    // Sanitizer builds: the preloaded library comes before the sanitizer's runtime.
    if (const char* asan = std::getenv("ASAN_OPTIONS")) {
      env["ASAN_OPTIONS"] = std::string(asan) + ":verify_asan_link_order=0";
    }
    ChildProcess child({KELVANE_APP_EXE, "--data-dir", dir.string()}, root_, env);
    EXPECT_EQ(child.wait(10s), 1) << hidden << ": " << child.err();
    EXPECT_NE(child.err().find(kWebViewMissing), std::string::npos) << hidden << ": " << child.err();
  }
}

TEST_F(Startup, StartErrorIsWrittenOnce) {
  // Without a display the message box has nowhere to go but the terminal, where main writes
  // the same text already.
  struct Case {
    std::vector<std::string> args;
    std::string text;
  };
  const Case cases[] = {
      {{"--data-dir", (root_ / "nowindow").string()}, kNoDisplay},
      {{"--bogus"}, "opção desconhecida: -bogus"},
  };
  for (const auto& c : cases) {
    std::vector<std::string> args{KELVANE_APP_EXE};
    args.insert(args.end(), c.args.begin(), c.args.end());
    ChildProcess child(args, root_, kHeadless);
    EXPECT_EQ(child.wait(10s), 1) << c.text;
    const std::string err = child.err();
    const auto first = err.find(c.text);
    ASSERT_NE(first, std::string::npos) << err;
    EXPECT_EQ(err.find(c.text, first + 1), std::string::npos) << err;
    EXPECT_TRUE(err.starts_with(c.text)) << err;
  }
}

TEST_F(Startup, StopSignalsEndAServeOnlyRunInOrder) {
  for (const int sig : {SIGINT, SIGTERM}) {
    const fs::path dir = root_ / ("signal-" + std::to_string(sig));
    auto [child, entry] = running(dir);
    ASSERT_TRUE(fs::exists(dir / "instance.json"));
    child->signal(sig);
    EXPECT_EQ(child->wait(5s), 0) << sig << " " << child->err();
    EXPECT_FALSE(fs::exists(dir / "instance.json")) << sig;
    // The lock is free again: a new copy starts as the first, with its own address.
    auto [next, nextEntry] = running(dir);
    EXPECT_NE(nextEntry, entry) << sig;
    askExit(parseEntry(nextEntry));
    EXPECT_EQ(next->wait(5s), 0) << sig;
  }
}

TEST_F(Startup, UnusableDataFolderShowsTheSystemsError) {
  // The lock file cannot be opened (here it is a folder): that is no other copy running, so
  // the user reads why, at once, instead of the hand-over's three seconds and its message.
  const fs::path dir = root_ / "unusable";
  fs::create_directories(dir / "instance.lock");
  for (const bool serveOnly : {true, false}) {
    auto child = start(dir, serveOnly);
    EXPECT_EQ(child->wait(2s), 1) << serveOnly;
    const std::string err = child->err();
    EXPECT_EQ(err.find(kNoAnswer), std::string::npos) << err;
    EXPECT_NE(err.find("instance.lock: Is a directory"), std::string::npos) << err;
  }
}

TEST_F(Startup, DroppedLocalMediaStreamLeavesTheServiceRunning) {
  // A downloaded episode large enough that the reply is still being sent when the client
  // hangs up, as a page does on every seek.
  const fs::path dir = root_ / "media";
  std::string key;
  {
    SystemClock clock;
    auto store = loadStore(dir, clock);
    ASSERT_TRUE(store);
    const Podcast podcast{.title = "P", .feed = "https://feeds.example/p.xml", .artwork = "", .author = ""};
    const Episode episode{.id = "e", .title = "E", .url = "https://media.example/e.mp3", .date = 1};
    auto made = (*store)->upsert(podcast, episode, "prepare", false);
    ASSERT_TRUE(made);
    key = *made;
    fs::create_directories((*store)->mediaPath(key).parent_path());
    { std::ofstream((*store)->mediaPath(key)) << "x"; }
    fs::resize_file((*store)->mediaPath(key), std::uint64_t{256} << 20);
    ASSERT_TRUE((*store)->setDownloaded(key));
  }
  auto [child, entry] = running(dir);
  const Address a = parseEntry(entry);
  const int port = std::stoi(a.host.substr(a.host.rfind(':') + 1));
  for (int i = 0; i < 3; ++i) {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(static_cast<std::uint16_t>(port));
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to), 0);
    const std::string request = "GET /api/media?key=" + key + " HTTP/1.1\r\nHost: " + a.host +
                                "\r\nCookie: kelvane_session=" + a.token + "\r\nRange: bytes=" +
                                std::to_string(i * 1000) + "-\r\n\r\n";
    ASSERT_EQ(::send(fd, request.data(), request.size(), 0), static_cast<ssize_t>(request.size()));
    char buffer[65536];
    ASSERT_GT(::recv(fd, buffer, sizeof buffer, 0), 0);
    // The client's end first (the service keeps sending), then the reset of unread bytes:
    // the service's next send meets a broken pipe.
    ::shutdown(fd, SHUT_WR);
    std::this_thread::sleep_for(50ms);
    ::close(fd);
  }
  std::this_thread::sleep_for(200ms);
  EXPECT_TRUE(child->running()) << "exit " << child->wait(0s).value_or(-1);
  EXPECT_EQ(askAlive(a), 200);
  askExit(a);
  EXPECT_EQ(child->wait(5s), 0) << child->err();
  EXPECT_FALSE(fs::exists(dir / "instance.json"));
}

TEST_F(Startup, SecondStopSignalEndsAStuckEnd) {
  // The probe's first stop request starts an end that never finishes; the second ends it.
  for (const int sig : {SIGINT, SIGTERM}) {
    ChildProcess child({KELVANE_STOP_PROBE}, root_);
    ASSERT_TRUE(child.firstLine(5s)) << child.err();
    child.signal(sig);
    std::this_thread::sleep_for(200ms);
    EXPECT_TRUE(child.running()) << "the first request only starts the end";
    EXPECT_NE(child.out().find("stopping"), std::string::npos);
    child.signal(sig);
    EXPECT_EQ(child.wait(2s), 128 + sig);
  }
}

TEST_F(Startup, CommandLine) {
  struct Case {
    std::vector<std::string> args;
    int code;
    const char* text;
  };
  const Case cases[] = {
      {{"-h"}, 0, "-serve-only"},
      {{"--bogus"}, 1, "opção desconhecida: -bogus"},
      {{"--data-dir"}, 1, "falta o valor da opção: -data-dir"},
  };
  for (const auto& c : cases) {
    std::vector<std::string> args{KELVANE_APP_EXE};
    args.insert(args.end(), c.args.begin(), c.args.end());
    ChildProcess child(args, root_, kHeadless);
    EXPECT_EQ(child.wait(5s), c.code) << c.args[0];
    EXPECT_NE((child.out() + child.err()).find(c.text), std::string::npos) << c.args[0];
  }
}

}  // namespace
}  // namespace kelvane
