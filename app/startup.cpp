#include "app/startup.h"

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <functional>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>

#include "app/base/clock.h"
#include "app/catalog/fetcher.h"
#include "app/instance.h"
#include "app/catalog/fetcher.h"
#include "app/library/model.h"
#include "app/service/service.h"
#include "platform/platform.h"
#include "platform/window.h"

namespace kelvane {
namespace {

namespace fs = std::filesystem;

constexpr char kTitle[] = "Kelvane Podcasts";
constexpr char kAlreadyOpen[] = "Kelvane Podcasts já está aberto. Utiliza a janela existente.";
constexpr char kNoAnswer[] = "Já existe uma instância da aplicação. Aguarda alguns segundos e tenta novamente.";
constexpr int kHandOverAttempts = 20;
constexpr auto kHandOverPause = std::chrono::milliseconds(150);

std::optional<bool> parseBool(std::string_view text) {
  for (std::string_view yes : {"1", "t", "T", "TRUE", "true", "True"}) {
    if (text == yes) return true;
  }
  for (std::string_view no : {"0", "f", "F", "FALSE", "false", "False"}) {
    if (text == no) return false;
  }
  return std::nullopt;
}

// Another copy holds the lock: show the user that copy, or tell the caller where it is.
Status handOver(const fs::path& dir, bool serveOnly, std::ostream& out) {
  for (int attempt = 0; attempt < kHandOverAttempts; ++attempt) {
    if (auto running = readInstance(dir)) {
      if (!serveOnly) return invalid(kAlreadyOpen);
      out << entryAddress(*running) << std::endl;
      return {};
    }
    std::this_thread::sleep_for(kHandOverPause);
  }
  return invalid(kNoAnswer);
}

Status openAppWindow(const std::string& entry, const fs::path& dir, const platform::DoneSignal& done) {
  const PageFile* logo = findPage(productPages(), "logo.png");
  const platform::WindowOptions window{
      .title = kTitle,
      .width = 1350,
      .height = 880,
      .webDataFolder = dir / "window2",
      .iconPNG = logo ? logo->data : std::string_view{},
      .url = entry,
  };
  return platform::openWindow(window, done);
}

// The service in the background and the window in front. Either may end first: closing the
// window closes the service, and a service that ends (the exit request, a failure) closes
// the window.
Status runWindowed(Service& service, const fs::path& dir, const std::string& entry) {
  struct Ending {
    platform::DoneSignal done;
    std::once_flag once;
  };
  auto ending = std::make_shared<Ending>();
  service.app().setShutdown([ending, &service] {
    std::call_once(ending->once, [&] {
      service.close();
      ending->done.set();
    });
  });
  std::thread serving([&service] {
    (void)service.serve();
    service.app().shutdown();
  });
  const Status shown = openAppWindow(entry, dir, ending->done);
  // A temporary pairing is disconnected here (3 s at most) once pairing exists.
  service.app().shutdown();
  serving.join();
  return shown;
}

// The write end of the pipe that wakes the StopSignals waiter; a signal handler reaches
// only globals. A lock-free atomic, so the handler may read it.
std::atomic<int> stopPipe{-1};

extern "C" void onStopSignal(int) {
  const int saved = errno;
  const char signalled = 1;
  if (const int fd = stopPipe.load(); fd >= 0) (void)!::write(fd, &signalled, 1);
  errno = saved;
}

// Ctrl+C and SIGTERM while serving without a window end the run as the exit request does.
// The handler only writes a byte to a pipe; one waiting thread reads it and acts. Threads
// that libraries start on loading do not block the signals, so a handler is needed, but
// this thread and every thread started after it (they inherit the mask) block them, so the
// product's own calls are never interrupted; only the waiter takes them.
class StopSignals {
 public:
  StopSignals() {
    if (::pipe2(pipe_, O_CLOEXEC) != 0) return;  // no pipe: the signals keep their default
    stopPipe.store(pipe_[1]);
    struct sigaction action {};
    action.sa_handler = onStopSignal;
    action.sa_flags = SA_RESTART;
    sigemptyset(&action.sa_mask);
    ::sigaction(SIGINT, &action, &previousInt_);
    ::sigaction(SIGTERM, &action, &previousTerm_);
    pthread_sigmask(SIG_BLOCK, &signals(), nullptr);
  }
  // Runs `onSignal` once, on the waiting thread, when one of the signals arrives.
  void watch(std::function<void()> onSignal) {
    if (pipe_[0] < 0) return;
    waiter_ = std::thread([this, onSignal = std::move(onSignal)] {
      pthread_sigmask(SIG_UNBLOCK, &signals(), nullptr);
      char byte = 0;
      ssize_t n = 0;
      do {
        n = ::read(pipe_[0], &byte, 1);
      } while (n < 0 && errno == EINTR);
      if (n == 1 && byte == 1) onSignal();
    });
  }
  // Lets the waiting thread go when the run ended another way, and gives the signals back
  // their earlier handling.
  ~StopSignals() {
    if (pipe_[0] < 0) return;
    if (waiter_.joinable()) {
      const char released = 0;
      (void)!::write(pipe_[1], &released, 1);
      waiter_.join();
    }
    ::sigaction(SIGINT, &previousInt_, nullptr);
    ::sigaction(SIGTERM, &previousTerm_, nullptr);
    stopPipe.store(-1);
    ::close(pipe_[0]);
    ::close(pipe_[1]);
  }
  StopSignals(const StopSignals&) = delete;
  StopSignals& operator=(const StopSignals&) = delete;

