// The desktop's media controls on Linux: an MPRIS service (org.mpris.MediaPlayer2) on the
// session bus through GDBus. The bus is served on a thread with its own main context; the
// player's state arrives from the service's threads through `update` and is published from
// that thread as property changes. Commands from the bus go to the callback on that thread.
#include <gio/gio.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/media_controls.h"

namespace kelvane::platform {
namespace {

constexpr char kObjectPath[] = "/org/mpris/MediaPlayer2";
constexpr char kRootInterface[] = "org.mpris.MediaPlayer2";
constexpr char kPlayerInterface[] = "org.mpris.MediaPlayer2.Player";
// MPRIS reserves this path for "no current track"; metadataLocked sends it while nothing is
// loaded.
constexpr char kNoTrack[] = "/org/mpris/MediaPlayer2/TrackList/NoTrack";

// GDBus parses this in start and dispatches by it: a method or property must be declared here to
// reach onCall or onGet, and a new one needs its own branch there as well. Every property is
// read-only, which matches the null setter in the vtable.
constexpr char kIntrospection[] = R"XML(
<node>
  <interface name="org.mpris.MediaPlayer2">
    <method name="Raise"/>
    <method name="Quit"/>
    <property name="CanQuit" type="b" access="read"/>
    <property name="CanRaise" type="b" access="read"/>
    <property name="HasTrackList" type="b" access="read"/>
    <property name="Identity" type="s" access="read"/>
    <property name="SupportedUriSchemes" type="as" access="read"/>
    <property name="SupportedMimeTypes" type="as" access="read"/>
  </interface>
  <interface name="org.mpris.MediaPlayer2.Player">
    <method name="Next"/>
    <method name="Previous"/>
    <method name="Pause"/>
    <method name="PlayPause"/>
    <method name="Stop"/>
    <method name="Play"/>
    <method name="Seek"><arg direction="in" name="Offset" type="x"/></method>
    <method name="SetPosition">
      <arg direction="in" name="TrackId" type="o"/>
      <arg direction="in" name="Position" type="x"/>
    </method>
    <method name="OpenUri"><arg direction="in" name="Uri" type="s"/></method>
    <signal name="Seeked"><arg name="Position" type="x"/></signal>
    <property name="PlaybackStatus" type="s" access="read"/>
    <property name="Rate" type="d" access="read"/>
    <property name="Metadata" type="a{sv}" access="read"/>
    <property name="Volume" type="d" access="read"/>
    <property name="Position" type="x" access="read"/>
    <property name="MinimumRate" type="d" access="read"/>
    <property name="MaximumRate" type="d" access="read"/>
    <property name="CanGoNext" type="b" access="read"/>
    <property name="CanGoPrevious" type="b" access="read"/>
    <property name="CanPlay" type="b" access="read"/>
    <property name="CanPause" type="b" access="read"/>
    <property name="CanSeek" type="b" access="read"/>
    <property name="CanControl" type="b" access="read"/>
  </interface>
</node>)XML";

// MPRIS counts time in microseconds and MediaState in seconds, so 2.5 becomes 2500000. The cast
// drops what is left below a microsecond.
gint64 micros(double seconds) { return static_cast<gint64>(seconds * 1e6); }

// update stores the state under mu_ and queues publish on context_, where onGet and onCall are
// dispatched too. The GLib handles need no lock: start sets them before thread_ exists, and the
// destructor releases them after joining it. GDBus holds a raw pointer to this object, so it must
// not move or go away while its objects are registered.
class GDBusMediaControls final : public MediaControls {
 public:
  GDBusMediaControls(std::string busName, std::string identity,
                     std::function<void(const MediaCommand&)> onCommand)
      : busName_(std::move(busName)), identity_(std::move(identity)), onCommand_(std::move(onCommand)) {}

  ~GDBusMediaControls() override {
    // Without a bus, start stopped before creating anything else, so there is nothing to undo.
    if (!bus_) return;
    // The quit is run through context_, so the loop ends between callbacks and not in the middle
    // of one.
    g_main_context_invoke(context_, [](gpointer data) -> gboolean {
      g_main_loop_quit(static_cast<GMainLoop*>(data));
      return G_SOURCE_REMOVE;
    }, loop_);
    // Joining comes first: once the thread has ended, no callback is still using this object or
    // the handles released below. It also means the destructor must not run on the bus thread, for
    // instance from inside onCommand, because a thread cannot join itself.
    if (thread_.joinable()) thread_.join();
    for (guint id : objects_) g_dbus_connection_unregister_object(bus_, id);
    if (owner_) g_bus_unown_name(owner_);
    // Waits until messages already queued on the connection are written out, so the last signals
    // are not lost if the process exits next.
    g_dbus_connection_flush_sync(bus_, nullptr, nullptr);
    g_dbus_node_info_unref(node_);
    g_object_unref(bus_);
    g_main_loop_unref(loop_);
    g_main_context_unref(context_);
  }

