// Under Wine: the setup flow, over the real system, installs the application image this
// build embedded (the real application, not a stand-in) byte for byte and, answered Yes at
// the end, starts it; the started copy shows itself by making its data folder. Only the
// two questions are answered by the check instead of a user. The exit code says whether
// all passed.
#include <chrono>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <thread>

#include "platform/platform.h"
#include "setup/app_image.h"
#include "setup/desktop.h"
#include "setup/setup_flow.h"
#include "tests/windows/check.h"

namespace {

namespace fs = std::filesystem;
using namespace kelvane;

using kelvane::testing::check;
using kelvane::testing::failures;

class AnsweringDesktop : public setup::SystemDesktop {
 public:
  int message(std::string_view, int flags) override {
    return flags == platform::kMessageYesNoQuestion ? platform::kMessageYes : platform::kMessageOk;
  }
};

}  // namespace

int main() {
  const auto image = setup::appImage();
  check(image.size() > 1'000'000 && image[0] == 'M' && image[1] == 'Z',
        "the embedded image is an executable", std::to_string(image.size()));
  AnsweringDesktop desktop;
  const auto local = desktop.localBase();
  const auto config = desktop.configBase();
  if (!local || !config) {
    check(false, "the user's folders");
    return 1;
  }
  const auto paths = setup::setupPaths(*local, *config);
  const auto st = setup::run(desktop, {}, image);
  check(st.has_value(), "install", st ? "" : st.error().message);

  std::ifstream in(paths.appPath, std::ios::binary);
  std::stringstream written;
  written << in.rdbuf();
  const std::string bytes = written.str();
  check(paths.appPath.filename() == "KelvanePodcasts.exe", "installed under its name",
        platform::pathText(paths.appPath));
  check(bytes.size() == image.size() &&
            std::equal(bytes.begin(), bytes.end(), image.begin(),
                       [](char a, unsigned char b) { return static_cast<unsigned char>(a) == b; }),
        "the installed executable is the image byte for byte", std::to_string(bytes.size()));

  // The started application loads its library from its data folder, which makes "audio".
  bool started = false;
  for (int i = 0; i < 600 && !started; ++i) {
    started = fs::exists(paths.dataFolder / "audio");
    if (!started) std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  check(started, "the installed application was started", platform::pathText(paths.dataFolder));
  if (failures == 0) std::printf("setup checks passed\n");
  return failures == 0 ? 0 : 1;
}
