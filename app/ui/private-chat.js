'use strict';
/* PrivateMessages: one-to-one conversations encrypted from device to device.
   Interface: prepare(identity, device), poll(), send(peer, body), retry(peer, id),
   history(peer), markRead(peer, ids, stillVisible), clear(peer), detach().
   Every step returns a promise. Until private conversations arrive, the steps that would
   talk to the account fail with "unavailable" and the others do nothing. */
var PrivateMessages = (function () {
  function unavailable() {
    return Promise.reject(new Error('unavailable'));
  }
  return {
    prepare: function () { return Promise.resolve(false); },
    poll: function () { return Promise.resolve([]); },
    send: unavailable,
    retry: unavailable,
    history: function () { return Promise.resolve([]); },
    markRead: function () { return Promise.resolve(); },
    clear: function () { return Promise.resolve(); },
    detach: function () {}
  };
})();