  // Connects and registers on the bus; false when there is no session bus.
  bool start() {
    // This is the process-wide shared session connection. Other users may keep it alive after our
    // reference is dropped, which is why the destructor unregisters the objects and the name
    // explicitly.
    bus_ = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
    if (!bus_) return false;
    node_ = g_dbus_node_info_new_for_xml(kIntrospection, nullptr);
    context_ = g_main_context_new();
    loop_ = g_main_loop_new(context_, FALSE);
    // Objects registered while this context is the thread default dispatch their calls there.
    g_main_context_push_thread_default(context_);
    static const GDBusInterfaceVTable vtable = {&GDBusMediaControls::onCall, &GDBusMediaControls::onGet, nullptr, {}};
    // The interface list ends with a null pointer. Both interfaces go on the same object path, and
    // each successful registration has its own id, kept for the destructor.
    for (GDBusInterfaceInfo** i = node_->interfaces; *i; ++i) {
      const guint id = g_dbus_connection_register_object(bus_, kObjectPath, *i, &vtable, this, nullptr, nullptr);
      if (id) objects_.push_back(id);
    }
    // The name is requested after the objects are registered, so a client that sees it appear
    // finds them in place. The outcome arrives later and no callback listens for it, so start
    // returns true without knowing whether the name was obtained.
    owner_ = g_bus_own_name_on_connection(bus_, busName_.c_str(), G_BUS_NAME_OWNER_FLAGS_NONE, nullptr, nullptr,
                                          nullptr, nullptr);
    g_main_context_pop_thread_default(context_);
    // Started last, when the handles it uses are set. Calls that arrive before the loop runs wait
    // in context_.
    thread_ = std::thread([this] {
      g_main_context_push_thread_default(context_);
      g_main_loop_run(loop_);
      g_main_context_pop_thread_default(context_);
    });
    return true;
  }

  void update(const MediaState& state) override {
    {
      std::lock_guard lock(mu_);
      const bool same = state == state_;
      // Must be computed before state_ and reportedAt_ are replaced, as it extrapolates from the
      // previous report. If 10 s was reported while playing at rate 1 and 5 s have passed, 15 is
      // expected: a new 15.4 is drift, a new 60 is a seek.
      const double expected = positionLocked();
      state_ = state;
      reportedAt_ = std::chrono::steady_clock::now();
      // A small drift is time passing; a jump is a seek the desktop should hear about.
      seeked_ = seeked_ || (state.loaded && std::abs(state.position - expected) > 2.5);
      if (same) return;
      // A queued publish reads state_ when it runs, so it will carry this newer state as well. A
      // burst of updates thus ends in one set of signals.
      if (pending_) return;
      pending_ = true;
    }
    // Called with mu_ released: when the calling thread already owns context_, as in an update
    // made from onCommand, GLib runs publish at once, and publish locks mu_ itself.
    g_main_context_invoke(context_, &GDBusMediaControls::publish, this);
  }

 private:
  // The position now: the last reported one, moved on by the time since while playing.
  double positionLocked() const {
    // While paused the elapsed time does not count. While playing, 100 s reported 4 s ago at rate
    // 1.5 gives 106, capped at the duration when one is known (above 0).
    if (!state_.playing) return state_.position;
    const double since = std::chrono::duration<double>(std::chrono::steady_clock::now() - reportedAt_).count();
    const double p = state_.position + since * state_.rate;
    return state_.duration > 0 && p > state_.duration ? state_.duration : p;
  }

