// The desktop's media controls for the window (MPRIS on Linux's session bus): what the
// player shows, and the commands the desktop sends back. `startMediaControls` registers the
// service and runs it on a thread of its own; `update` is safe for concurrent use; the
// callback runs on that thread. Destroying the object leaves the bus. Where the web view
// itself passes the page's Media Session on (WebView2 on Windows) it returns nothing.
#pragma once

#include <functional>
#include <memory>
#include <string>

namespace kelvane::platform {

struct MediaState {
  bool loaded = false;
  std::string title;   // the episode
  std::string artist;  // the podcast
  std::string artUrl;  // https artwork or empty
  bool playing = false;
  double position = 0;  // seconds
  double duration = 0;  // seconds; 0 unknown
  double rate = 1;
  bool canNext = false;
  bool canPrevious = false;
  bool operator==(const MediaState&) const = default;
};

// A desktop command: "play", "pause", "playpause", "next", "previous", "seek" (by
// `seconds`, may be negative) or "position" (to `seconds`).
struct MediaCommand {
  std::string name;
  double seconds = 0;
};

class MediaControls {
 public:
  virtual ~MediaControls() = default;
  virtual void update(const MediaState& state) = 0;
};

// `busSuffix` names the service "org.mpris.MediaPlayer2." + busSuffix + ".instance" + the
// process id (two copies with their own data folders are both seen); `identity` is the
// name the desktop shows. Nothing when there is no session bus (or no need for one).
[[nodiscard]] std::unique_ptr<MediaControls> startMediaControls(
    const std::string& busSuffix, const std::string& identity,
    std::function<void(const MediaCommand&)> onCommand);

}  // namespace kelvane::platform
