// MediaSession: the meeting point of the page's player and the desktop's media controls
// (platform/media_controls.h). The page reports what plays through the "media-session" route
// and receives, in the reply, the commands the desktop sent since its last report; the
// controls, when attached, are told every report. Safe for concurrent use; the attached
// controls are used only under the session's lock, so detaching makes them unused at once.
#pragma once

#include <deque>
#include <memory>
#include <mutex>
#include <vector>

#include "app/service/http.h"
#include "platform/media_controls.h"

namespace kelvane {

class App;

class MediaSession {
 public:
  // The page's report: handed to the controls; the commands waiting for the page.
  [[nodiscard]] std::vector<platform::MediaCommand> report(const platform::MediaState& state);
  // A command from the desktop; kept for the page's next report (the latest 16).
  void command(platform::MediaCommand command);
  // The controls to tell (null: none). The caller keeps them alive while attached.
  void attach(platform::MediaControls* controls);
  // Whether controls are attached (the page then reports every second).
  [[nodiscard]] bool listening() const;

 private:
  mutable std::mutex mu_;
  // guarded by mu_
  platform::MediaControls* controls_ = nullptr;
  std::deque<platform::MediaCommand> commands_;
};

// The desktop's media controls (started by the constructor; none where the platform's web
// view passes the page's Media Session on) attached to `session` while this object lives.
class DesktopMediaControls {
 public:
  explicit DesktopMediaControls(MediaSession& session);
  ~DesktopMediaControls();  // detaches, then stops the controls
  DesktopMediaControls(const DesktopMediaControls&) = delete;
  DesktopMediaControls& operator=(const DesktopMediaControls&) = delete;

 private:
  MediaSession& session_;
  std::unique_ptr<platform::MediaControls> controls_;
};

// POST {loaded, title, artist, artUrl, playing, position, duration, rate, canNext,
// canPrevious} -> {"listening": bool, "commands": [{"name", "seconds"}]}
[[nodiscard]] Response routeMediaSession(App& app, Request& req);

}  // namespace kelvane
