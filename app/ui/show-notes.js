'use strict';
/* ShowNotes: an episode's description, which is HTML written by the publisher, rebuilt as
   harmless page content. The markup is parsed into a detached document (which runs nothing
   and loads nothing); only paragraphs, line breaks, lists, emphasis and links to https
   addresses are re-created with DOM calls, everything else keeps just its text, and the
   markup itself is never inserted.

   ShowNotes.fragment(html) -> DocumentFragment   the shown content (empty for no text)
   ShowNotes.hasText(html) -> boolean               whether there is anything to show */
var ShowNotes = (function () {
  var KEEP = { P: 'p', BR: 'br', UL: 'ul', OL: 'ol', LI: 'li', EM: 'em', I: 'em', STRONG: 'strong', B: 'strong', A: 'a' };
  // Elements whose content is code or embedded documents, not text for the listener.
  var DROP = { SCRIPT: 1, STYLE: 1, 'X-STYLE': 1, IFRAME: 1, OBJECT: 1, EMBED: 1, TEMPLATE: 1, NOSCRIPT: 1, SVG: 1, MATH: 1,
    HEAD: 1, TITLE: 1, FRAME: 1, FRAMESET: 1, NOFRAMES: 1, XMP: 1, TEXTAREA: 1, SELECT: 1, AUDIO: 1, VIDEO: 1, CANVAS: 1 };
  var MAX_DEPTH = 24;      // deeper structure is flattened to its text
  var MAX_NODES = 4000;    // a larger description keeps its first nodes only
  var MAX_CHARS = 200000;  // markup read at most

  function httpsAddress(value) {
    try {
      var u = new URL(String(value || '').trim());
      return u.protocol === 'https:' && u.hostname && !u.username && !u.password ? u.href : '';
    } catch (e) {
      return '';
    }
  }

  // A document of its own, without a window: nothing in it loads or runs. Event-handler and
  // style attributes get a zero-width space before their names, and style elements another
  // name, so that the engine does not even try to apply them (the page's content security
  // policy would report each one); in text the change is invisible.
  function parse(html) {
    var text = typeof html === 'string' ? html.slice(0, MAX_CHARS) : '';
    text = text.replace(/([\s\/"'])(on[a-z]+|style)(\s*=)/gi, '$1\u200b$2$3')
      .replace(/<(\/?)style\b/gi, '<$1x-style');
    return new DOMParser().parseFromString(text, 'text/html').body;
  }

  function copyChildren(from, to, depth, budget) {
    for (var n = from.firstChild; n && budget.left > 0; n = n.nextSibling) {
      budget.left--;
      if (n.nodeType === 3) {
        to.appendChild(document.createTextNode(n.nodeValue));
        continue;
      }
      if (n.nodeType !== 1) continue;
      var name = String(n.nodeName).toUpperCase();
      if (DROP[name]) continue;
      var tag = KEEP[name];
      var href = tag === 'a' ? httpsAddress(n.getAttribute('href')) : '';
      if (!tag || depth >= MAX_DEPTH || (tag === 'a' && !href)) {
        // Unknown or too deep: its text only, in place.
        if (depth >= MAX_DEPTH) to.appendChild(document.createTextNode(n.textContent || ''));
        else copyChildren(n, to, depth + 1, budget);
        continue;
      }
      var made = document.createElement(tag);
      if (tag === 'a') {
        made.href = href;
        made.target = '_blank';
        made.rel = 'noopener noreferrer';
      }
      if (tag !== 'br') copyChildren(n, made, depth + 1, budget);
      to.appendChild(made);
    }
  }

  function fragment(html) {
    var out = document.createDocumentFragment();
    copyChildren(parse(html), out, 0, { left: MAX_NODES });
    return out;
  }

  function hasText(html) {
    return typeof html === 'string' && html.trim() !== '' && parse(html).textContent.trim() !== '';
  }

  return { fragment: fragment, hasText: hasText };
})();
