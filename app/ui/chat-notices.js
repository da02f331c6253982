'use strict';
/* ChatNotices: the local record of visited chats, unread badges and chat notifications.
   Interface: data(), read(room, id), visit(room, id, name), request(), seenRoom(id, messages),
   acceptRooms(rows, openId), acceptPrivate(rows, openId), favorites(), label(room, id),
   buttons(room, id, name), settings(). Until the community pages arrive it records nothing:
   reads give empty answers and the drawing helpers give empty elements. */
var ChatNotices = (function () {
  function emptyData() {
    return { enabled: false, quiet: false, start: 22, end: 8, chats: {} };
  }
  function fragment() {
    return document.createDocumentFragment();
  }
  return {
    data: emptyData,
    read: function () { return null; },
    visit: function () {},
    request: function () { return null; },
    seenRoom: function () {},
    acceptRooms: function () {},
    acceptPrivate: function () {},
    favorites: function () { return []; },
    label: function (room, id) { void room; void id; return ''; },
    buttons: fragment,
    settings: fragment
  };
})();
