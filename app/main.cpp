// The application's entry: runs it, and turns a start-up error into a message box (when
// there is a display), the same text on standard error and exit code 1.
#include <iostream>

#include "app/startup.h"
#include "platform/platform.h"

int main(int argc, char** argv) {
  using namespace kelvane;
  platform::prepareProcess();
  auto options = parseOptions(std::span<char* const>(argv, static_cast<std::size_t>(argc)));
  if (options && options->help) {
    std::cout << usage();
    return 0;
  }
  const Status result = options ? run(*options, std::cout) : Status(std::unexpected(options.error()));
  if (!result) {
    showError(result.error().message);
    std::cerr << result.error().message << '\n';
    return 1;
  }
  return 0;
}
