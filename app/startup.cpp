#include "app/startup.h"

#include <chrono>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>

#include "app/base/clock.h"
#include "app/catalog/fetcher.h"
#include "app/instance.h"
#include "app/library/model.h"
#include "app/service/media_session.h"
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


}  // namespace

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
  // The desktop's media keys and panel reach the page while the window is open.
  const DesktopMediaControls mediaControls(service.app().media);
  const Status shown = openAppWindow(entry, dir, ending->done);
  // A session-only pairing ends with the window: revoked within 3 seconds, whatever the outcome.
  PairManager& pairing = *service.app().pairing;
  if (pairing.temporary()) (void)pairing.disconnect(Context().withTimeout(std::chrono::seconds(3)));
  service.app().shutdown();
  serving.join();
  return shown;
}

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
  if (!lock && lock.error().detail != platform::kLockHeld) return std::unexpected(lock.error());
  if (!lock) return handOver(dir, options.serveOnly, out);
  // Before the store, the fetcher and the service start any thread.
  std::optional<platform::StopSignals> signals;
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
