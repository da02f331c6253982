'use strict';
/* MediaBridge: the player as the desktop's media controls see it, for window engines that do
   not pass the page's Media Session on (WebKitGTK: the application's MPRIS service). The page
   reports what plays to the service's "media-session" route whenever it changes and, while
   the service says a desktop bridge listens, once a second; each reply carries the commands
   the desktop sent since (play, pause, playpause, next, previous, seek by an offset, set a
   position), which the page carries out as its own buttons would.

   MediaBridge.install(hooks)   hooks: { api(path, data), snapshot() -> report,
                                 command(name, seconds) }; starts the reports
   MediaBridge.changed()        the player changed: report at once (coalesced)
   report: { title, artist, artUrl, playing, position, duration, rate, canNext, canPrevious,
             loaded } */
var MediaBridge = (function () {
  var TICK_MS = 1000;
  var hooks = null;
  var listening = false;  // the service has a desktop bridge; report on a timer too
  var sentText = '';
  var sending = false;
  var again = false;
  var scheduled = false;

  async function send(force) {
    if (!hooks) return;
    if (sending) {
      again = true;
      return;
    }
    var report = hooks.snapshot();
    var text = JSON.stringify(report);
    if (!force && text === sentText) return;
    sending = true;
    try {
      var reply = await hooks.api('media-session', report);
      sentText = text;
      listening = !!(reply && reply.listening);
      ((reply && reply.commands) || []).forEach(function (c) {
        if (c && typeof c.name === 'string') hooks.command(c.name, Number(c.seconds) || 0);
      });
    } catch (e) {
      // The desktop controls are a convenience; the next change tries again.
    } finally {
      sending = false;
    }
    if (again) {
      again = false;
      changed();
    }
  }

  function changed() {
    if (scheduled) return;
    scheduled = true;
    setTimeout(function () {
      scheduled = false;
      send(false);
    }, 0);
  }

  function install(h) {
    if (hooks) return;
    hooks = h;
    send(true);
    setInterval(function () {
      if (listening) send(true); // also while the window is hidden: that is when media keys matter
    }, TICK_MS);
  }

  return { install: install, changed: changed };
})();