  // Builds the MPRIS track dictionary; the caller holds mu_. The result is a floating reference,
  // which the builder or GDBus that receives it takes over. Length and art are left out when
  // unknown, so clients see no zero length or empty URL.
  GVariant* metadataLocked() const {
    GVariantBuilder b;
    g_variant_builder_init(&b, G_VARIANT_TYPE("a{sv}"));
    if (!state_.loaded) {
      g_variant_builder_add(&b, "{sv}", "mpris:trackid", g_variant_new_object_path(kNoTrack));
      return g_variant_builder_end(&b);
    }
    const std::string track = "/org/kelvane/track/" + std::to_string(trackNumber_);
    g_variant_builder_add(&b, "{sv}", "mpris:trackid", g_variant_new_object_path(track.c_str()));
    g_variant_builder_add(&b, "{sv}", "xesam:title", g_variant_new_string(state_.title.c_str()));
    const char* artists[] = {state_.artist.c_str(), nullptr};
    g_variant_builder_add(&b, "{sv}", "xesam:artist", g_variant_new_strv(artists, 1));
    g_variant_builder_add(&b, "{sv}", "xesam:album", g_variant_new_string(state_.artist.c_str()));
    if (state_.duration > 0) g_variant_builder_add(&b, "{sv}", "mpris:length", g_variant_new_int64(micros(state_.duration)));
    if (!state_.artUrl.empty()) g_variant_builder_add(&b, "{sv}", "mpris:artUrl", g_variant_new_string(state_.artUrl.c_str()));
    return g_variant_builder_end(&b);
  }

  // The one source of property values, for both onGet and publish, so a read and a change signal
  // agree. The caller holds mu_. An unknown name gives null, which onGet turns into a D-Bus error;
  // publish must therefore list only names handled here.
  GVariant* propertyLocked(const std::string& name) const {
    if (name == "CanQuit" || name == "CanRaise" || name == "HasTrackList") return g_variant_new_boolean(FALSE);
    if (name == "Identity") return g_variant_new_string(identity_.c_str());
    if (name == "SupportedUriSchemes" || name == "SupportedMimeTypes") return g_variant_new_strv(nullptr, 0);
    if (name == "PlaybackStatus")
      return g_variant_new_string(!state_.loaded ? "Stopped" : state_.playing ? "Playing" : "Paused");
    // A rate of zero or below is reported as normal speed, since MPRIS does not allow a rate of 0;
    // pausing shows in PlaybackStatus instead.
    if (name == "Rate") return g_variant_new_double(state_.rate > 0 ? state_.rate : 1);
    if (name == "Metadata") return metadataLocked();
    if (name == "Volume") return g_variant_new_double(1);
    if (name == "Position") return g_variant_new_int64(micros(positionLocked()));
    if (name == "MinimumRate") return g_variant_new_double(0.5);
    if (name == "MaximumRate") return g_variant_new_double(3);
    if (name == "CanGoNext") return g_variant_new_boolean(state_.canNext);
    if (name == "CanGoPrevious") return g_variant_new_boolean(state_.canPrevious);
    if (name == "CanPlay" || name == "CanPause" || name == "CanSeek") return g_variant_new_boolean(state_.loaded);
    if (name == "CanControl") return g_variant_new_boolean(TRUE);
    return nullptr;
  }

  // On the bus thread: the changed player properties, and Seeked after a jump.
  static gboolean publish(gpointer data) {
    auto* self = static_cast<GDBusMediaControls*>(data);
    GVariantBuilder changed;
    g_variant_builder_init(&changed, G_VARIANT_TYPE("a{sv}"));
    bool seeked = false;
    gint64 position = 0;
    {
      std::lock_guard lock(self->mu_);
      // Cleared under the same lock that reads the state: an update that comes after this block
      // queues a new publish, so its change is not lost.
      self->pending_ = false;
      const std::string key = self->state_.title + '\n' + self->state_.artist;
      // A new title or artist means a new track and a new track id. The key always contains the
      // newline, so it differs from the initial empty trackKey_ and the first publish moves the
      // number from 0 to 1. This has to precede the Metadata property below, which puts the number
      // in the id.
      if (key != self->trackKey_) {
        self->trackKey_ = key;
        ++self->trackNumber_;
      }
      // Position is not in the list because MPRIS clients work it out from the rate and learn of
      // jumps through Seeked.
      for (const char* name : {"PlaybackStatus", "Rate", "Metadata", "CanGoNext", "CanGoPrevious", "CanPlay",
                               "CanPause", "CanSeek"}) {
        g_variant_builder_add(&changed, "{sv}", name, self->propertyLocked(name));
      }
      seeked = self->seeked_;
      self->seeked_ = false;
      position = micros(self->positionLocked());
    }
    // The signals go out after mu_ is released, from the values copied above. The null for "as" is
    // an empty list of invalidated properties.
    g_dbus_connection_emit_signal(self->bus_, nullptr, kObjectPath, "org.freedesktop.DBus.Properties",
                                  "PropertiesChanged",
                                  g_variant_new("(sa{sv}as)", kPlayerInterface, &changed, nullptr), nullptr);
    if (seeked) {
      g_dbus_connection_emit_signal(self->bus_, nullptr, kObjectPath, kPlayerInterface, "Seeked",
                                    g_variant_new("(x)", position), nullptr);
    }
    return G_SOURCE_REMOVE;
  }

