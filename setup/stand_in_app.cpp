// Stands in for the application while its executable is not part of the build: it takes
// the same instance lock and, with --serve-only, prints an address and waits to be ended.
#include <chrono>
#include <cstdio>
#include <string_view>
#include <thread>

#include "platform/platform.h"

int main(int argc, char** argv) {
  using namespace kelvane;
  auto config = platform::roamingConfigFolder();
  if (!config) return 1;
  const auto data = *config / "Kelvane Podcasts";
  if (!platform::createPrivateFolder(data)) return 1;
  const auto lock = platform::lockApp(data / "instance.lock");
  if (!lock) {
    std::fprintf(stderr, "Kelvane Podcasts já está aberto. Utiliza a janela existente.\n");
    return 1;
  }
  if (argc > 1 && std::string_view(argv[1]) == "--serve-only") {
    std::printf("http://127.0.0.1:0/?t=stand-in\n");
    std::fflush(stdout);
    for (;;) std::this_thread::sleep_for(std::chrono::hours(1));
  }
  return 0;
}
