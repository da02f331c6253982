'use strict';
/* Keys: the pages' keyboard shortcuts. Space plays and pauses, the left and right arrows seek
   back and forward as the player's buttons do, Escape closes the side-bar drawer. Keys typed
   into text fields, lists and sliders, and Space on a button (which presses it), are left to
   the control.

   Keys.install(actions)   actions: { togglePlay(), seekBy(seconds), closeDrawer() -> boolean
                           (true when a drawer was open) }; installed once
   Keys.forControl(event) -> boolean   whether the event belongs to the focused control */
var Keys = (function () {
  var installed = false;

  function forControl(event) {
    var t = event.target;
    if (!t || !t.closest) return false;
    if (t.isContentEditable || t.closest('input, textarea, select, [contenteditable]')) {
      // Check boxes and radio buttons take Space only; arrows seek from them.
      if (t.matches('input[type="checkbox"], input[type="radio"]')) return event.key === ' ';
      return true;
    }
    if (event.key === ' ' && t.closest('button, a[href], summary, [role="button"], [role="tab"]')) return true;
    return false;
  }

  function install(actions) {
    if (installed) return;
    installed = true;
    document.addEventListener('keydown', function (event) {
      if (event.defaultPrevented || event.altKey || event.ctrlKey || event.metaKey) return;
      if (event.key === 'Escape') {
        if (actions.closeDrawer()) event.preventDefault();
        return;
      }
      if (forControl(event)) return;
      if (event.key === ' ' || event.key === 'Spacebar') {
        if (event.repeat) return;
        event.preventDefault();
        actions.togglePlay();
      } else if (event.key === 'ArrowLeft') {
        event.preventDefault();
        actions.seekBy(-10);
      } else if (event.key === 'ArrowRight') {
        event.preventDefault();
        actions.seekBy(30);
      }
    });
  }

  return { install: install, forControl: forControl };
})();
