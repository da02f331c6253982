// Entry of the setup program: one run, its error (if any) in an error box, exit code 1.
#include "platform/platform.h"
#include "setup/app_image.h"
#include "setup/desktop.h"
#include "setup/setup_flow.h"

int main(int argc, char** argv) {
  using namespace kelvane;
  setup::SystemDesktop desktop(setup::appIcon());
  const auto st =
      setup::run(desktop, platform::commandLineArguments(argc, argv), setup::appImage());
  if (!st) {
    desktop.message(st.error().message, platform::kMessageError);
    return 1;
  }
  return 0;
}