  static GVariant* onGet(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* property,
                         GError** error, gpointer data) {
    auto* self = static_cast<GDBusMediaControls*>(data);
    std::lock_guard lock(self->mu_);
    GVariant* v = self->propertyLocked(property);
    // GDBus requires the error to be set whenever a getter returns null.
    if (!v) g_set_error(error, G_DBUS_ERROR, G_DBUS_ERROR_UNKNOWN_PROPERTY, "unknown property %s", property);
    return v;
  }

  // Translates an MPRIS call into a MediaCommand with times in seconds. Each path must answer the
  // invocation exactly once, or the caller on the bus is left waiting or answered twice.
  static void onCall(GDBusConnection*, const gchar*, const gchar*, const gchar* interface, const gchar* method,
                     GVariant* parameters, GDBusMethodInvocation* invocation, gpointer data) {
    auto* self = static_cast<GDBusMediaControls*>(data);
    const std::string m = method;
    MediaCommand command;
    if (std::string(interface) == kRootInterface) {
      // The window is the user's to raise or close; the bus may do neither.
      g_dbus_method_invocation_return_value(invocation, nullptr);
      return;
    }
    if (m == "Play") command.name = "play";
    else if (m == "Pause" || m == "Stop") command.name = "pause";
    else if (m == "PlayPause") command.name = "playpause";
    else if (m == "Next") command.name = "next";
    else if (m == "Previous") command.name = "previous";
    else if (m == "Seek") {
      gint64 offset = 0;
      g_variant_get(parameters, "(x)", &offset);
      // Seek is relative and may be negative: an offset of -5000000 becomes a "seek" of -5.0.
      // SetPosition below is absolute and becomes "position".
      command = {"seek", static_cast<double>(offset) / 1e6};
    } else if (m == "SetPosition") {
      const gchar* track = nullptr;
      gint64 position = 0;
      // The & makes track point into parameters, so it is not freed and is valid only during this
      // call.
      g_variant_get(parameters, "(&ox)", &track, &position);
      std::lock_guard lock(self->mu_);
      // A position for another track than the current one is stale and ignored.
      const std::string current = "/org/kelvane/track/" + std::to_string(self->trackNumber_);
      if (!self->state_.loaded || current != track || position < 0) {
        g_dbus_method_invocation_return_value(invocation, nullptr);
        return;
      }
      command = {"position", static_cast<double>(position) / 1e6};
    } else {
      // OpenUri ends up here: it is declared in the XML because the interface includes it, but has
      // no command.
      g_dbus_method_invocation_return_dbus_error(invocation, "org.mpris.MediaPlayer2.Error.NotSupported",
                                                 "not supported");
      return;
    }
    g_dbus_method_invocation_return_value(invocation, nullptr);
    // mu_ is no longer held here, as the SetPosition lock ended with its branch, so the callback
    // may call update. It runs on the bus thread, and further calls and publishes wait until it
    // returns.
    self->onCommand_(command);
  }

  // constant after start
  const std::string busName_;
  const std::string identity_;
  const std::function<void(const MediaCommand&)> onCommand_;
  GDBusConnection* bus_ = nullptr;
  GDBusNodeInfo* node_ = nullptr;
  GMainContext* context_ = nullptr;
  GMainLoop* loop_ = nullptr;
  std::vector<guint> objects_;
  guint owner_ = 0;
  std::thread thread_;

  std::mutex mu_;
  // guarded by mu_
  MediaState state_;
  std::chrono::steady_clock::time_point reportedAt_ = std::chrono::steady_clock::now();
  std::string trackKey_;
  // Last part of the track id; SetPosition compares against it to recognise a stale track.
  int trackNumber_ = 0;
  bool pending_ = false;
  // Stays set across updates until a publish has taken it, so a jump followed by ordinary reports
  // is still announced.
  bool seeked_ = false;
};

}  // namespace

std::unique_ptr<MediaControls> startMediaControls(const std::string& busSuffix, const std::string& identity,
                                                  std::function<void(const MediaCommand&)> onCommand) {
  // The process id keeps the names of several running instances apart: suffix "demo" in process
  // 4711 gives "org.mpris.MediaPlayer2.demo.instance4711".
  const std::string name = "org.mpris.MediaPlayer2." + busSuffix + ".instance" + std::to_string(::getpid());
  auto controls = std::make_unique<GDBusMediaControls>(name, identity,
                                                       std::move(onCommand));
  if (!controls->start()) return nullptr;
  return controls;
}

}  // namespace kelvane::platform
