/*
 * Takes the page's player report, passes it to the desktop controls and returns the desktop's
 * waiting commands in the same reply. routeMediaSession turns the JSON body into a bounded
 * MediaState; MediaSession::report hands that on and empties the queue that command fills from the
 * controls' callback. One mutex guards the queue and the controls pointer. DesktopMediaControls
 * owns the controls and keeps them attached for its own lifetime.
 */
#include "app/service/media_session.h"

#include <algorithm>
#include <cmath>
#include <string>

#include "app/base/url.h"
#include "app/service/api.h"
#include "app/service/app.h"

namespace kelvane {
namespace {

constexpr std::size_t kKeptCommands = 16;
constexpr std::size_t kTextLimit = 1000;  // code units of a title shown by the desktop
constexpr double kLongest = 604800;       // seconds

using nlohmann::json;

std::string text(const json& j, const char* key) {
  const auto it = j.find(key);
  if (it == j.end() || !it->is_string()) return {};
  std::string s = it->get<std::string>();
  // The limit counts bytes, so the cut can split a UTF-8 character. Trailing continuation bytes go
  // first, then their lead byte: an end of E2 82 loses both. A multi-byte character that just fits
  // is dropped too.
  if (s.size() > kTextLimit) {
    s.resize(kTextLimit);
    while (!s.empty() && (static_cast<unsigned char>(s.back()) & 0xC0) == 0x80) s.pop_back();
    if (!s.empty() && static_cast<unsigned char>(s.back()) >= 0xC0) s.pop_back();
  }
  return s;
}

// Out-of-range numbers are clamped, while absent, non-numeric or non-finite ones give `otherwise`:
// a rate of 9 becomes 4, a missing rate becomes 1.
double seconds(const json& j, const char* key, double low, double high, double otherwise) {
  const auto it = j.find(key);
  if (it == j.end() || !it->is_number()) return otherwise;
  const double v = it->get<double>();
  return std::isfinite(v) ? std::clamp(v, low, high) : otherwise;
}

bool flag(const json& j, const char* key) {
  const auto it = j.find(key);
  return it != j.end() && it->is_boolean() && it->get<bool>();
}

}  // namespace

std::vector<platform::MediaCommand> MediaSession::report(const platform::MediaState& state) {
  std::lock_guard lock(mu_);
  // Runs with mu_ held, and std::mutex is not recursive, so update must not call command on the
  // same thread.
  if (controls_) controls_->update(state);
  std::vector<platform::MediaCommand> out(commands_.begin(), commands_.end());
  commands_.clear();
  return out;
}

void MediaSession::command(platform::MediaCommand command) {
  std::lock_guard lock(mu_);
  commands_.push_back(std::move(command));
  while (commands_.size() > kKeptCommands) commands_.pop_front();
}

void MediaSession::attach(platform::MediaControls* controls) {
  std::lock_guard lock(mu_);
  controls_ = controls;
}

bool MediaSession::listening() const {
  std::lock_guard lock(mu_);
  return controls_ != nullptr;
}

DesktopMediaControls::DesktopMediaControls(MediaSession& session) : session_(session) {
  // The callback keeps a reference to the session, so the session must outlive the controls. A
  // command arriving before attach is simply queued.
  controls_ = platform::startMediaControls(
      "kelvane_podcasts", "Kelvane Podcasts",
      [&session](const platform::MediaCommand& c) { session.command(c); });
  session_.attach(controls_.get());
}

DesktopMediaControls::~DesktopMediaControls() {
  // Detaching waits for a report in progress, so none can still be using the controls when they
  // are destroyed. The reset runs without the lock, leaving a late callback free to finish.
  session_.attach(nullptr);
  controls_.reset();
}

Response routeMediaSession(App& app, Request& req) {
  auto body = readJSON(req);
  if (!body) return fail(body.error());
  if (!body->is_object()) return fail(400, "pedido inválido");
  const json& j = *body;
  platform::MediaState state;
  state.loaded = flag(j, "loaded");
  if (state.loaded) {
    state.title = text(j, "title");
    state.artist = text(j, "artist");
    // The desktop fetches the artwork itself: an https address or nothing.
    state.artUrl = safeHTTPS(text(j, "artUrl"));
    state.playing = flag(j, "playing");
    state.position = seconds(j, "position", 0, kLongest, 0);
    state.duration = seconds(j, "duration", 0, kLongest, 0);
    state.rate = seconds(j, "rate", 0.25, 4, 1);
    state.canNext = flag(j, "canNext");
    state.canPrevious = flag(j, "canPrevious");
  }
  nlohmann::ordered_json reply;
  reply["listening"] = app.media.listening();
  reply["commands"] = nlohmann::ordered_json::array();
  for (const auto& c : app.media.report(state)) reply["commands"].push_back({{"name", c.name}, {"seconds", c.seconds}});
  return jsonResponse(reply);
}

}  // namespace kelvane
