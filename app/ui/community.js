'use strict';
/* Community: the account's public channels (and, through PrivateMessages, private chats).
   Interface called by the shell: beforeRender(), draw(root), enter(), leave(),
   languageChanged(), pairedChanged(), openPodcast(podcast). draw() receives the main area
   and fills it; the other calls keep the module's own timers in step with the shell.
   Until the community arrives, draw() shows a placeholder and the rest does nothing. */
var Community = (function () {
  function block(cls, text) {
    var node = document.createElement('div');
    node.className = cls;
    node.textContent = text;
    return node;
  }
  function draw(root) {
    var box = document.createElement('div');
    box.className = 'empty';
    box.appendChild(block('empty-symbol', '◈'));
    var title = document.createElement('h3');
    title.textContent = tr('Comunidade');
    box.appendChild(title);
    var text = document.createElement('p');
    text.textContent = tr('Os canais da comunidade chegam numa próxima versão.');
    box.appendChild(text);
    root.appendChild(box);
  }
  return {
    beforeRender: function () {},
    draw: draw,
    enter: function () {},
    leave: function () {},
    languageChanged: function () {},
    pairedChanged: function () {},
    openPodcast: function (podcast) { void podcast; }
  };
})();
