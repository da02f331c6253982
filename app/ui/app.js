'use strict';
/* App: the shell (requests, library copy, navigation, rendering, timers), the views and the
   player. The other page modules reach the shell only through this object; it is the one
   caller of fetch. Outside text always goes in through text properties; the only markup built
   here is the fixed icon drawings and the escaped navigation labels. */
var App = (function () {
  // ---------------------------------------------------------------- constants
  var VIEWS = [
    { id: 'home', title: 'Início', nav: true, icon: 'home' },
    { id: 'explore', title: 'Explorar', nav: true, icon: 'explore' },
    { id: 'subs', title: 'Subscrições', nav: true, icon: 'subs' },
    { id: 'library', title: 'Biblioteca', nav: true, icon: 'library' },
    { id: 'favorites', title: 'Favoritos', nav: true, icon: 'heart' },
    { id: 'community', title: 'Comunidade', nav: true, icon: 'community' },
    { id: 'settings', title: 'Definições' },
    { id: 'sync', title: 'Dispositivos' },
    { id: 'feed', title: 'Podcast' },
    { id: 'results', title: 'Resultados' }
  ];
  var CATEGORIES = ['História', 'Ciência', 'Tecnologia', 'Notícias e atualidade', 'Política',
    'Economia e negócios', 'Desporto', 'Humor', 'Cultura e artes', 'Entrevistas', 'Automóveis',
    'Crime e mistério', 'Saúde e bem-estar', 'Viagens', 'Geopolítica', 'Educação', 'Música',
    'Energia e eletricidade'];
  var SPEEDS = PlayerV1.speeds; // one list of playback speeds, owned by the player tools
  var LOGO = 'logo.png';
  var SAVE_EVERY_MS = 5000;
  var POLL_MS = 3000;
  var REFRESH_CHECK_MS = 60000;
  var REFRESH_AGE_MS = 300000;
  var REFRESH_SUBS_AGE_MS = 900000;
  var TOAST_MS = 4400;
  var UNDO_MS = 7000;
  var FEED_PAGE = 150;

  // Line icons on a 24-unit square, stroke only. Static markup, never mixed with outside text.
  var ICONS = {
    home: '<path d="M3.5 10.5 12 3.8l8.5 6.7"/><path d="M5.8 9v11h12.4V9"/><path d="M10 20v-6h4v6"/>',
    explore: '<circle cx="12" cy="12" r="8.5"/><path d="m15.6 8.4-2.1 5.1-5.1 2.1 2.1-5.1z"/>',
    subs: '<rect x="3.5" y="3.5" width="7" height="7" rx="1.6"/><rect x="13.5" y="3.5" width="7" height="7" rx="1.6"/><rect x="3.5" y="13.5" width="7" height="7" rx="1.6"/><path d="M17 13.8v6.4M13.8 17h6.4"/>',
    library: '<path d="M4.5 4v16M9 4v16"/><path d="m13.2 4.6 3.9-1 3.6 15.3-3.9 1z"/>',
    heart: '<path d="M12 20s-7.5-4.6-7.5-10.1A4.3 4.3 0 0 1 12 7.3a4.3 4.3 0 0 1 7.5 2.6C19.5 15.4 12 20 12 20z"/>',
    community: '<path d="M4 5.5h11a1.5 1.5 0 0 1 1.5 1.5v6a1.5 1.5 0 0 1-1.5 1.5H9l-3.5 3v-3H4A1.5 1.5 0 0 1 2.5 13V7A1.5 1.5 0 0 1 4 5.5z"/><path d="M16.5 9H20a1.5 1.5 0 0 1 1.5 1.5v5A1.5 1.5 0 0 1 20 17h-1v2.6L16 17h-3.5"/>',
    gear: '<circle cx="12" cy="12" r="3"/><path d="M19.4 15a1.7 1.7 0 0 0 .3 1.8l.1.1a2 2 0 1 1-2.8 2.8l-.1-.1a1.7 1.7 0 0 0-1.8-.3 1.7 1.7 0 0 0-1 1.5V21a2 2 0 1 1-4 0v-.1a1.7 1.7 0 0 0-1.1-1.5 1.7 1.7 0 0 0-1.8.3l-.1.1a2 2 0 1 1-2.8-2.8l.1-.1a1.7 1.7 0 0 0 .3-1.8 1.7 1.7 0 0 0-1.5-1H3a2 2 0 1 1 0-4h.1a1.7 1.7 0 0 0 1.5-1.1 1.7 1.7 0 0 0-.3-1.8l-.1-.1a2 2 0 1 1 2.8-2.8l.1.1a1.7 1.7 0 0 0 1.8.3H9a1.7 1.7 0 0 0 1-1.5V3a2 2 0 1 1 4 0v.1a1.7 1.7 0 0 0 1 1.5 1.7 1.7 0 0 0 1.8-.3l.1-.1a2 2 0 1 1 2.8 2.8l-.1.1a1.7 1.7 0 0 0-.3 1.8V9a1.7 1.7 0 0 0 1.5 1H21a2 2 0 1 1 0 4h-.1a1.7 1.7 0 0 0-1.5 1z"/>',
    trash: '<path d="M4.5 7h15M9.5 7V4.5h5V7M6.5 7l.9 12.5h9.2L17.5 7"/><path d="M10.3 10.5v6M13.7 10.5v6"/>',
    plus: '<path d="M12 5v14M5 12h14"/>',
    devices: '<rect x="3" y="5" width="13" height="10" rx="1.5"/><path d="M7 19h5"/><rect x="17" y="8" width="4.5" height="11" rx="1.2"/>',
    play: '<path d="M8 5.5v13l10.5-6.5z"/>',
    pause: '<path d="M8.5 5.5v13M15.5 5.5v13"/>',
    previous: '<path d="M6.5 5.5v13"/><path d="M18 5.8v12.4L9.5 12z"/>',
    next: '<path d="M17.5 5.5v13"/><path d="M6 5.8v12.4l8.5-6.2z"/>',
    back10: '<path d="M4.5 9.5A8 8 0 1 1 4 13"/><path d="M4.5 4.5v5h5"/><path d="M10 10.5v5M13 10.5h2.5v5H13z"/>',
    forward30: '<path d="M19.5 9.5A8 8 0 1 0 20 13"/><path d="M19.5 4.5v5h-5"/><path d="M7.5 10.5H10l-1.2 2a1.4 1.4 0 1 1-1.3 2"/><path d="M12.5 10.5h2.5v5h-2.5z"/>',
    expand: '<path d="M14 4.5h5.5V10M10 19.5H4.5V14M19.5 4.5 13.5 10.5M4.5 19.5l6-6"/>',
    search: '<circle cx="10.5" cy="10.5" r="6"/><path d="m15 15 5 5"/>',
    download: '<path d="M12 4v11M7.5 10.5 12 15l4.5-4.5"/><path d="M5 19.5h14"/>',
    check: '<path d="m5 12.5 4.5 4.5L19 7.5"/>',
    more: '<circle cx="6" cy="12" r="1"/><circle cx="12" cy="12" r="1"/><circle cx="18" cy="12" r="1"/>',
    close: '<path d="M6 6l12 12M18 6 6 18"/>'
  };
  function iconMarkup(name) {
    return '<svg viewBox="0 0 24 24" fill="none" stroke="currentColor" stroke-width="1.7" ' +
      'stroke-linecap="round" stroke-linejoin="round" aria-hidden="true">' + (ICONS[name] || '') + '</svg>';
  }

  // ---------------------------------------------------------------- client state
  function defaultState() {
    return {
      subscriptions: {}, entries: {}, orders: {}, seen: {}, last: '',
      excludedPodcasts: {}, excludedEpisodes: {},
      settings: { theme: 'system', order: 'oldest', downloadOrder: 'oldest', country: 'PT', interests: [], speed: 1 }
    };
  }
  var state = defaultState();
  var jobs = {};
  var view = 'home';
  var previousView = 'home';
  var feed = null;
  var query = '';
  var results = [];
  var recommendations = {};
  var recommendErrors = {};
  var categoryFilter = '';
  var recommendLoading = {};
  var queue = [];
  var currentKey = '';
  var current = null;
  var pendingSeek = null;
  var restorePosition = 0;
  var playNonce = 0;
  var lastSaved = 0;
  var positionPending = false;
  var heard = false;
  var searchEpoch = 0;
  var feedEpoch = 0;
  var renderEpoch = 0;
  var refreshing = false;
  var lastRefreshAt = 0;
  var toastTimer = null;

  var urlKeys = {};        // episode url -> entry key, rebuilt on every library load
  var badges = {};         // episode url -> progress badges on screen
  var polling = false;
  var tags = {};           // route -> ETag of its last reply read, for conditional reads
  var version = '1.0.2';
  var actions = new WeakMap();   // element -> click handler, found by the root's delegate
  var changes = new WeakMap();   // element -> { input, change } handlers
  var started = false;

  function $(id) { return document.getElementById(id); }
  function audioEl() { return $('audio'); }

  // ---------------------------------------------------------------- requests
  async function api(path, data, options) {
    var opts = Object.assign({}, options || {});
    if (data !== undefined) {
      opts.method = 'POST';
      opts.headers = Object.assign({ 'Content-Type': 'application/json' }, opts.headers || {});
      opts.body = JSON.stringify(data);
    }
    // A conditional read sends the tag of the last reply read; 304 then gives null.
    var conditional = !!opts.conditional;
    delete opts.conditional;
    if (conditional && tags[path]) {
      opts.headers = Object.assign({ 'If-None-Match': tags[path] }, opts.headers || {});
    }
    var response;
    try {
      response = await fetch('/api/' + path, opts);
    } catch (e) {
      if (e && e.name === 'AbortError') throw e;
      throw new Error('Erro de ligação');
    }
    if (response.status === 304 && conditional) return null;
    if (response.status < 200 || response.status > 299) {
      var body;
      try {
        body = await response.json();
      } catch (e) {
        throw new Error('Erro de ligação');
      }
      var text = body && typeof body.error === 'string' ? body.error : '';
      throw new Error(text || 'HTTP ' + response.status);
    }
    var reply = await response.json();
    var tag = response.headers.get('ETag');
    if (tag) tags[path] = tag;
    return reply;
  }

  function errorText(e) {
    var text = e && typeof e.message === 'string' ? e.message : '';
    return tr(text || 'Ocorreu um erro');
  }

  function handle(fn) {
    return function () {
      var self = this;
      var args = arguments;
      return Promise.resolve().then(function () { return fn.apply(self, args); })
        .catch(function (e) { toast(errorText(e)); });
    };
  }

  // ---------------------------------------------------------------- pure helpers
  function esc(value) {
    if (value === undefined || value === null) return '';
    return String(value).replace(/&/g, '&amp;').replace(/</g, '&lt;').replace(/>/g, '&gt;')
      .replace(/"/g, '&quot;').replace(/'/g, '&#39;');
  }

  function safeURL(value) {
    if (typeof value !== 'string' || !value) return '';
    try {
      var u = new URL(value);
      return u.protocol === 'https:' ? u.href : '';
    } catch (e) {
      return '';
    }
  }

  function art(podcast) {
    return safeURL(podcast && podcast.artwork) || LOGO;
  }

  function pad2(n) { return n < 10 ? '0' + n : String(n); }

  function formatTime(seconds) {
    var s = typeof seconds === 'number' && isFinite(seconds) && seconds > 0 ? Math.floor(seconds) : 0;
    var h = Math.floor(s / 3600);
    var m = Math.floor((s % 3600) / 60);
    var r = s % 60;
    return h > 0 ? h + ':' + pad2(m) + ':' + pad2(r) : m + ':' + pad2(r);
  }

  // One formatter per language: building one costs far more than formatting a date with it,
  // and a long episode list formats one date per row.
  var dateFormat = { locale: null, format: null };
  function dateText(ms) {
    if (typeof ms !== 'number' || !(ms > 0)) return tr('Sem data');
    var d = new Date(ms);
    if (isNaN(d.getTime())) return tr('Sem data');
    var locale = I18n.locale();
    if (dateFormat.locale !== locale) {
      var options = { day: 'numeric', month: 'short', year: 'numeric' };
      var format;
      try {
        format = new Intl.DateTimeFormat(locale, options);
      } catch (e) {
        format = new Intl.DateTimeFormat(undefined, options);
      }
      dateFormat = { locale: locale, format: format };
    }
    return dateFormat.format.format(d);
  }

  function listenedPercent(position, duration, completed) {
    if (completed) return 100;
    if (typeof position === 'number' && typeof duration === 'number' && position > 0 && duration > 0) {
      return Math.min(100, Math.max(1, Math.floor((position / duration) * 100)));
    }
    return null;
  }

  async function hash(text) {
    var bytes = new TextEncoder().encode(String(text == null ? '' : text));
    var digest = new Uint8Array(await crypto.subtle.digest('SHA-256', bytes));
    var out = '';
    for (var i = 0; i < digest.length; i++) out += (digest[i] < 16 ? '0' : '') + digest[i].toString(16);
    return out;
  }

  function cutCodePoints(text, limit) {
    return Array.from(String(text || '')).slice(0, limit).join('');
  }

  // ---------------------------------------------------------------- building blocks
  function el(tag, cls, text) {
    var node = document.createElement(tag);
    if (cls) node.className = cls;
    if (text !== undefined && text !== null) node.textContent = text;
    return node;
  }

  function button(text, cls, onClick, attrs) {
    var node = el('button', cls || 'btn', text);
    node.type = 'button';
    if (onClick) actions.set(node, handle(onClick));
    if (attrs) {
      Object.keys(attrs).forEach(function (name) { node.setAttribute(name, attrs[name]); });
    }
    return node;
  }

  function onChange(node, handlers) {
    var wrapped = {};
    Object.keys(handlers).forEach(function (k) { wrapped[k] = handle(handlers[k]); });
    changes.set(node, wrapped);
    return node;
  }

  var handled = new WeakSet();
  // One delegate per root: the nearest element with a registered handler answers.
  function bindActions(root) {
    root.addEventListener('click', function (event) {
      if (handled.has(event)) return; // a nested root (the notification in a dialog) answered
      for (var n = event.target; n && n !== root.parentNode; n = n.parentNode) {
        var fn = actions.get(n);
        if (fn) {
          handled.add(event);
          fn(event);
          return;
        }
      }
    });
    ['input', 'change'].forEach(function (type) {
      root.addEventListener(type, function (event) {
        var h = changes.get(event.target);
        if (h && h[type]) h[type](event);
      });
    });
  }

  function img(podcast, cls) {
    var node = el('img', cls);
    node.alt = '';
    node.loading = 'lazy';
    node.decoding = 'async';
    fallbackToLogo(node);
    node.src = art(podcast);
    return node;
  }

  function fallbackToLogo(node) {
    node.addEventListener('error', function () {
      if (node.dataset.fallback) return;
      node.dataset.fallback = '1';
      node.src = LOGO;
    });
  }

  function pageHead(root, heading, subtitle, eyebrow) {
    var head = el('div', 'page-head');
    var text = el('div', 'page-head-text');
    text.appendChild(el('div', 'eyebrow', eyebrow === undefined ? 'KELVANE / PODCASTS' : eyebrow));
    text.appendChild(el('h1', '', heading));
    if (subtitle) text.appendChild(el('p', '', subtitle));
    head.appendChild(text);
    var buttons = el('div', 'head-buttons');
    head.appendChild(buttons);
    root.appendChild(head);
    return buttons;
  }

  function section(root, title, subtitle, onButton, label) {
    var box = el('div', 'section');
    var text = el('div', 'section-text');
    text.appendChild(el('h2', '', title));
    if (subtitle) text.appendChild(el('p', '', subtitle));
    box.appendChild(text);
    if (onButton) box.appendChild(button(label || tr('Ver mais ›'), 'btn ghost', onButton));
    root.appendChild(box);
    return box;
  }

  function empty(title, description, onButton, label) {
    var box = el('div', 'empty');
    box.appendChild(el('div', 'empty-symbol', '◈'));
    box.appendChild(el('h3', '', title));
    if (description) box.appendChild(el('p', '', description));
    if (onButton) box.appendChild(button(label || tr('Explorar'), 'btn primary', onButton));
    return box;
  }

  function loading(message) {
    var box = el('div', 'loading');
    box.appendChild(el('span', 'spinner'));
    box.appendChild(el('span', '', message));
    return box;
  }

  function iconButton(icon, label, onClick, cls) {
    var node = button('', 'icon-button' + (cls ? ' ' + cls : ''), onClick, { 'aria-label': label, title: label });
    node.innerHTML = iconMarkup(icon);
    return node;
  }

  // Sets a control's line icon (the markup is the fixed drawing, never outside text).
  function setIcon(node, icon) {
    if (node.dataset.icon === icon) return;
    node.dataset.icon = icon;
    node.innerHTML = iconMarkup(icon);
  }

  // A notification above every layer: a manual popover enters the top layer after any open
  // dialog, so showing it again lifts it over a dialog opened since; and it moves into the
  // topmost modal dialog while one is open, since a modal dialog makes everything outside it
  // inert (its undo button could not be pressed). `undo`, when given, is { label, run } for a
  // button that undoes what the text reports.
  function toast(text, undo) {
    var node = $('toast');
    placeToast(node);
    var line = el('span', 'toast-text', text);
    node.replaceChildren(line);
    if (undo) {
      node.appendChild(button(undo.label, 'btn toast-undo', handle(function () {
        hideToast();
        return undo.run();
      })));
    }
    node.hidden = false;
    if (node.showPopover) {
      if (node.matches(':popover-open')) node.hidePopover();
      node.showPopover();
    }
    if (toastTimer) clearTimeout(toastTimer);
    toastTimer = setTimeout(hideToast, undo ? UNDO_MS : TOAST_MS);
  }

  function placeToast(node) {
    var modals = Array.prototype.filter.call(document.querySelectorAll('dialog[open]'), function (d) { return d.matches(':modal'); });
    var host = modals.length ? modals[modals.length - 1] : document.body;
    if (node.parentNode === host) return;
    if (node.hidePopover && node.matches(':popover-open')) node.hidePopover();
    host.appendChild(node);
    if (host === document.body) return;
    host.addEventListener('close', function () {
      // Back to the page before the dialog goes (dialogs of their own are removed on close).
      setTimeout(function () {
        if (node.parentNode === host || !node.isConnected) {
          document.body.appendChild(node);
          if (!node.hidden) placeToast(node);
          if (!node.hidden && node.showPopover && !node.matches(':popover-open')) node.showPopover();
        }
      }, 0);
    }, { once: true });
  }

  function hideToast() {
    var node = $('toast');
    if (toastTimer) clearTimeout(toastTimer);
    toastTimer = null;
    if (node.hidePopover && node.matches(':popover-open')) node.hidePopover();
    node.hidden = true;
  }

  var dialogCount = 0;
  // A dialog of its own (not the shared one), named by its title, removed when closed.
  function openDialog(title, eyebrow) {
    var dialog = el('dialog', 'modal');
    var panel = el('div', 'modal-content');
    if (eyebrow) panel.appendChild(el('div', 'eyebrow', eyebrow));
    if (title) {
      var heading = el('h2', '', title);
      heading.id = 'dialog-title-' + (++dialogCount);
      panel.appendChild(heading);
      dialog.setAttribute('aria-labelledby', heading.id);
    }
    dialog.appendChild(panel);
    document.body.appendChild(dialog);
    bindActions(dialog);
    dialog.addEventListener('close', function () { dialog.remove(); });
    dialog.showModal();
    return { dialog: dialog, panel: panel, close: function () { if (dialog.open) dialog.close(); } };
  }

  function confirmAction(message, title) {
    return new Promise(function (resolve) {
      var d = openDialog(title || tr('Confirmar operação'), 'KELVANE / PODCASTS');
      var answer = false;
      d.panel.appendChild(el('p', '', message));
      var row = el('div', 'modal-buttons');
      row.appendChild(button(tr('Cancelar'), 'btn', function () { d.close(); }));
      row.appendChild(button(tr('Confirmar'), 'btn primary', function () { answer = true; d.close(); }));
      d.panel.appendChild(row);
      d.dialog.addEventListener('close', function () { resolve(answer); });
    });
  }

  // ---------------------------------------------------------------- library lookups
  function isSub(podcast) {
    return !!podcast && Object.prototype.hasOwnProperty.call(state.subscriptions, podcast.feed);
  }
  function entryKey(episode) {
    return (episode && urlKeys[episode.url]) || '';
  }
  function entryFor(episode) {
    var key = entryKey(episode);
    return key ? state.entries[key] : null;
  }
  function hasSubscriptions() {
    return Object.keys(state.subscriptions).length > 0;
  }

  function normalise(s) {
    var out = Object.assign(defaultState(), s || {});
    ['subscriptions', 'entries', 'orders', 'seen', 'excludedPodcasts', 'excludedEpisodes'].forEach(function (k) {
      if (!out[k] || typeof out[k] !== 'object') out[k] = {};
    });
    out.settings = Object.assign(defaultState().settings, out.settings || {});
    if (!Array.isArray(out.settings.interests)) out.settings.interests = [];
    return out;
  }

  // ---------------------------------------------------------------- themes
  var lightQuery = typeof matchMedia === 'function' ? matchMedia('(prefers-color-scheme: light)') : null;
  function applyTheme() {
    var setting = state.settings.theme;
    var theme = setting === 'dark' || setting === 'light' ? setting : (lightQuery && lightQuery.matches ? 'light' : 'dark');
    document.documentElement.setAttribute('data-theme', theme);
  }

  // ---------------------------------------------------------------- pairing and exchange
  // The devices page script (devices.js) owns the account state and the exchange loop.
  function refreshPairing() { return Devices.refreshPairing(); }
  function listeningSync() { return Devices.listeningSync(); }
  function updatePairChrome() { Devices.updatePairChrome(); }

  // ---------------------------------------------------------------- navigation and rendering
  function viewInfo(id) {
    for (var i = 0; i < VIEWS.length; i++) if (VIEWS[i].id === id) return VIEWS[i];
    return VIEWS[0];
  }

  function buildNav() {
    var html = '';
    VIEWS.forEach(function (v) {
      if (!v.nav) return;
      html += '<button type="button" class="nav-button" data-view="' + esc(v.id) + '" title="' + esc(tr(v.title)) +
        '">' + iconMarkup(v.icon) + '<span class="nav-label">' + esc(tr(v.title)) + '</span></button>';
    });
    $('nav').innerHTML = html;
    $('settings-icon').innerHTML = iconMarkup('gear');
    markActive();
  }

  function markActive() {
    document.querySelectorAll('#nav [data-view], .settings-button').forEach(function (n) {
      var here = n.getAttribute('data-view') === view;
      n.classList.toggle('active', here);
      if (here) n.setAttribute('aria-current', 'page');
      else n.removeAttribute('aria-current');
    });
  }

  function nav(id) {
    if (view === 'community' && id !== 'community') Community.leave();
    if (id !== 'feed') {
      feedEpoch++;
      feed = null;
    }
    if (id !== 'results') searchEpoch++;
    view = viewInfo(id).id;
    heard = false;
    $('content').scrollTop = 0;
    setDrawer(false);
    render();
    if (view === 'sync' || view === 'community') refreshPairing().catch(function () {});
    if (view === 'community') Community.enter();
    if (view === 'home' || view === 'explore') loadRecommendations(false);
    if (view === 'subs' && !refreshing && hasSubscriptions() && Date.now() - lastRefreshAt > REFRESH_SUBS_AGE_MS) {
      refreshSubscriptions(true);
    }
  }

  function render() {
    badges = {};
    Community.beforeRender();
    renderEpoch++;
    var root = $('content');
    var top = root.scrollTop;
    var focus = focusMark(root);
    root.replaceChildren();
    $('crumb').textContent = tr(viewInfo(view).title);
    markActive();
    var draw = RENDERERS[view] || renderHome;
    draw(root);
    root.scrollTop = top;
    refocus(root, focus);
  }

  // Where the focus was inside `root`, told by what identifies a control across a rebuild:
  // its row, its kind, its accessible name (or text) and its place among the controls.
  var FOCUSABLE = 'button, a[href], input, select, textarea, summary, [tabindex]';
  function controlName(n) { return n.getAttribute('aria-label') || n.textContent || ''; }
  function rowURL(node) {
    var row = node.closest ? node.closest('[data-url]') : null;
    return row ? row.getAttribute('data-url') : '';
  }
  function focusMark(root) {
    var a = document.activeElement;
    if (!a || a === root || !root.contains(a)) return null;
    var same = Array.prototype.filter.call(root.querySelectorAll(a.tagName), function (n) {
      return n.className === a.className && controlName(n) === controlName(a);
    });
    return { tag: a.tagName, cls: a.className, name: controlName(a), nth: same.indexOf(a), row: rowURL(a),
      place: Array.prototype.indexOf.call(root.querySelectorAll(FOCUSABLE), a) };
  }

  function refocus(root, mark) {
    if (!mark) return;
    var alike = Array.prototype.filter.call(root.querySelectorAll(mark.tag), function (n) { return n.className === mark.cls; });
    var pick = null;
    if (mark.row) {
      // A control of a row: the same kind in the same row, even when its label changed.
      pick = alike.filter(function (n) { return rowURL(n) === mark.row && controlName(n) === mark.name; })[0] ||
        alike.filter(function (n) { return rowURL(n) === mark.row; })[0] || null;
    }
    if (!pick) pick = alike.filter(function (n) { return controlName(n) === mark.name; })[mark.nth] || null;
    // A control whose label and look changed with what it did ("+ Subscrever" → "✓ Subscrito").
    if (!pick && !mark.row) pick = root.querySelectorAll(FOCUSABLE)[mark.place] || null;
    if (!pick || pick.disabled) pick = root;
    pick.focus({ preventScroll: true });
  }

  function translateNav() {
    document.querySelectorAll('#nav [data-view]').forEach(function (n) {
      var title = tr(viewInfo(n.getAttribute('data-view')).title);
      n.querySelector('.nav-label').textContent = title;
      n.title = title;
    });
  }

  // ---------------------------------------------------------------- library copy
  function fingerprint() {
    var keys = Object.keys(state.entries).sort();
    var rows = keys.map(function (k) {
      var e = state.entries[k];
      return [e.episode && e.episode.url, !!e.completed, !!e.downloaded, !!e.favorite, !!e.sharedDownload,
        !!e.downloadDismissed, !!e.dismissed];
    });
    return JSON.stringify(jobs) + '|' + JSON.stringify(rows);
  }

  async function loadState(redraw, read) {
    var reply = read || await api('state');
    state = normalise(reply && reply.state);
    jobs = (reply && reply.jobs) || {};
    urlKeys = {};
    Object.keys(state.entries).forEach(function (k) {
      var e = state.entries[k];
      if (e && e.episode && typeof e.episode.url === 'string') urlKeys[e.episode.url] = k;
    });
    PlayerV1.syncSpeed();
    if (reply && typeof reply.version === 'string') version = reply.version;
    $('version').textContent = version;
    applyTheme();
    var before = I18n.locale();
    I18n.set(state.settings.language || 'system');
    I18n.apply();
    translateNav();
    updatePairChrome();
    if (I18n.locale() !== before) {
      Community.languageChanged();
      redraw = true;
    }
    if (currentKey && state.entries[currentKey]) current = state.entries[currentKey];
    if (redraw) render();
    else refreshBadges();
    updatePlayer();
    return state;
  }

  var SETTING_KEYS = ['language', 'theme', 'order', 'downloadOrder', 'country', 'interests', 'speed',
    'autoDownload', 'onboarded', 'localScope', 'resetOverrides'];

  async function saveSettings(proposed) {
    var patch = {};
    var count = 0;
    SETTING_KEYS.forEach(function (k) {
      if (!proposed || !Object.prototype.hasOwnProperty.call(proposed, k)) return;
      if (JSON.stringify(proposed[k]) !== JSON.stringify(state.settings[k])) {
        patch[k] = proposed[k];
        count++;
      }
    });
    if (!count) return;
    await api('settings', patch);
    await loadState(true);
    if ('country' in patch || 'interests' in patch) {
      recommendations = {};
      recommendErrors = {};
    }
    if (view === 'home' || view === 'explore') loadRecommendations(false);
    listeningSync().catch(function () {});
  }

  async function refreshSubscriptions(silent) {
    if (refreshing) return;
    refreshing = true;
    lastRefreshAt = Date.now();
    try {
      if (!silent) toast(tr('A atualizar subscrições…'));
      var reply = await api('refresh', {});
      await loadState(view === 'subs' || view === 'library' || view === 'home');
      if (!silent) {
        var text = (reply.updated || 0) + tr(' de ') + (reply.total || 0) + tr(' podcasts atualizados');
        if (reply.downloads) text += tr(' · ') + reply.downloads + tr(' novos downloads');
        toast(text);
      }
    } catch (e) {
      if (!silent) throw e;
    } finally {
      refreshing = false;
    }
  }

  function refreshIfStale() {
    if (hasSubscriptions() && Date.now() - lastRefreshAt > REFRESH_AGE_MS) refreshSubscriptions(true);
  }

  async function poll() {
    if (polling) return;
    polling = true;
    try {
      var reply = await api('state', undefined, { conditional: true });
      if (reply === null) return;  // unchanged since the last read
      var before = fingerprint();
      await loadState(false, reply);
      var watched = view === 'home' || view === 'library' || view === 'favorites' || view === 'feed';
      if (watched && fingerprint() !== before) render();
    } catch (e) {
      // The next poll tries again.
    } finally {
      polling = false;
    }
  }

  // ---------------------------------------------------------------- recommendations and search
  function shuffle(list) {
    var a = list.slice();
    for (var i = a.length - 1; i > 0; i--) {
      var r = new Uint32Array(1);
      crypto.getRandomValues(r);
      var j = r[0] % (i + 1);
      var t = a[i]; a[i] = a[j]; a[j] = t;
    }
    return a;
  }

  function exploreList() {
    if (categoryFilter) return [categoryFilter];
    var list = [];
    state.settings.interests.concat(CATEGORIES).forEach(function (c) {
      if (list.indexOf(c) < 0) list.push(c);
    });
    return list.slice(0, 8);
  }

  async function loadCategory(category, force) {
    if (recommendLoading[category]) return;
    if (!force && (recommendations[category] || recommendErrors[category])) return;
    recommendLoading[category] = true;
    try {
      var list = await api('search?q=' + encodeURIComponent(category));
      recommendations[category] = shuffle(Array.isArray(list) ? list : []);
      delete recommendErrors[category];
    } catch (e) {
      recommendErrors[category] = errorText(e);
    } finally {
      delete recommendLoading[category];
    }
    if (view === 'home' || view === 'explore') render();
  }

  function loadRecommendations(force) {
    var list = view === 'explore' ? exploreList() : homeCategories();
    var next = 0;
    function worker() {
      if (next >= list.length) return Promise.resolve();
      var c = list[next++];
      return loadCategory(c, force).then(worker, worker);
    }
    return Promise.all([worker(), worker(), worker()]);
  }

  async function doSearch(text) {
    var term = String(text || '').trim();
    if (!term) return nav('explore');
    if (/^https:\/\//.test(term)) return openFeed({ title: 'Podcast RSS', feed: term, author: '', artwork: '' });
    var epoch = ++searchEpoch;
    query = term;
    results = null;
    nav('results');
    searchEpoch = epoch;
    try {
      var list = await api('search?q=' + encodeURIComponent(term));
      if (epoch !== searchEpoch || view !== 'results') return;
      results = Array.isArray(list) ? list : [];
      render();
    } catch (e) {
      if (epoch !== searchEpoch || view !== 'results') return;
      results = [];
      render();
      throw e;
    }
  }

  async function openFeed(podcast) {
    var epoch = ++feedEpoch;
    ++searchEpoch;
    if (view === 'community') Community.leave();
    if (view !== 'feed') previousView = view;
    view = 'feed';
    heard = false;
    feed = { loading: true, podcast: podcast, episodes: [], limit: FEED_PAGE };
    $('content').scrollTop = 0;
    setDrawer(false);
    render();
    try {
      var reply = await api('feed?url=' + encodeURIComponent(podcast.feed));
      if (epoch !== feedEpoch || view !== 'feed') return;
      var p = Object.assign({}, reply.podcast || {});
      if (!p.artwork) p.artwork = podcast.artwork || '';
      if (!p.author) p.author = podcast.author || '';
      if (!p.feed) p.feed = podcast.feed;
      feed = { podcast: p, episodes: Array.isArray(reply.episodes) ? reply.episodes : [], limit: FEED_PAGE, from: previousView };
      render();
    } catch (e) {
      if (epoch !== feedEpoch || view !== 'feed') return;
      feed = { failed: errorText(e), podcast: podcast, episodes: [], limit: FEED_PAGE };
      render();
    }
  }

  // The four fields of a podcast record, whatever else the directory or the feed sent.
  function podcastRecord(podcast) {
    var p = podcast || {};
    return { title: p.title || '', feed: p.feed || '', artwork: p.artwork || '', author: p.author || '' };
  }

  async function toggleSub(podcast) {
    var on = !isSub(podcast);
    var record = podcastRecord(podcast);
    await api('subscription', { podcast: record, on: on });
    await loadState(true);
    if (on) {
      toast(tr('Podcast subscrito.'));
      return;
    }
    toast(tr('Subscrição removida.'), {
      label: tr('Anular'),
      run: async function () {
        await api('subscription', { podcast: record, on: true });
        await loadState(true);
        toast(tr('Podcast subscrito.'));
      }
    });
  }

  async function dismissEpisode(key) {
    var ok = await confirmAction(tr('Retirar este episódio dos dispositivos? Não será marcado como ouvido.'), tr('Retirar episódio'));
    if (!ok) return;
    var entry = state.entries[key];
    var url = entry && entry.episode ? entry.episode.url : '';
    queue = queue.filter(function (q) { return q.episode.url !== url; });
    if (key === currentKey) stopPlayer();
    await api('dismiss-episode', { key: key });
    PlayerV1.queuePersist();
    await loadState(true);
    listeningSync().catch(function () {});
  }

  // ---------------------------------------------------------------- suggestions left out
  // The catalogue event that stops ("1") or resumes ("0") suggesting a podcast or, with an
  // episode, one of its episodes. The episode travels without its description and chapters:
  // the record is kept in the library and synchronised, and those can be long.
  function exclusionEvent(podcast, episode, value) {
    var p = podcastRecord(podcast);
    if (!episode) return { kind: 'excludePodcast', id: p.feed, value: value, podcast: p };
    var e = Object.assign({}, episode);
    delete e.description;
    delete e.chapters;
    delete e.chaptersUrl;
    return { kind: 'excludeEpisode', id: e.url || '', value: value, podcast: p, episode: e };
  }

  // Episodes excluded from suggestions stay out of a podcast page reached from a suggestion on
  // home, while the podcast is not followed; from anywhere else the page shows everything.
  function hidesExcluded() {
    return view === 'feed' && !!feed && feed.from === 'home' && !!feed.podcast && !isSub(feed.podcast);
  }

  function withoutExcluded(rows, excludedEpisodes) {
    var excluded = excludedEpisodes || {};
    return rows.filter(function (r) {
      return !(r.episode && Object.prototype.hasOwnProperty.call(excluded, r.episode.url));
    });
  }

  async function excludeSuggestion(podcast, episode) {
    var ok = await confirmAction(tr(episode ? 'Não sugerir novamente este episódio?' : 'Não sugerir novamente este podcast?'),
      tr('Não sugerir novamente'));
    if (!ok) return;
    await api('exclude', exclusionEvent(podcast, episode, '1'));
    await loadState(true);
    listeningSync().catch(function () {});
  }

  async function allowAgain(event, d) {
    await api('exclude', event);
    d.close();
    await loadState(true);
    listeningSync().catch(function () {});
  }

  function excludedDialog() {
    var d = openDialog(tr('Sugestões excluídas'), 'KELVANE / PODCASTS');
    var list = el('div', 'dialog-list');
    var again = tr(' · ') + tr('Voltar a sugerir');
    Object.keys(state.excludedPodcasts).forEach(function (feedURL) {
      var p = state.excludedPodcasts[feedURL];
      list.appendChild(button((p.title || feedURL) + again, 'chapter-button excluded-item', function () {
        return allowAgain(exclusionEvent(p, null, '0'), d);
      }));
    });
    Object.keys(state.excludedEpisodes).forEach(function (url) {
      var record = state.excludedEpisodes[url];
      var title = (record.episode && record.episode.title) || url;
      list.appendChild(button(title + again, 'chapter-button excluded-item', function () {
        return allowAgain(Object.assign({}, record, { value: '0' }), d);
      }));
    });
    if (list.childNodes.length) d.panel.appendChild(list);
    else d.panel.appendChild(el('p', '', tr('Não há sugestões excluídas.')));
    var row = el('div', 'modal-buttons');
    row.appendChild(button(tr('Fechar'), 'btn', function () { d.close(); }));
    d.panel.appendChild(row);
  }

  // ---------------------------------------------------------------- interests
  // In the shared dialog. On first run it also asks for the language and the theme and cannot
  // be cancelled; closing it any other way leaves the library not onboarded.
  function interestDialog(firstRun) {
    var m = $('modal');
    var box = $('modal-content');
    box.replaceChildren();
    m.classList.remove('full');
    m.dataset.mode = 'interests';
    var chosen = {};
    state.settings.interests.forEach(function (c) { chosen[c] = true; });
    box.appendChild(el('div', 'eyebrow', tr(firstRun ? 'BEM-VINDO' : 'PERSONALIZAR')));
    box.appendChild(el('h2', '', tr('O que gostas de ouvir?')));
    box.appendChild(el('p', '', tr('Seleciona os temas que queres descobrir. Podes alterar a seleção em Definições.')));
    var toggles = el('div', 'tabs tag-row interest-toggles');
    CATEGORIES.forEach(function (c) {
      var t = button(tr(c), chosen[c] ? 'active' : '', function () {
        chosen[c] = !chosen[c];
        t.classList.toggle('active', chosen[c]);
        t.setAttribute('aria-pressed', String(chosen[c]));
      }, { 'aria-pressed': String(!!chosen[c]) });
      toggles.appendChild(t);
    });
    box.appendChild(toggles);
    var language = null;
    var theme = null;
    if (firstRun) {
      language = el('select', 'select');
      I18n.options().forEach(function (o) {
        var opt = el('option', '', o.label);
        opt.value = o.value;
        language.appendChild(opt);
      });
      language.value = state.settings.language || 'system';
      box.appendChild(labelled(tr('Idioma'), language));
      theme = el('select', 'select');
      [['system', 'Seguir o computador'], ['light', 'Claro'], ['dark', 'Escuro']].forEach(function (o) {
        var opt = el('option', '', tr(o[1]));
        opt.value = o[0];
        theme.appendChild(opt);
      });
      theme.value = state.settings.theme || 'system';
      box.appendChild(labelled(tr('Tema da interface'), theme));
    }
    var row = el('div', 'modal-buttons');
    if (!firstRun) row.appendChild(button(tr('Cancelar'), 'btn', function () { m.close(); }));
    row.appendChild(button(tr('Guardar e continuar'), 'btn primary', async function () {
      // Stored sorted by their bytes; proposing them so keeps an unchanged choice unchanged.
      var interests = CATEGORIES.filter(function (c) { return chosen[c]; }).sort();
      await saveSettings(Object.assign({}, state.settings, {
        interests: interests,
        onboarded: true,
        language: language ? language.value : state.settings.language,
        theme: theme ? theme.value : state.settings.theme
      }));
      if (m.open && m.dataset.mode === 'interests') m.close();
      loadRecommendations(false);
    }));
    box.appendChild(row);
    if (!m.open) m.showModal();
  }

  function labelled(text, control) {
    var label = el('label', 'select-row');
    label.appendChild(el('strong', '', text));
    label.appendChild(control);
    return label;
  }

  // ---------------------------------------------------------------- rows and cards
  function sortRows(rows, order) {
    var dir = order === 'oldest' ? 1 : -1;
    var collator = new Intl.Collator(I18n.locale());
    return rows.slice().sort(function (a, b) {
      var d = ((a.episode.date || 0) - (b.episode.date || 0)) * dir;
      return d || collator.compare(String(a.episode.id || ''), String(b.episode.id || ''));
    });
  }

  function downloadRows() {
    var rows = [];
    Object.keys(state.entries).forEach(function (k) {
      var e = state.entries[k];
      if (!e || !e.episode || e.completed || e.dismissed) return;
      if (e.downloaded || (e.sharedDownload && !e.downloadDismissed)) rows.push({ podcast: e.podcast, episode: e.episode });
    });
    return sortRows(rows, state.settings.downloadOrder);
  }

  function badgeValue(episode) {
    var entry = entryFor(episode);
    if (current && currentKey && episode.url === current.episode.url) {
      var a = audioEl();
      var pos = pendingSeek !== null ? restorePosition : a.currentTime;
      var dur = knownDuration() || current.duration || episode.duration || 0;
      return listenedPercent(pos, dur, !!current.completed);
    }
    if (!entry) return null;
    return listenedPercent(entry.position, entry.duration || episode.duration || 0, !!entry.completed);
  }

  function setBadge(node, value) {
    node.hidden = value === null;
    node.textContent = value === null ? '' : value + '%';
  }

  function refreshBadges() {
    Object.keys(badges).forEach(function (url) {
      badges[url].forEach(function (b) { setBadge(b.node, badgeValue(b.episode)); });
    });
  }

  function rowItems(rows, playRows, group, allowDismiss) {
    var box = el('div', 'rows');
    var lastDate = null;
    // On a page that hides excluded episodes (its caller left them out) the rest can be excluded.
    var offerExclusion = hidesExcluded();
    rows.forEach(function (row) {
      var podcast = row.podcast;
      var episode = row.episode;
      if (group) {
        var d = dateText(episode.date);
        if (d !== lastDate) box.appendChild(el('div', 'row-date', d));
        lastDate = d;
      }
      var entry = entryFor(episode);
      var key = entryKey(episode);
      var line = el('div', 'row');
      line.setAttribute('data-url', episode.url || '');
      var isCurrent = !!(current && current.episode.url === episode.url);
      if (isCurrent) line.classList.add('playing');
      var main = button('', 'row-main', function () { return playEpisode(podcast, episode, playRows, false, true); });
      // The row's name: what it does, then everything it shows (badges and tags included).
      main.appendChild(el('span', 'sr-only', tr('Abrir leitor: ') + (episode.title || '') + '.'));
      var artBox = el('div', 'row-art');
      artBox.appendChild(img(podcast));
      var badge = el('span', 'badge-progress');
      setBadge(badge, badgeValue(episode));
      (badges[episode.url] = badges[episode.url] || []).push({ node: badge, episode: episode });
      artBox.appendChild(badge);
      main.appendChild(artBox);
      var texts = el('div', 'row-texts');
      texts.appendChild(el('div', 'row-podcast', podcast.title));
      texts.appendChild(el('div', 'row-title', episode.title));
      var meta = el('div', 'row-meta');
      var duration = (entry && entry.duration) || episode.duration || 0;
      var parts = [];
      if (!group) parts.push(dateText(episode.date));
      if (duration > 0) parts.push((group ? '' : '• ') + formatTime(duration));
      if (parts.length) meta.appendChild(el('span', '', parts.join(' ')));
      if (isCurrent) meta.appendChild(el('span', 'tag now', tr(audioEl().paused ? 'Em pausa' : 'A reproduzir')));
      if (entry && entry.completed) meta.appendChild(el('span', 'tag ok', tr('✓ Ouvido')));
      else if (entry && entry.position > 0) meta.appendChild(el('span', 'tag', tr('Retomar ') + formatTime(entry.position)));
      if (entry && entry.downloaded) meta.appendChild(el('span', 'tag accent', tr('Offline')));
      else if (entry && entry.sharedDownload && !entry.dismissed) meta.appendChild(el('span', 'tag', tr('Noutro dispositivo · online')));
      if (entry && entry.favorite) meta.appendChild(el('span', 'tag', '♥'));
      var job = key ? jobs[key] : null;
      if (job && job.status === 'queued') meta.appendChild(el('span', 'tag', tr('Em fila')));
      if (job && job.status === 'downloading') meta.appendChild(el('span', 'tag', tr('A descarregar')));
      texts.appendChild(meta);
      if (DownloadProgress.active(job)) {
        var progress = el('div', 'row-download');
        progress.appendChild(DownloadProgress.bar(job, tr));
        progress.appendChild(el('span', 'row-download-text', DownloadProgress.text(job, tr)));
        texts.appendChild(progress);
      }
      main.appendChild(texts);
      line.appendChild(main);
      if (job && job.status === 'error') {
        var failed = el('div', 'row-error');
        failed.appendChild(el('span', '', tr('Download: ') + tr(job.error || '')));
        failed.appendChild(button(tr('Tentar novamente'), 'btn small', function () { return downloadAction(podcast, episode); }));
        line.appendChild(failed);
      }
      if (ShowNotes.hasText(episode.description)) line.appendChild(notesDisclosure(episode));
      var acts = el('div', 'row-actions');
      var playingThis = isCurrent && !audioEl().paused;
      acts.appendChild(iconButton(playingThis ? 'pause' : 'play', tr(playingThis ? 'Pausa' : 'Reproduzir') + ': ' + (episode.title || ''),
        function () { return rowPlay(podcast, episode, playRows); }, 'row-play'));
      if (DownloadProgress.active(job)) {
        acts.appendChild(iconButton('close', tr('Cancelar download'), function () { return downloadAction(podcast, episode); }));
      } else if (!(entry && entry.downloaded) && !(job && job.status === 'error')) {
        acts.appendChild(iconButton('download', tr('Descarregar'), function () { return downloadAction(podcast, episode); }));
      }
      acts.appendChild(iconButton('check', tr(entry && entry.completed ? 'Marcar por ouvir' : 'Marcar como ouvido'),
        function () { return markHeard(podcast, episode, !(entry && entry.completed)); }));
      acts.appendChild(iconButton('plus', tr('Adicionar à fila'), function () { PlayerV1.queueMenu(podcast, episode); }));
      if (entry && (allowDismiss || view === 'home' || view === 'library')) {
        acts.appendChild(iconButton('trash', tr('Retirar episódio'), function () { return dismissEpisode(key); }));
      }
      if (offerExclusion) {
        var label = tr('Não sugerir novamente este episódio');
        acts.appendChild(button('⋯', 'icon-button more', function () { return excludeSuggestion(podcast, episode); },
          { 'aria-label': label, title: label }));
      }
      line.appendChild(acts);
      box.appendChild(line);
    });
    return box;
  }

  // The episode's show notes, built when first opened (a long page has many rows).
  function notesDisclosure(episode) {
    var box = el('details', 'row-notes');
    box.appendChild(el('summary', '', tr('Notas do episódio')));
    box.addEventListener('toggle', function () {
      if (!box.open || box.querySelector('.notes')) return;
      var notes = el('div', 'notes');
      notes.appendChild(ShowNotes.fragment(episode.description));
      box.appendChild(notes);
    });
    return box;
  }

  // The row's play button: plays the episode at once, or pauses it when it is the one playing.
  async function rowPlay(podcast, episode, rows) {
    var a = audioEl();
    if (current && current.episode.url === episode.url && audioLoaded() && !a.ended) {
      if (!a.paused) {
        a.pause();
        return;
      }
      if (!current.completed) return togglePlay();
    }
    return playEpisode(podcast, episode, rows, true, false);
  }

  // Marks an episode heard (through the end-of-episode save) or unheard.
  async function markHeard(podcast, episode, on) {
    if (!on) {
      await api('entry', { podcast: podcast, episode: episode, op: 'unheard' });
    } else {
      // An episode never opened gets its entry first (the one op that changes nothing else).
      var key = entryKey(episode);
      if (!key) key = (await api('entry', { podcast: podcast, episode: episode, op: 'unheard' })).key;
      if (key === currentKey && !audioEl().paused) audioEl().pause();
      var known = (key === currentKey && knownDuration()) || (state.entries[key] && state.entries[key].duration) || episode.duration || 0;
      await api('progress', { key: key, position: 0, duration: known, done: true, active: false });
    }
    await loadState(true);
    if (isFullOpen()) fullPlayer(true);
    listeningSync().catch(function () {});
  }

  function cards(podcasts, shelf, offerExclusion) {
    var grid = el('div', shelf ? 'cards shelf' : 'cards');
    podcasts.forEach(function (p) {
      var card = el('div', 'card');
      var open = button('', 'card-open', function () { return openFeed(p); }, { title: p.title || '' });
      open.appendChild(img(p));
      open.appendChild(el('div', 'card-title', p.title));
      open.appendChild(el('div', 'card-author', p.author || tr('Podcast')));
      card.appendChild(open);
      var sub = isSub(p);
      card.appendChild(button(tr(sub ? '✓ Subscrito' : '+ Subscrever'), sub ? 'btn subscribed' : 'btn',
        function () { return toggleSub(p); }));
      if (offerExclusion) {
        card.appendChild(button(tr('Não sugerir novamente'), 'btn ghost card-exclude', function () { return excludeSuggestion(p); }));
      }
      grid.appendChild(card);
    });
    return grid;
  }

  var OPML_LIMIT = 4194304;
  async function importOPML() {
    var input = $('opml-file');
    var file = input.files && input.files[0];
    input.value = '';
    if (!file) return;
    if (file.size > OPML_LIMIT) throw new Error('OPML demasiado grande.');
    var reply = await api('opml', { xml: await file.text() });
    await loadState(false);
    nav('subs');
    toast((reply.added || 0) + tr(' subscrições importadas.'));
  }

  // ---------------------------------------------------------------- views
  function goExplore() { nav('explore'); }

  function renderHome(root) {
    var buttons = pageHead(root, tr('Início'), tr('O teu espaço para ouvir, descobrir e organizar podcasts.'));
    buttons.appendChild(button(tr('Sincronizar / Ligar dispositivos'), 'btn', null, { 'data-view': 'sync' }));
    buttons.appendChild(button(tr('Interesses'), 'btn', function () { interestDialog(false); }));

    var last = state.last ? state.entries[state.last] : null;
    var resumeKey = '';
    // Under a second there is nothing to resume ("0:00 ouvido" would say nothing).
    if (last && !last.completed && !last.dismissed && last.position >= 1) {
      resumeKey = state.last;
      var card = el('div', 'resume');
      var text = el('div', 'resume-text');
      text.appendChild(el('div', 'eyebrow', tr('CONTINUAR A OUVIR')));
      text.appendChild(el('h2', '', last.episode.title));
      text.appendChild(el('p', '', last.podcast.title + ' • ' + formatTime(last.position) + tr(' ouvido')));
      var row = el('div', 'head-buttons');
      var resumePlay = button(tr('Reproduzir'), 'btn primary resume-play', function () {
        return rowPlay(last.podcast, last.episode, [{ podcast: last.podcast, episode: last.episode }]);
      });
      resumePlay.insertAdjacentHTML('afterbegin', iconMarkup('play'));
      row.appendChild(resumePlay);
      row.appendChild(button(tr('Abrir leitor'), 'btn', function () {
        return playEpisode(last.podcast, last.episode, [{ podcast: last.podcast, episode: last.episode }], false, true);
      }));
      row.appendChild(button(tr('Retirar episódio'), 'btn', function () { return dismissEpisode(resumeKey); }));
      text.appendChild(row);
      card.appendChild(text);
      card.appendChild(img(last.podcast));
      root.appendChild(card);
    }

    var startedRows = Object.keys(state.entries).filter(function (k) {
      var e = state.entries[k];
      return k !== resumeKey && e.position > 0 && !e.completed && !e.dismissed;
    }).sort(function (a, b) {
      return (state.entries[b].updated || 0) - (state.entries[a].updated || 0);
    }).slice(0, 6).map(function (k) { return { podcast: state.entries[k].podcast, episode: state.entries[k].episode }; });
    if (startedRows.length) {
      section(root, tr('Continuar a ouvir'), tr('Episódios iniciados'));
      root.appendChild(rowItems(startedRows, startedRows, false, true));
    }

    section(root, tr('Descobre algo novo'), tr('Podcasts selecionados dos teus temas, que ainda não subscreveste.'), goExplore, tr('Explorar'));
    var picks = homePicks();
    if (picks.length) root.appendChild(cards(picks, true, true));
    else if (Object.keys(recommendErrors).length) {
      root.appendChild(empty(tr('Não foi possível consultar o catálogo'), tr('Verifica a ligação à Internet e tenta novamente.'),
        function () { recommendErrors = {}; return loadRecommendations(true); }, tr('Atualizar')));
    } else if (state.settings.interests.length && homeListsLoaded()) {
      // Every list arrived and each podcast in them is followed or set aside: waiting would
      // never end, so point to the rest of the catalogue.
      root.appendChild(empty(tr('Já viste tudo o que os teus temas sugerem'),
        tr('Subscreveste ou puseste de parte todas as sugestões. Explora outras categorias ou muda os teus interesses.'), goExplore));
    } else if (state.settings.interests.length) root.appendChild(loading(tr('A consultar os teus temas…')));
    else {
      root.appendChild(empty(tr('Escolhe os teus temas'), tr('Recebe sugestões ajustadas aos teus interesses.'),
        function () { interestDialog(false); }, tr('Escolher')));
    }

    var orderLabel = state.settings.downloadOrder === 'newest' ? tr('Mais recentes primeiro') : tr('Mais antigos primeiro');
    section(root, tr('Por ouvir'), tr('Por ouvir • ') + orderLabel, function () { nav('library'); }, tr('Ver biblioteca ›'));
    var rows = downloadRows();
    if (rows.length) root.appendChild(rowItems(rows.slice(0, 8), rows, false, false));
    else root.appendChild(empty(tr('Ainda sem downloads'), tr('Os episódios descarregados aparecem aqui e podem ser ouvidos sem Internet.'), goExplore));
  }

  function homeCategories() {
    return state.settings.interests.slice(0, 5);
  }

  function homeListsLoaded() {
    return homeCategories().every(function (c) { return !!recommendations[c] && !recommendLoading[c]; });
  }

  function homePicks() {
    return pickSuggestions(state.settings.interests, recommendations, function (p) {
      return isSub(p) || !!state.excludedPodcasts[p.feed];
    });
  }

  // Takes the first of each interest's list, then the second of each, and so on (up to the
  // 50th), skipping what `skip` rejects and feeds already picked, until 5 are picked.
  function pickSuggestions(interests, lists, skip) {
    var usable = interests.map(function (c) {
      return (lists[c] || []).filter(function (p) { return !skip(p); });
    });
    var picked = [];
    var seenFeeds = {};
    for (var i = 0; i < 50 && picked.length < 5; i++) {
      for (var j = 0; j < usable.length && picked.length < 5; j++) {
        var p = usable[j][i];
        if (p && !seenFeeds[p.feed]) {
          seenFeeds[p.feed] = true;
          picked.push(p);
        }
      }
    }
    return picked;
  }

  function renderExplore(root) {
    pageHead(root, tr('Explorar'), tr('Descobre podcasts por categoria ou pesquisa pelo nome, autor ou RSS.'));
    var tags = el('div', 'tabs');
    tags.appendChild(button(tr('Todas'), categoryFilter ? '' : 'active', function () { categoryFilter = ''; render(); return loadRecommendations(false); },
      { 'aria-pressed': String(!categoryFilter) }));
    CATEGORIES.forEach(function (c) {
      tags.appendChild(button(tr(c), categoryFilter === c ? 'active' : '', function () { categoryFilter = c; render(); return loadRecommendations(false); },
        { 'aria-pressed': String(categoryFilter === c) }));
    });
    tags.classList.add('tag-row');
    root.appendChild(tags);
    exploreList().forEach(function (c) {
      section(root, tr(c), tr('Sugestões do catálogo'), function () { categoryFilter = c; render(); return loadRecommendations(false); }, tr('Mais ›'));
      var list = recommendations[c];
      if (recommendErrors[c]) {
        root.appendChild(empty(tr('Catálogo indisponível'), tr('Tenta novamente quando tiveres Internet.'), function () { return loadCategory(c, true); }, tr('Atualizar')));
      } else if (!list) root.appendChild(loading(tr('A carregar…')));
      else if (!list.length) root.appendChild(empty(tr('Sem resultados'), tr('Experimenta outra categoria.')));
      else root.appendChild(cards(categoryFilter ? list.slice(0, 40) : list.slice(0, 5), !categoryFilter));
    });
  }

  function renderResults(root) {
    pageHead(root, tr('Resultados'), query ? tr('Pesquisa: ') + query : tr('Pesquisa no catálogo de podcasts.'));
    if (results === null) root.appendChild(loading(tr('A pesquisar podcasts…')));
    else if (!results.length) root.appendChild(empty(tr('Nenhum podcast encontrado'), tr('Experimenta outro termo ou cola um endereço RSS HTTPS.')));
    else root.appendChild(cards(results, false));
  }

  function back() {
    var target = feed && feed.from && feed.from !== 'feed' ? feed.from : (previousView !== 'feed' ? previousView : 'home');
    nav(target);
  }

  function renderFeed(root) {
    var top = el('div', 'head-buttons');
    top.appendChild(button(tr('‹ Voltar'), 'btn ghost', back));
    root.appendChild(top);
    if (!feed) return root.appendChild(loading(tr('A consultar o RSS…')));
    if (feed.loading) return root.appendChild(loading(tr('A consultar o RSS…')));
    var podcast = feed.podcast;
    if (feed.failed) {
      root.appendChild(empty(tr('Não foi possível abrir o podcast'), feed.failed, function () { return openFeed(podcast); }, tr('Tentar novamente')));
      return;
    }
    var head = el('div', 'feed-head');
    head.appendChild(img(podcast));
    root.appendChild(head);
    var buttons = pageHead(head, podcast.title, podcast.author || tr('Podcast RSS'), tr('PODCAST'));
    var sub = isSub(podcast);
    buttons.appendChild(button(tr(sub ? '✓ Subscrito' : '+ Subscrever'), sub ? 'btn' : 'btn primary', function () { return toggleSub(podcast); }));
    buttons.appendChild(button(tr('Atualizar RSS'), 'btn', function () { return openFeed(podcast); }));
    buttons.appendChild(button(tr('Definições deste podcast'), 'btn', function () { PlayerV1.podcastSettings(podcast); }));
    if (ShowNotes.hasText(podcast.description)) {
      var about = el('div', 'notes feed-notes');
      about.appendChild(ShowNotes.fragment(podcast.description));
      root.appendChild(about);
    }

    var own = state.orders[podcast.feed];
    var order = own || state.settings.order;
    var orderLabel = order === 'newest' ? tr('Mais recentes primeiro') : tr('Mais antigos primeiro');
    var all = feed.episodes.map(function (e) { return { podcast: podcast, episode: e }; });
    var sec = section(root, tr('Episódios'), all.length + tr(' episódios • ') + orderLabel);
    var select = el('select', 'select');
    select.setAttribute('aria-label', tr('Ordem'));
    [['default', 'Ordem geral'], ['oldest', 'Mais antigos primeiro'], ['newest', 'Mais recentes primeiro']].forEach(function (o) {
      var opt = el('option', '', tr(o[1]));
      opt.value = o[0];
      select.appendChild(opt);
    });
    select.value = own || 'default';
    onChange(select, {
      change: async function () {
        await api('order', { feed: podcast.feed, order: select.value });
        await loadState(true);
      }
    });
    sec.appendChild(select);

    var tabs = el('div', 'tabs');
    tabs.setAttribute('role', 'tablist');
    tabs.appendChild(button(tr('Por ouvir'), heard ? '' : 'active', function () { heard = false; render(); },
      { role: 'tab', 'aria-selected': String(!heard) }));
    tabs.appendChild(button(tr('Ouvidos'), heard ? 'active' : '', function () { heard = true; render(); },
      { role: 'tab', 'aria-selected': String(heard) }));
    root.appendChild(tabs);

    var shown = hidesExcluded() ? withoutExcluded(all, state.excludedEpisodes) : all;
    var rows = sortRows(shown.filter(function (r) {
      var e = entryFor(r.episode);
      return !!(e && e.completed) === heard;
    }), order);
    if (!rows.length) {
      root.appendChild(empty(tr(heard ? 'Sem episódios ouvidos' : 'Sem episódios por ouvir'), tr('Os episódios surgem a partir do RSS.')));
      return;
    }
    root.appendChild(rowItems(rows.slice(0, feed.limit), rows, false, false));
    if (rows.length > feed.limit) {
      var more = el('div', 'modal-buttons');
      more.appendChild(button(tr('Mostrar mais episódios'), 'btn', function () { feed.limit += FEED_PAGE; render(); }));
      root.appendChild(more);
    }
  }

  // Subscriptions by title as the service orders them (its OPML export, the refresh): the
  // full lower-case forms compared code point by code point, whatever the script.
  function titleOrder(a, b) {
    var x = String(a || '').toLowerCase(), y = String(b || '').toLowerCase();
    for (var i = 0; i < x.length && i < y.length;) {
      var cx = x.codePointAt(i), cy = y.codePointAt(i);
      if (cx !== cy) return cx < cy ? -1 : 1;
      i += cx > 0xffff ? 2 : 1;
    }
    return x.length === y.length ? 0 : (x.length < y.length ? -1 : 1);
  }

  function renderSubs(root) {
    var list = Object.keys(state.subscriptions).map(function (k) { return state.subscriptions[k]; });
    list.sort(function (a, b) { return titleOrder(a.title, b.title); });
    var buttons = pageHead(root, tr('Subscrições'), list.length + tr(list.length === 1 ? ' podcast guardado.' : ' podcasts guardados.'));
    buttons.appendChild(button(tr('Atualizar'), 'btn primary', function () { return refreshSubscriptions(false); }));
    buttons.appendChild(button(tr('Importar OPML'), 'btn', function () { $('opml-file').click(); }));
    buttons.appendChild(button(tr('Exportar OPML'), 'btn', function () { location.href = '/api/opml'; }));
    if (list.length) root.appendChild(cards(list, false));
    else root.appendChild(empty(tr('A tua coleção começa aqui'), tr('Subscreve podcasts enviados pelo catálogo ou adiciona um feed RSS.'), goExplore));
  }

  function renderLibrary(root) {
    var label = state.settings.downloadOrder === 'newest' ? tr('Mais recentes primeiro') : tr('Mais antigos primeiro');
    var buttons = pageHead(root, tr('Biblioteca'), tr('Fila partilhada de episódios por ouvir. Offline quando descarregados neste PC.'));
    buttons.appendChild(button(tr('⇅ ') + label, 'btn', function () {
      return saveSettings(Object.assign({}, state.settings, { downloadOrder: state.settings.downloadOrder === 'newest' ? 'oldest' : 'newest' }));
    }));
    var rows = downloadRows();
    if (rows.length) root.appendChild(rowItems(rows, rows, true, false));
    else root.appendChild(empty(tr('Sem episódios descarregados'), tr('Quando descarregares um episódio, vais encontrá-lo aqui.'), goExplore));
  }

  function renderFavorites(root) {
    pageHead(root, tr('Favoritos'), tr('Episódios que decidiste guardar, incluindo os já ouvidos.'));
    var rows = [];
    Object.keys(state.entries).forEach(function (k) {
      var e = state.entries[k];
      if (e && e.favorite && e.episode) rows.push({ podcast: e.podcast, episode: e.episode });
    });
    rows = sortRows(rows, state.settings.order);
    if (rows.length) root.appendChild(rowItems(rows, rows, false, false));
    else root.appendChild(empty(tr('Ainda sem favoritos'), tr('Carrega no coração de um episódio para o manter aqui.'), goExplore));
  }

  function renderSettings(root) {
    var buttons = pageHead(root, tr('Definições'), tr('Idioma, tema, downloads e ferramentas de audição.'));
    buttons.appendChild(button(tr('Alterar interesses'), 'btn', function () { interestDialog(false); }));
    buttons.appendChild(button(tr('Gerir sugestões excluídas'), 'btn', excludedDialog));
    root.appendChild(PlayerV1.settingsPanel());
    root.appendChild(empty(tr('Definições'), tr('As definições completas chegam numa próxima versão.')));
  }

  function renderCommunity(root) {
    Community.draw(root);
  }

  var RENDERERS = {
    home: renderHome, explore: renderExplore, subs: renderSubs, library: renderLibrary,
    favorites: renderFavorites, community: renderCommunity, settings: renderSettings,
    sync: function (root) { Devices.render(root); }, feed: renderFeed, results: renderResults
  };

  // ---------------------------------------------------------------- player
  function knownDuration() {
    var d = audioEl().duration;
    return typeof d === 'number' && isFinite(d) && d > 0 ? d : 0;
  }
  function audioLoaded() {
    return !!audioEl().getAttribute('src');
  }
  function shownDuration() {
    if (!current) return 0;
    return knownDuration() || current.duration || (current.episode && current.episode.duration) || 0;
  }
  function queueIndex() {
    if (!current) return -1;
    for (var i = 0; i < queue.length; i++) if (queue[i].episode.url === current.episode.url) return i;
    return -1;
  }
  function isFullOpen() {
    var m = $('modal');
    return m.open && m.dataset.mode === 'full';
  }

  function playRefused(e, prefix) {
    if (e && e.name === 'AbortError') return; // a newer load replaced this one
    var needsGesture = e && e.name === 'NotAllowedError';
    toast(tr(prefix) + tr(needsGesture ? 'Carrega no botão de reprodução.' : 'Verifica a ligação e o formato do áudio.'));
  }

  function setAudio(entry, key, position, autoplay) {
    var a = audioEl();
    current = entry;
    currentKey = key;
    pendingSeek = typeof position === 'number' && position > 0 ? position : 0;
    restorePosition = pendingSeek;
    a.src = '/api/media?key=' + encodeURIComponent(key);
    var rate = PlayerV1.speed();
    a.defaultPlaybackRate = rate;
    a.playbackRate = rate;
    a.load();
    lastSaved = 0;
    updatePlayer();
    updateMediaSession();
    if (autoplay) {
      a.play().catch(function (e) { playRefused(e, 'Não foi possível reproduzir. '); });
    }
  }

  function applyPendingSeek() {
    if (pendingSeek === null) return;
    var d = knownDuration();
    if (!d) return;
    var a = audioEl();
    a.currentTime = Math.max(0, Math.min(pendingSeek, d - 0.2));
    pendingSeek = null;
    updatePlayer();
  }

  async function playEpisode(podcast, episode, rows, autoplay, show) {
    if (autoplay === undefined) autoplay = true;
    var nonce = ++playNonce;
    if (current && current.episode.url !== episode.url) await saveProgress(true, false);
    if (nonce !== playNonce) return;
    var reply = await api('entry', { podcast: podcast, episode: episode, op: autoplay ? 'play' : 'select' });
    await loadState(false);
    if (nonce !== playNonce) return;
    queue = (rows && rows.length ? rows : [{ podcast: podcast, episode: episode }]).map(function (r) {
      return { podcast: r.podcast, episode: r.episode };
    });
    var key = reply.key;
    var entry = state.entries[key] || { podcast: podcast, episode: episode, position: 0, duration: episode.duration || 0 };
    var a = audioEl();
    if (key === currentKey && audioLoaded() && !a.ended) {
      current = entry;
      if (autoplay && a.paused) {
        try {
          await a.play();
        } catch (e) {
          if (!e || e.name !== 'AbortError') toast(tr('Não foi possível retomar o áudio.'));
        }
      }
      PlayerV1.queuePersist();
      if (show) fullPlayer(isFullOpen());
      updatePlayer();
      return;
    }
    setAudio(entry, key, entry.position, autoplay);
    PlayerV1.queuePersist();
    render();
    if (show) fullPlayer(isFullOpen());
  }

  async function saveProgress(force, done) {
    if (!current || !currentKey) return;
    if (current.dismissed) return;
    if (current.completed && !done) return;
    if (positionPending && !force) return;
    var now = Date.now();
    if (!force && now - lastSaved < SAVE_EVERY_MS) return;
    if (!done && (!knownDuration() || pendingSeek !== null)) return;
    var a = audioEl();
    var duration = knownDuration() || current.duration || 0;
    var position = done ? 0 : a.currentTime;
    var entry = current;
    lastSaved = now;
    positionPending = true;
    try {
      await api('progress', { key: currentKey, position: position, duration: duration, done: !!done, active: !a.paused && !done });
      entry.position = position;
      entry.duration = duration;
      if (done) {
        entry.completed = true;
        listeningSync().catch(function () {});
      }
    } catch (e) {
      if (force) toast(tr('Não foi possível guardar a posição.'));
    } finally {
      positionPending = false;
    }
  }

  function beacon() {
    if (!current || !currentKey || current.completed || pendingSeek !== null) return;
    var duration = knownDuration();
    if (!duration) return;
    var body = JSON.stringify({ key: currentKey, position: audioEl().currentTime, duration: duration, done: false, active: false });
    try {
      navigator.sendBeacon('/api/progress', new Blob([body], { type: 'application/json' }));
    } catch (e) {
      // The page is going away; nothing else can be done.
    }
  }

  function detachAudio() {
    var a = audioEl();
    a.pause();
    a.removeAttribute('src');
    a.load();
    pendingSeek = null;
  }

  // After an exchange brought changes: the library again, and the player follows what the
  // other devices did to the episode it held when the exchange started (`keyBefore`).
  async function afterExchange(reply, keyBefore) {
    await loadState(false);
    queue = queue.filter(function (q) {
      var e = entryFor(q.episode);
      return !(e && e.dismissed);
    });
    PlayerV1.queuePersist();
    var a = audioEl();
    var e = currentKey ? state.entries[currentKey] : null;
    if (reply.changed && e && currentKey === keyBefore && (a.paused || e.dismissed)) {
      if (e.completed || e.dismissed) {
        stopPlayer();
        queue = [];
        PlayerV1.queuePersist();
      } else if (Math.abs((e.position || 0) - (a.currentTime || 0)) > 0.5) {
        pendingSeek = e.position || 0;
        applyPendingSeek();
      }
    }
    updatePlayer();
    if (reply.preferencesChanged || reply.catalogChanged || ['home', 'feed', 'library', 'favorites'].indexOf(view) >= 0) render();
    if (reply.preferencesChanged && (view === 'home' || view === 'explore')) {
      recommendations = {};
      loadRecommendations(true);
    }
  }

  // The episode playing now, for the exchange ("" when paused or nothing is loaded).
  function playingKey() {
    return current && !audioEl().paused ? currentKey : '';
  }

  function stopPlayer() {
    playNonce++;
    detachAudio();
    current = null;
    currentKey = '';
    if (isFullOpen()) $('modal').close();
    updatePlayer();
    updateMediaSession();
  }

  async function onEnded() {
    if (!current) return;
    var finishedKey = currentKey;
    var idx = queueIndex();
    var next = null;
    for (var i = idx + 1; i < queue.length; i++) {
      var e = entryFor(queue[i].episode);
      if (!e || !e.completed) {
        next = queue[i];
        break;
      }
    }
    var duration = knownDuration() || current.duration || 0;
    var wasFull = isFullOpen();
    detachAudio();
    try {
      await api('progress', { key: finishedKey, position: 0, duration: duration, done: true, active: false });
      if (current && currentKey === finishedKey) current.completed = true;
      await loadState(true);
      listeningSync().catch(function () {});
    } finally {
      if (currentKey === finishedKey) {
        if (next) {
          await playEpisode(next.podcast, next.episode, queue, true, wasFull);
        } else {
          current = null;
          currentKey = '';
          if (isFullOpen()) $('modal').close();
          updatePlayer();
          updateMediaSession();
        }
      }
    }
  }

  async function togglePlay() {
    if (!current) return;
    var a = audioEl();
    if (a.paused) {
      if (!audioLoaded() || current.completed) {
        return playEpisode(current.podcast, current.episode, queue, true, isFullOpen());
      }
      try {
        await a.play();
      } catch (e) {
        if (!e || e.name !== 'AbortError') toast(tr('Não foi possível reproduzir.'));
      }
      return;
    }
    a.pause();
  }

  function seekBy(seconds) {
    var d = knownDuration();
    if (!d || !current) return;
    var a = audioEl();
    a.currentTime = Math.max(0, Math.min(d, a.currentTime + seconds));
    updatePlayer();
  }

  function seekTo(value) {
    var d = knownDuration();
    if (!d || !current) return;
    audioEl().currentTime = Math.max(0, Math.min(d, Number(value) || 0));
    pendingSeek = null;
    updatePlayer();
  }

  function stepQueue(step) {
    if (!current) return;
    var i = queueIndex();
    for (var j = i + step; j >= 0 && j < queue.length; j += step) {
      var e = entryFor(queue[j].episode);
      if (e && e.dismissed) continue;
      return playEpisode(queue[j].podcast, queue[j].episode, queue, true, isFullOpen());
    }
    toast(tr('Não existem mais episódios na fila.'));
  }

  async function changeSpeed(value) {
    var v = Number(value);
    if (!(v > 0)) return;
    audioEl().playbackRate = v;
    audioEl().defaultPlaybackRate = v;
    var opts = LocalExtras.get('podcast-options', {});
    var feedURL = current && current.podcast ? current.podcast.feed : '';
    if (feedURL && opts[feedURL] && typeof opts[feedURL].speed === 'number') {
      await PlayerV1.option(feedURL, 'speed', v);
    } else {
      await saveSettings(Object.assign({}, state.settings, { speed: v }));
    }
    updatePlayer();
  }

  async function toggleFavorite() {
    if (!current) return;
    var on = !current.favorite;
    await api('entry', { podcast: current.podcast, episode: current.episode, op: 'favorite', on: on });
    await loadState(true);
    toast(tr(on ? 'Adicionado aos favoritos.' : 'Removido dos favoritos.'));
  }

  function jobOf(key) {
    return key ? jobs[key] : null;
  }

  async function downloadAction(podcast, episode) {
    var key = entryKey(episode);
    var job = jobOf(key);
    var entry = key ? state.entries[key] : null;
    if (job && (job.status === 'queued' || job.status === 'downloading')) {
      await api('cancel', { key: key });
      toast(tr('Download cancelado.'));
    } else if (entry && entry.downloaded) {
      if (key === currentKey && !audioEl().paused) {
        toast(tr('Pausa o leitor antes de remover o download.'));
        return;
      }
      await dismissEpisode(key);
      return;
    } else {
      await api('entry', { podcast: podcast, episode: episode, op: 'download' });
      toast(tr('Download colocado em fila.'));
    }
    await loadState(true);
  }

  function downloadLabel() {
    var job = jobOf(currentKey);
    if (job && (job.status === 'queued' || job.status === 'downloading')) return tr('Cancelar download');
    if (current && current.downloaded) return tr('Remover download');
    return tr('↓ Descarregar');
  }

  function fillRange(node, max, value) {
    node.max = String(max);
    node.value = String(Math.min(value, max));
    node.style.setProperty('--fill', (max > 0 ? Math.min(100, (value / max) * 100) : 0) + '%');
  }

  function setSpeedList(select) {
    var v = String(PlayerV1.speed());
    if (select.value !== v) select.value = v;
  }

  function updatePlayer() {
    var a = audioEl();
    var loaded = !!current;
    var title = $('player-title');
    var sub = $('player-sub');
    title.textContent = loaded ? current.episode.title : tr('Nenhum episódio');
    sub.textContent = loaded ? current.podcast.title : tr('Escolhe um episódio para ouvir');
    var artNode = $('player-art');
    var src = loaded ? art(current.podcast) : LOGO;
    if (artNode.dataset.want !== src) {
      artNode.dataset.want = src;
      delete artNode.dataset.fallback;
      artNode.src = src;
    }
    if (loaded) {
      (badges[current.episode.url] || []).forEach(function (b) { setBadge(b.node, badgeValue(b.episode)); });
    }
    var playing = loaded && !a.paused;
    var play = $('play');
    setIcon(play, playing ? 'pause' : 'play');
    play.setAttribute('aria-label', tr(playing ? 'Pausa' : 'Reproduzir'));
    play.title = tr(playing ? 'Pausa' : 'Reproduzir');
    var fav = $('p-fav');
    fav.textContent = loaded && current.favorite ? '♥' : '♡';
    ['player-title', 'previous', 'back10', 'play', 'forward30', 'next', 'seek', 'p-fav', 'speed', 'volume', 'expand'].forEach(function (id) {
      $(id).disabled = !loaded;
    });
    setSpeedList($('speed'));
    var position = loaded ? (pendingSeek !== null ? restorePosition : a.currentTime) : 0;
    var duration = loaded ? shownDuration() : 0;
    $('elapsed').textContent = loaded ? formatTime(position) : '0:00';
    $('duration').textContent = loaded ? formatTime(duration) : '0:00';
    var max = duration > 0 ? duration : 100;
    var seek = $('seek');
    if (!seek.matches(':active')) fillRange(seek, max, loaded ? position : 0);
    seek.setAttribute('aria-valuetext', positionText(loaded ? position : 0, duration));
    $('volume').style.setProperty('--fill', (Number($('volume').value) * 100) + '%');
    if (isFullOpen()) updateFull(position, duration, max, playing);
    markPlayingRows(playing);
    MediaBridge.changed();
    try {
      if ('mediaSession' in navigator) {
        navigator.mediaSession.playbackState = loaded ? (playing ? 'playing' : 'paused') : 'none';
        if (loaded && duration > 0 && navigator.mediaSession.setPositionState) {
          navigator.mediaSession.setPositionState({ duration: duration, position: Math.min(position, duration), playbackRate: a.playbackRate || 1 });
        }
      }
    } catch (e) {
      // System controls are a convenience.
    }
  }

  // "1:23 de 45:00": a slider's value as a screen reader reads it.
  function positionText(position, duration) {
    return formatTime(position) + tr(' de ') + formatTime(duration);
  }

  // The rows of the episode now playing follow play and pause without a redraw.
  function markPlayingRows(playing) {
    var url = current ? current.episode.url : null;
    document.querySelectorAll('#content .row').forEach(function (row) {
      var here = url !== null && row.getAttribute('data-url') === url;
      row.classList.toggle('playing', here);
      var b = row.querySelector('.row-play');
      if (!b) return;
      var on = here && playing;
      setIcon(b, on ? 'pause' : 'play');
      var title = row.querySelector('.row-title');
      var label = tr(on ? 'Pausa' : 'Reproduzir') + ': ' + (title ? title.textContent : '');
      b.setAttribute('aria-label', label);
      b.title = label;
      var tag = row.querySelector('.tag.now');
      if (tag) tag.textContent = tr(playing ? 'A reproduzir' : 'Em pausa');
    });
  }

  function updateFull(position, duration, max, playing) {
    var m = $('modal');
    var q = function (sel) { return m.querySelector(sel); };
    if (!current) return;
    var clock = q('.full-clock');
    if (clock) clock.textContent = formatTime(position) + ' / ' + formatTime(duration);
    var slider = q('.full-seek');
    if (slider && !slider.matches(':active')) fillRange(slider, max, position);
    if (slider) slider.setAttribute('aria-valuetext', positionText(position, duration));
    var play = q('.full-play');
    if (play) {
      setIcon(play, playing ? 'pause' : 'play');
      play.setAttribute('aria-label', tr(playing ? 'Pausa' : 'Reproduzir'));
    }
    var job = jobOf(currentKey);
    var progress = q('.full-progress');
    if (progress) {
      var want = DownloadProgress.active(job) ? DownloadProgress.text(job, tr) : '';
      if (progress.dataset.shown !== want + '|' + JSON.stringify(job || null)) {
        progress.dataset.shown = want + '|' + JSON.stringify(job || null);
        progress.replaceChildren();
        if (DownloadProgress.active(job)) {
          progress.appendChild(DownloadProgress.bar(job, tr));
          progress.appendChild(el('span', 'row-download-text', want));
        } else if (job && job.status === 'error') {
          progress.appendChild(el('span', 'row-error-text', tr('Download: ') + tr(job.error || '')));
          progress.appendChild(button(tr('Tentar novamente'), 'btn small', function () {
            return downloadAction(current.podcast, current.episode);
          }));
        }
      }
    }
    var fav = q('.full-fav');
    if (fav) fav.textContent = tr(current.favorite ? '♥ Favorito' : '♡ Favorito');
    var dl = q('.full-download');
    if (dl) dl.textContent = downloadLabel();
    var speed = q('.full-speed');
    if (speed) setSpeedList(speed);
  }

  function speedSelect(cls) {
    var select = el('select', cls);
    select.setAttribute('aria-label', tr('Velocidade'));
    SPEEDS.forEach(function (s) {
      var opt = el('option', '', PlayerV1.speedLabel(s));
      opt.value = String(s);
      select.appendChild(opt);
    });
    return select;
  }

  function fullPlayer(replace) {
    if (!current) return;
    var m = $('modal');
    var box = $('modal-content');
    var entry = current;
    m.dataset.mode = 'full';
    m.classList.add('full');
    m.setAttribute('aria-label', tr('Leitor'));
    var wrap = el('div', 'full-player');
    var head = el('div', 'full-head');
    head.appendChild(button(tr('Regressar'), 'btn ghost', function () { m.close(); }));
    head.appendChild(el('div', 'eyebrow', tr('LEITOR')));
    head.appendChild(button(tr('Partilhar episódio'), 'btn ghost', function () { return shareCurrent(false); }));
    wrap.appendChild(head);
    var cover = el('img', 'full-art');
    cover.alt = '';
    fallbackToLogo(cover);
    cover.src = art(entry.podcast);
    wrap.appendChild(cover);
    wrap.appendChild(el('div', 'full-title', entry.episode.title));
    wrap.appendChild(el('div', 'full-podcast', entry.podcast.title));
    wrap.appendChild(el('div', 'full-clock', '0:00 / 0:00'));
    var slider = el('input', 'full-seek');
    slider.type = 'range';
    slider.min = '0';
    slider.step = '1';
    slider.setAttribute('aria-label', tr('Posição'));
    onChange(slider, {
      input: function () { seekTo(slider.value); },
      change: function () { return saveProgress(true, false); }
    });
    wrap.appendChild(slider);
    var controls = el('div', 'full-controls');
    var ctl = function (icon, cls, label, fn) {
      var b = button('', cls, fn, { 'aria-label': tr(label), title: tr(label) });
      setIcon(b, icon);
      return b;
    };
    controls.appendChild(ctl('back10', 'ctl', 'Retroceder 10 segundos', function () { seekBy(-10); }));
    controls.appendChild(ctl('play', 'ctl play full-play', 'Reproduzir', togglePlay));
    controls.appendChild(ctl('forward30', 'ctl', 'Avançar 30 segundos', function () { seekBy(30); }));
    wrap.appendChild(controls);
    var row1 = el('div', 'full-row');
    row1.appendChild(button(tr('♡ Favorito'), 'btn full-fav', toggleFavorite));
    row1.appendChild(button(tr('↓ Descarregar'), 'btn full-download', function () {
      return downloadAction(current.podcast, current.episode).then(function () { if (isFullOpen()) fullPlayer(true); });
    }));
    wrap.appendChild(row1);
    var progress = el('div', 'full-row full-progress');
    progress.setAttribute('aria-live', 'polite');
    wrap.appendChild(progress);
    var row2 = el('div', 'full-row');
    row2.appendChild(ctl('previous', 'btn', 'Anterior', function () { return stepQueue(-1); }));
    var speed = speedSelect('speed full-speed');
    onChange(speed, { change: function () { return changeSpeed(speed.value); } });
    row2.appendChild(speed);
    row2.appendChild(ctl('next', 'btn', 'Seguinte', function () { return stepQueue(1); }));
    wrap.appendChild(row2);
    var row3 = el('div', 'full-row');
    row3.appendChild(button(tr('Comunidade do podcast'), 'btn', function () {
      var podcast = current.podcast;
      m.close();
      if (view !== 'community') nav('community');
      Community.openPodcast(podcast);
    }));
    if (entry.completed) {
      row3.appendChild(button(tr('Marcar por ouvir'), 'btn', function () { return markHeard(entry.podcast, entry.episode, false); }));
    } else {
      row3.appendChild(button(tr('Marcar como ouvido'), 'btn', function () { return markHeard(entry.podcast, entry.episode, true); }));
    }
    wrap.appendChild(row3);
    var tools = el('div', 'full-row full-tools');
    PlayerV1.controls(tools);
    wrap.appendChild(tools);
    if (ShowNotes.hasText(entry.episode.description)) {
      var notes = el('section', 'notes full-notes');
      notes.setAttribute('aria-label', tr('Notas do episódio'));
      notes.appendChild(el('h3', '', tr('Notas do episódio')));
      notes.appendChild(ShowNotes.fragment(entry.episode.description));
      wrap.appendChild(notes);
    }
    var focus = m.open ? focusMark(box) : null;
    box.replaceChildren(wrap);
    if (!replace && !m.open) m.showModal();
    refocus(box, focus);
    updatePlayer();
  }

  // The platform this build runs on ("Windows", "Linux"), as the build wrote it into the page.
  function platformName() {
    var meta = document.querySelector('meta[name="kelvane-platform"]');
    return (meta && meta.getAttribute('content')) || 'Windows';
  }

  var EPISODE_PAGE_DEFAULT = 'https://kelvane.app';
  function episodePageBase() {
    var meta = document.querySelector('meta[name="kelvane-web"]');
    return safeURL(meta ? meta.getAttribute('content') : '') || EPISODE_PAGE_DEFAULT;
  }

  async function shareCurrent(atPosition) {
    if (!current) return;
    var podcast = current.podcast;
    var episode = current.episode;
    var digest = await hash(episode.id || episode.url);
    var address = new URL('/episodio/', episodePageBase());
    address.searchParams.set('feed', podcast.feed);
    address.searchParams.set('id', digest);
    address.searchParams.set('podcast', cutCodePoints(podcast.title, 200));
    var seconds = Math.floor(audioEl().currentTime || 0);
    if (atPosition) address.searchParams.set('t', String(seconds));
    var text = episode.title + ' — ' + podcast.title + (atPosition ? ' • ' + formatTime(seconds) : '') + '\n' + address.href;
    await navigator.clipboard.writeText(text);
    toast(tr('Ligação copiada.'));
  }

  function updateMediaSession() {
    try {
      if (!('mediaSession' in navigator)) return;
      if (!current) {
        navigator.mediaSession.metadata = null;
        return;
      }
      var artwork = safeURL(current.podcast.artwork);
      navigator.mediaSession.metadata = new MediaMetadata({
        title: current.episode.title || '',
        artist: current.podcast.title || '',
        artwork: artwork ? [{ src: artwork }] : []
      });
    } catch (e) {
      // System controls are a convenience.
    }
  }

  function installMediaSession() {
    if (!('mediaSession' in navigator)) return;
    var handlers = {
      play: function () { if (audioEl().paused) togglePlay(); },
      pause: function () { if (!audioEl().paused) togglePlay(); },
      seekbackward: function () { seekBy(-10); },
      seekforward: function () { seekBy(30); },
      previoustrack: function () { return stepQueue(-1); },
      nexttrack: function () { return stepQueue(1); },
      seekto: function (details) { seekTo(details && details.seekTime); }
    };
    Object.keys(handlers).forEach(function (name) {
      try {
        navigator.mediaSession.setActionHandler(name, handle(handlers[name]));
      } catch (e) {
        // Not every action is offered everywhere.
      }
    });
  }

  function wireAudio() {
    var a = audioEl();
    a.addEventListener('loadedmetadata', applyPendingSeek);
    a.addEventListener('durationchange', applyPendingSeek);
    a.addEventListener('timeupdate', function () {
      applyPendingSeek();
      updatePlayer();
      if (!a.paused) saveProgress(false, false);
    });
    a.addEventListener('play', updatePlayer);
    a.addEventListener('playing', updatePlayer);
    a.addEventListener('pause', function () {
      updatePlayer();
      if (a.ended || !audioLoaded()) return;
      saveProgress(true, false).then(function () { return listeningSync(); }).catch(function () {});
    });
    a.addEventListener('ended', handle(onEnded));
    a.addEventListener('error', function () {
      if (!audioLoaded()) return;
      toast(tr('Não foi possível carregar o áudio. Verifica a ligação ou experimenta outro episódio.'));
    });
  }

  function wirePlayer() {
    var bar = $('player');
    bindActions(bar);
    actions.set($('player-title'), function () { fullPlayer(false); });
    actions.set($('expand'), function () { fullPlayer(false); });
    actions.set($('play'), handle(togglePlay));
    actions.set($('back10'), function () { seekBy(-10); });
    actions.set($('forward30'), function () { seekBy(30); });
    actions.set($('previous'), handle(function () { return stepQueue(-1); }));
    actions.set($('next'), handle(function () { return stepQueue(1); }));
    actions.set($('p-fav'), handle(toggleFavorite));
    var seek = $('seek');
    onChange(seek, {
      input: function () { seekTo(seek.value); },
      change: function () { return saveProgress(true, false); }
    });
    var speed = $('speed');
    onChange(speed, { change: function () { return changeSpeed(speed.value); } });
    var volume = $('volume');
    onChange(volume, {
      input: function () {
        audioEl().volume = Number(volume.value);
        volume.style.setProperty('--fill', (Number(volume.value) * 100) + '%');
      }
    });
    var modal = $('modal');
    bindActions(modal);
    modal.addEventListener('close', function () {
      modal.dataset.mode = '';
      modal.classList.remove('full');
      modal.removeAttribute('aria-label');
    });
    [['previous', 'previous'], ['back10', 'back10'], ['play', 'play'], ['forward30', 'forward30'], ['next', 'next'],
      ['expand', 'expand'], ['search-button', 'search']].forEach(function (p) { setIcon($(p[0]), p[1]); });
    wireAudio();
    installMediaSession();
    MediaBridge.install({ api: api, snapshot: mediaReport, command: handle(mediaCommand) });
  }

  // What the desktop's media controls show (MediaBridge).
  function mediaReport() {
    var a = audioEl();
    if (!current) return { loaded: false };
    var i = queueIndex();
    return {
      loaded: true, title: current.episode.title || '', artist: current.podcast.title || '',
      artUrl: safeURL(current.podcast.artwork), playing: !a.paused,
      position: Math.floor(pendingSeek !== null ? restorePosition : a.currentTime || 0),
      duration: Math.floor(shownDuration()), rate: a.playbackRate || 1,
      canNext: i >= 0 && i < queue.length - 1, canPrevious: i > 0
    };
  }

  // A command from the desktop's media controls, carried out as the player's buttons do.
  function mediaCommand(name, seconds) {
    var a = audioEl();
    if (name === 'playpause') return togglePlay();
    if (name === 'play') return a.paused ? togglePlay() : undefined;
    if (name === 'pause') return a.paused ? undefined : togglePlay();
    if (name === 'next') return stepQueue(1);
    if (name === 'previous') return stepQueue(-1);
    if (name === 'seek') return seekBy(seconds);
    if (name === 'position') return seekTo(seconds);
  }

  function narrow() {
    return window.matchMedia && window.matchMedia('(max-width: 569px)').matches;
  }

  // The side-bar drawer of narrow windows; a closed drawer leaves the tab order. Returns
  // whether it was open.
  function setDrawer(open) {
    var shell = $('shell');
    var was = shell.classList.contains('drawer-open');
    shell.classList.toggle('drawer-open', open);
    $('mobile-nav').setAttribute('aria-expanded', String(open));
    $('sidebar').inert = narrow() && !open;
    if (was && !open && $('sidebar').contains(document.activeElement)) $('mobile-nav').focus();
    return was;
  }

  // ---------------------------------------------------------------- start-up
  function wire() {
    buildNav();
    bindActions($('content'));
    bindActions($('toast'));
    document.body.addEventListener('click', function (event) {
      var target = event.target.closest ? event.target.closest('[data-view]') : null;
      if (target && !target.disabled) nav(target.getAttribute('data-view'));
    });
    $('mobile-nav').addEventListener('click', function () { setDrawer(!$('shell').classList.contains('drawer-open')); });
    $('scrim').addEventListener('click', function () { setDrawer(false); });
    if (window.matchMedia) window.matchMedia('(max-width: 569px)').addEventListener('change', function () { setDrawer(false); });
    setDrawer(false);
    Keys.install({
      togglePlay: handle(togglePlay),
      seekBy: function (seconds) { seekBy(seconds); },
      closeDrawer: function () { return $('shell').classList.contains('drawer-open') && setDrawer(false); }
    });
    $('global-search').addEventListener('submit', function (event) {
      event.preventDefault();
      handle(doSearch)($('search-input').value);
    });
    $('opml-file').addEventListener('change', handle(importOPML));
    wirePlayer();
    if (lightQuery) lightQuery.addEventListener('change', applyTheme);
    setInterval(poll, POLL_MS);
    setInterval(function () {
      if (document.visibilityState === 'visible') refreshIfStale();
    }, REFRESH_CHECK_MS);
    document.addEventListener('visibilitychange', function () {
      if (document.visibilityState !== 'visible') return;
      refreshPairing().then(listeningSync).catch(function () {});
      refreshIfStale();
    });
    window.addEventListener('online', function () {
      refreshPairing().then(listeningSync).catch(function () {});
      if (hasSubscriptions()) refreshSubscriptions(true);
    });
    window.addEventListener('pagehide', beacon);
  }

  async function init() {
    if (started) return;
    started = true;
    wire();
    try {
      await LocalExtras.init();
      PlayerV1.install();
      await loadState(false);
      render();
      Devices.start();
      refreshPairing().then(listeningSync).catch(function () {});
      var last = state.last ? state.entries[state.last] : null;
      if (last && !last.completed && !last.dismissed) {
        queue = [{ podcast: last.podcast, episode: last.episode }];
        setAudio(last, state.last, last.position, false);
        PlayerV1.queueRestore();
      }
      if (!state.settings.onboarded) interestDialog(true);
      loadRecommendations(false);
      if (hasSubscriptions()) refreshSubscriptions(true);
    } catch (e) {
      var root = $('content');
      root.replaceChildren(empty(tr('Não foi possível abrir a biblioteca'), errorText(e),
        function () { location.reload(); }, tr('Tentar novamente')));
    }
  }

  // ---------------------------------------------------------------- interface
  var app = {
    // requests and building blocks
    api: api, handle: handle, esc: esc, safeURL: safeURL, art: art, el: el, button: button,
    onChange: onChange, img: img, pageHead: pageHead, section: section, empty: empty,
    loading: loading, cards: cards, iconButton: iconButton, toast: toast,
    confirmAction: confirmAction, openDialog: openDialog, formatTime: formatTime,
    dateText: dateText, listenedPercent: listenedPercent, hash: hash, cutCodePoints: cutCodePoints,
    // library copy and navigation
    loadState: loadState, saveSettings: saveSettings, refreshSubscriptions: refreshSubscriptions,
    nav: nav, render: render, isSub: isSub, entryFor: entryFor, entryKey: entryKey,
    openFeed: openFeed, doSearch: doSearch, toggleSub: toggleSub, dismissEpisode: dismissEpisode,
    hasSubscriptions: hasSubscriptions, sortRows: sortRows, titleOrder: titleOrder, rowItems: rowItems, pickSuggestions: pickSuggestions,
    excludeSuggestion: excludeSuggestion, excludedDialog: excludedDialog, interestDialog: interestDialog,
    exclusionEvent: exclusionEvent, withoutExcluded: withoutExcluded,
    state: function () { return state; },
    jobs: function () { return jobs; },
    view: function () { return view; },
    // player
    playEpisode: playEpisode, setAudio: setAudio, afterExchange: afterExchange, playingKey: playingKey, saveProgress: saveProgress, updatePlayer: updatePlayer,
    fullPlayer: fullPlayer, stepQueue: stepQueue, seekBy: seekBy, togglePlay: togglePlay,
    shareCurrent: shareCurrent, downloadAction: downloadAction, isFullOpen: isFullOpen,
    audio: audioEl, knownDuration: knownDuration,
    current: function () { return current; },
    currentKey: function () { return currentKey; },
    queue: function () { return queue; },
    setQueue: function (list) { queue = list; },
    speeds: SPEEDS.slice(), platformName: platformName,
    init: init
  };

  // Started once the module object exists, so the modules that init calls can reach it.
  if (typeof document !== 'undefined' && document.getElementById('content')) Promise.resolve().then(init);
  return app;
})();