 private:
  static const sigset_t& signals() {
    static const sigset_t set = [] {
      sigset_t s;
      sigemptyset(&s);
      sigaddset(&s, SIGINT);
      sigaddset(&s, SIGTERM);
      return s;
    }();
    return set;
  }

  int pipe_[2] = {-1, -1};
  struct sigaction previousInt_ {};
  struct sigaction previousTerm_ {};
  std::thread waiter_;
};

}  // namespace

Result<Options> parseOptions(std::span<char* const> args) {
  Options options;
  for (std::size_t i = 1; i < args.size(); ++i) {
    const std::string arg = args[i];
    if (arg == "--") break;
    if (arg.size() < 2 || arg[0] != '-') break;  // the first plain argument ends the options
    std::string_view body = std::string_view(arg).substr(arg[1] == '-' ? 2 : 1);
    if (body.empty() || body[0] == '-' || body[0] == '=') return invalid("opção inválida: " + arg);
    const std::size_t eq = body.find('=');
    const std::string_view name = body.substr(0, eq);
    const std::optional<std::string_view> value =
        eq == std::string_view::npos ? std::nullopt : std::optional(body.substr(eq + 1));
    if (name == "h" || name == "help") {
      options.help = true;
    } else if (name == "data-dir") {
      if (value) {
        options.dataDir = std::string(*value);
      } else if (i + 1 < args.size()) {
        options.dataDir = args[++i];
      } else {
        return invalid("falta o valor da opção: -data-dir\n" + usage());
      }
    } else if (name == "serve-only") {
      std::optional<bool> on = true;
      if (value) {
        on = parseBool(*value);
        if (!on) return invalid("valor inválido para -serve-only: " + std::string(*value));
      }
      options.serveOnly = *on;
    } else {
      return invalid("opção desconhecida: -" + std::string(name) + "\n" + usage());
    }
  }
  return options;
}

std::string usage() {
  return "Utilização de kelvane-podcasts:\n"
         "  -data-dir string\n"
         "    \tpasta de dados (opcional)\n"
         "  -serve-only\n"
         "    \texecutar sem abrir a janela (testes)\n";
}

void showError(std::string_view text) {
  // Without a display the box would only repeat on the terminal the line main writes there.
  if (platform::messageOnTerminal()) return;
  platform::message(kTitle, text, platform::kMessageError);
}

Status run(const Options& options, std::ostream& out) {
  fs::path dir = options.dataDir;
  if (dir.empty()) {
    auto base = platform::roamingConfigFolder();
    if (!base) return std::unexpected(base.error());
    dir = *base / "Kelvane Podcasts";
  }
  if (auto made = platform::createPrivateFolder(dir); !made) return made;

  auto lock = platform::lockApp(dir / "instance.lock");
  if (!lock) return handOver(dir, options.serveOnly, out);
  // Before the store, the fetcher and the service start any thread.
  std::optional<StopSignals> signals;
  if (options.serveOnly) signals.emplace();

  SystemClock clock;
  auto store = loadStore(dir, clock);
  if (!store) return std::unexpected(store.error());
  // Public addresses only, the system's trust store and resolver: never anything else here.
  Fetcher fetcher;
  auto service = openService(**store, &fetcher);
  if (!service) return std::unexpected(service.error());

  const Instance instance{(*service)->host(), (*service)->app().token};
  Status result = writeInstance(dir, instance);
  if (result) {
    if (options.serveOnly) {
      signals->watch([&app = (*service)->app()] { app.exitSoon(); });
      out << entryAddress(instance) << std::endl;
      result = (*service)->serve();
      signals.reset();
    } else {
      result = runWindowed(**service, dir, entryAddress(instance));
    }
    std::error_code ignored;
    fs::remove(dir / "instance.json", ignored);
  }
  service->reset();  // closes the listener
  lock->reset();     // the lock file stays; only the hold on it ends
  return result;
}

}  // namespace kelvane
