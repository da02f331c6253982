// WebView2 passes the page's Media Session on to the system's media controls itself.
#include "platform/media_controls.h"

namespace kelvane::platform {

std::unique_ptr<MediaControls> startMediaControls(const std::string&, const std::string&,
                                                  std::function<void(const MediaCommand&)>) {
  return nullptr;
}

}  // namespace kelvane::platform
