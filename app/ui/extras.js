'use strict';
/* LocalExtras: the page's copy of the service's local extras (preferences that stay on this
   computer). Interface: init(), get(key, fallback), put(key, value) -> promise of success,
   ready(). Writes reach the service one at a time, in the order they were made. */
var LocalExtras = (function () {
  var values = {};
  var ready = false;
  var writes = Promise.resolve(true);

  async function init() {
    try {
      var reply = await App.api('local-extras');
      values = reply && typeof reply === 'object' ? reply : {};
      ready = true;
    } catch (e) {
      // Without the initial read every write is refused until the pages are reloaded.
      ready = false;
    }
  }

  function get(key, fallback) {
    var v = Object.prototype.hasOwnProperty.call(values, key) ? values[key] : undefined;
    return v === undefined || v === null ? fallback : v;
  }

  function put(key, value) {
    if (!ready) return Promise.resolve(false);
    var text = JSON.stringify(value);
    if (text === JSON.stringify(values[key])) return writes;
    values[key] = text === undefined ? value : JSON.parse(text);
    writes = writes.catch(function () { return false; }).then(function () {
      return App.api('local-extras', { key: key, value: value }).then(function () { return true; }, function () {
        App.toast(tr('Não foi possível guardar a preferência local.'));
        delete values[key];
        return false;
      });
    });
    return writes;
  }

  return { init: init, get: get, put: put, ready: function () { return ready; } };
})();

/* PlayerV1: the player tools. Interface: speed(), speedLabel(value), syncSpeed(),
   option(feed, key, value), podcastSettings(podcast), queuePersist(), queueRestore(),
   enqueue(podcast, episode, next), queueMenu(podcast, episode), queueDialog(), chapters(),
   markers(), controls(container), install(), settingsPanel(), silenceTick().
   It reads and changes the player's state only through App. */
var PlayerV1 = (function () {
  var SPEEDS = [0.5, 0.75, 1, 1.25, 1.5, 1.75, 2, 2.5, 3];
  var QUEUE_KEY = 'queue-v1';
  var OPTIONS_KEY = 'podcast-options';
  var MARKERS_KEY = 'markers-v1';
  var QUEUE_BEFORE = 15;
  var QUEUE_AFTER = 149;
  var QUEUE_SHOWN = 500;
  var MAX_CHAPTERS = 300;
  var MAX_START = 604800;
  var MAX_MARKERS = 200;
  var accelerated = false; // silence reduction owns the rate while set

  function el(tag, cls, text) { return App.el(tag, cls, text); }

  function speedLabel(value) {
    return String(value).replace(/^0\./, '.') + '×';
  }

  function podcastOptions() {
    var o = LocalExtras.get(OPTIONS_KEY, {});
    return o && typeof o === 'object' ? o : {};
  }

  function currentFeed() {
    var cur = App.current();
    return cur && cur.podcast ? cur.podcast.feed : '';
  }

  function speed() {
    var own = podcastOptions()[currentFeed()];
    if (own && typeof own.speed === 'number' && own.speed > 0) return own.speed;
    var s = App.state().settings.speed;
    return typeof s === 'number' && s > 0 ? s : 1;
  }

  function syncSpeed() {
    if (accelerated) return;
    var a = App.audio();
    var s = speed();
    a.defaultPlaybackRate = s;
    if (a.playbackRate !== s) a.playbackRate = s;
  }

  async function option(feed, key, value) {
    var all = Object.assign({}, podcastOptions());
    var own = Object.assign({}, all[feed] || {});
    if (value === null || value === undefined) delete own[key];
    else own[key] = value;
    if (Object.keys(own).length) all[feed] = own;
    else delete all[feed];
    var ok = await LocalExtras.put(OPTIONS_KEY, all);
    if (feed === currentFeed()) {
      syncSpeed();
      App.updatePlayer();
    }
    return ok;
  }

  // A dialog with a title, a content panel and "Fechar"; it removes itself when closed.
  function dialog(title) {
    var d = App.openDialog(tr(title));
    var body = el('div', 'dialog-body');
    d.panel.appendChild(body);
    var row = el('div', 'modal-buttons');
    row.appendChild(App.button(tr('Fechar'), 'btn', function () { d.close(); }));
    d.panel.appendChild(row);
    d.body = body;
    return d;
  }

  function selectRow(label, text, choices, value, onPick) {
    var row = el('label', 'select-row');
    row.appendChild(el('strong', '', tr(label)));
    if (text) row.appendChild(el('span', '', text));
    var select = el('select', 'select');
    choices.forEach(function (c) {
      var opt = el('option', '', c[1]);
      opt.value = c[0];
      select.appendChild(opt);
    });
    select.value = value;
    App.onChange(select, { change: function () { return onPick(select.value); } });
    row.appendChild(select);
    return row;
  }

  function podcastSettings(podcast) {
    var d = dialog('Definições deste podcast');
    d.body.appendChild(el('p', 'dialog-strong', podcast.title));
    d.body.appendChild(el('p', '', tr('Definições locais neste dispositivo.')));
    var own = podcastOptions()[podcast.feed] || {};
    var general = tr('Usar definição geral');
    var speeds = [['', general]].concat(SPEEDS.map(function (s) { return [String(s), speedLabel(s)]; }));
    d.body.appendChild(selectRow('Velocidade', '', speeds, typeof own.speed === 'number' ? String(own.speed) : '', function (v) {
      return option(podcast.feed, 'speed', v === '' ? null : Number(v));
    }));
    var bool = function (v) { return v === '' ? null : v === 'on'; };
    var boolValue = function (v) { return v === true ? 'on' : v === false ? 'off' : ''; };
    d.body.appendChild(selectRow('Modo de download', '', [['', general], ['on', tr('Automático')], ['off', tr('Manual')]],
      boolValue(own.auto), function (v) { return option(podcast.feed, 'auto', bool(v)); }));
    d.body.appendChild(selectRow('Reduzir silêncios', '', [['', general], ['on', tr('Ativado')], ['off', tr('Desativado')]],
      boolValue(own.silence), function (v) { return option(podcast.feed, 'silence', bool(v)); }));
  }

  // ---------------------------------------------------------------- queue
  function sameEpisode(a, b) {
    return !!a && !!b && a.url === b.url;
  }

  function stripped(item) {
    var episode = Object.assign({}, item.episode, { chapters: [], description: '' });
    return { podcast: item.podcast, episode: episode };
  }

  function queuePersist() {
    var q = App.queue();
    var cur = App.current();
    var i = 0;
    if (cur) {
      for (var j = 0; j < q.length; j++) {
        if (sameEpisode(q[j].episode, cur.episode)) { i = j; break; }
      }
    }
    return LocalExtras.put(QUEUE_KEY, q.slice(Math.max(0, i - QUEUE_BEFORE), i + QUEUE_AFTER + 1).map(stripped));
  }

  function queueRestore() {
    var list = LocalExtras.get(QUEUE_KEY, null);
    if (!Array.isArray(list)) return;
    var valid = list.filter(function (x) { return x && x.podcast && x.episode; });
    var cur = App.current();
    if (cur && !valid.some(function (x) { return sameEpisode(x.episode, cur.episode); })) return;
    App.setQueue(valid.filter(function (x) {
      if (!App.safeURL(x.episode.url) || !App.safeURL(x.podcast.feed)) return false;
      var e = App.entryFor(x.episode);
      return !(e && e.dismissed);
    }));
  }

  function enqueue(podcast, episode, next) {
    var cur = App.current();
    if (cur && sameEpisode(cur.episode, episode)) return;
    var q = App.queue().filter(function (x) { return !sameEpisode(x.episode, episode); });
    var item = { podcast: podcast, episode: episode };
    if (next) {
      var i = -1;
      if (cur) {
        for (var j = 0; j < q.length; j++) if (sameEpisode(q[j].episode, cur.episode)) { i = j; break; }
      }
      q.splice(i >= 0 ? i + 1 : 0, 0, item);
    } else {
      q.push(item);
    }
    App.setQueue(q);
    queuePersist();
    App.toast(tr('Fila atualizada'));
  }

  function queueMenu(podcast, episode) {
    var d = dialog('Fila de reprodução');
    d.body.appendChild(el('p', 'dialog-strong', episode.title));
    var row = el('div', 'modal-buttons start');
    row.appendChild(App.button(tr('Adicionar a seguir'), 'btn primary', function () { d.close(); enqueue(podcast, episode, true); }));
    row.appendChild(App.button(tr('Adicionar ao fim da fila'), 'btn', function () { d.close(); enqueue(podcast, episode, false); }));
    d.body.appendChild(row);
  }

  function queueDialog() {
    var d = dialog('Fila de reprodução');
    function draw() {
      d.body.replaceChildren();
      var q = App.queue();
      if (!q.length) {
        d.body.appendChild(el('p', '', tr('Fila vazia')));
        return;
      }
      var list = el('div', 'dialog-list');
      var cur = App.current();
      q.slice(0, QUEUE_SHOWN).forEach(function (item, index) {
        var isCurrent = !!cur && sameEpisode(cur.episode, item.episode);
        var line = el('div', isCurrent ? 'queue-item current' : 'queue-item');
        var texts = el('div', 'queue-texts');
        texts.appendChild(el('strong', '', (isCurrent ? '▶ ' : '') + item.episode.title));
        texts.appendChild(el('span', '', item.podcast.title));
        line.appendChild(texts);
        line.appendChild(App.button(tr('Reproduzir'), 'btn primary', function () {
          d.close();
          return App.playEpisode(item.podcast, item.episode, App.queue(), true, App.isFullOpen());
        }));
        var move = function (step) {
          var list2 = App.queue().slice();
          var j = index + step;
          if (j < 0 || j >= list2.length) return;
          var t = list2[index]; list2[index] = list2[j]; list2[j] = t;
          App.setQueue(list2);
          queuePersist();
          draw();
        };
        line.appendChild(App.button('↑', 'btn', function () { move(-1); }, { 'aria-label': tr('Mover para cima'), title: tr('Mover para cima') }));
        line.appendChild(App.button('↓', 'btn', function () { move(1); }, { 'aria-label': tr('Mover para baixo'), title: tr('Mover para baixo') }));
        if (!isCurrent) {
          line.appendChild(App.button(tr('Remover'), 'btn danger', function () {
            App.setQueue(App.queue().filter(function (x, k) { return k !== index; }));
            queuePersist();
            draw();
          }));
        }
        list.appendChild(line);
      });
      d.body.appendChild(list);
    }
    draw();
  }

  // ---------------------------------------------------------------- chapters and markers
  function moveTo(url, seconds, d) {
    var cur = App.current();
    var duration = App.knownDuration();
    if (!cur || cur.episode.url !== url || !duration) return;
    App.audio().currentTime = Math.min(seconds, duration);
    App.updatePlayer();
    d.close();
  }

  function cleanChapters(list) {
    return (Array.isArray(list) ? list : []).filter(function (c) {
      return c && typeof c.start === 'number' && isFinite(c.start) && c.start >= 0 && c.start <= MAX_START &&
        typeof c.title === 'string';
    }).sort(function (a, b) { return a.start - b.start; }).slice(0, MAX_CHAPTERS);
  }

  async function chapters() {
    var cur = App.current();
    if (!cur) return;
    var url = cur.episode.url;
    var episode = cur.episode;
    var has = function (e) { return Array.isArray(e.chapters) && e.chapters.length > 0; };
    if (!has(episode) && !episode.chaptersUrl) {
      try {
        var reply = await App.api('feed?url=' + encodeURIComponent(cur.podcast.feed));
        var found = (reply.episodes || []).filter(function (e) { return e && e.url === url; })[0];
        if (found) episode = found;
      } catch (e) {
        // The stored copy is all there is.
      }
    }
    var list = has(episode) ? episode.chapters : [];
    if (!list.length && episode.chaptersUrl) {
      try {
        var file = await App.api('chapters?url=' + encodeURIComponent(episode.chaptersUrl));
        list = Array.isArray(file) ? file : (file && file.chapters) || [];
      } catch (e) {
        list = [];
      }
    }
    var now = App.current();
    if (!now || now.episode.url !== url) return;
    list = cleanChapters(list);
    var d = dialog('Capítulos');
    if (!list.length) {
      d.body.appendChild(el('p', '', tr('O produtor não disponibilizou capítulos.')));
      return;
    }
    var box = el('div', 'dialog-list');
    list.forEach(function (c) {
      box.appendChild(App.button(App.formatTime(c.start) + ' • ' + c.title, 'chapter-button', function () {
        moveTo(url, c.start, d);
      }));
    });
    d.body.appendChild(box);
  }

  function markerTable() {
    var m = LocalExtras.get(MARKERS_KEY, {});
    return m && typeof m === 'object' ? m : {};
  }

  function markers() {
    var cur = App.current();
    if (!cur) return;
    var url = cur.episode.url;
    var d = dialog('Marcadores');
    function draw() {
      d.body.replaceChildren();
      var form = el('div', 'marker-form');
      var name = el('input', 'text-input');
      name.maxLength = 120;
      name.placeholder = tr('Nome do marcador');
      form.appendChild(name);
      form.appendChild(App.button(tr('Guardar neste momento'), 'btn primary', async function () {
        var now = App.current();
        if (!now || now.episode.url !== url) return;
        var position = Math.floor(App.audio().currentTime || 0);
        var label = App.cutCodePoints(name.value.trim(), 120) || App.formatTime(position);
        var all = Object.assign({}, markerTable());
        var list = (all[url] || []).filter(function (m) { return m.position !== position; });
        list.push({ position: position, name: label });
        list.sort(function (a, b) { return a.position - b.position; });
        all[url] = list.slice(-MAX_MARKERS);
        await LocalExtras.put(MARKERS_KEY, all);
        draw();
      }));
      d.body.appendChild(form);
      var list = markerTable()[url] || [];
      var box = el('div', 'dialog-list');
      list.forEach(function (m) {
        var line = el('div', 'queue-item');
        var go = App.button(App.formatTime(m.position) + ' • ' + m.name, 'chapter-button grow', function () { moveTo(url, m.position, d); });
        line.appendChild(go);
        line.appendChild(App.button(tr('Remover'), 'btn danger', async function () {
          var all = Object.assign({}, markerTable());
          all[url] = (all[url] || []).filter(function (x) { return x.position !== m.position; });
          if (!all[url].length) delete all[url];
          await LocalExtras.put(MARKERS_KEY, all);
          draw();
        }));
        box.appendChild(line);
      });
      d.body.appendChild(box);
    }
    draw();
  }

  // ---------------------------------------------------------------- tools row and panel
  function controls(container) {
    container.appendChild(App.button(tr('Fila de reprodução'), 'btn', queueDialog));
    container.appendChild(App.button(tr('Marcadores'), 'btn', markers));
    container.appendChild(App.button(tr('Capítulos'), 'btn', chapters));
    container.appendChild(App.button(tr('Partilhar desde este momento'), 'btn', function () { return App.shareCurrent(true); }));
  }

  function settingsPanel() {
    var panel = el('div', 'panel');
    panel.appendChild(el('h2', '', tr('Ferramentas de audição')));
    panel.appendChild(el('p', '', tr('Dados e preferências locais.')));
    var row = el('div', 'head-buttons');
    row.appendChild(App.button(tr('Fila de reprodução'), 'btn', queueDialog));
    row.appendChild(App.button(tr('Estatísticas de audição'), 'btn', statsDialog));
    panel.appendChild(row);
    var label = el('label', 'check-row');
    var box = el('input');
    box.type = 'checkbox';
    box.checked = LocalExtras.get(SILENCE_KEY, false) === true;
    App.onChange(box, {
      change: async function () {
        await LocalExtras.put(SILENCE_KEY, box.checked);
        if (box.checked && !App.audio().paused) startSilence();
        else endAcceleration();
      }
    });
    label.appendChild(box);
    label.appendChild(el('span', '', tr('Reduzir silêncios')));
    panel.appendChild(label);
    return panel;
  }

  // ---------------------------------------------------------------- listening statistics
  var STATS_KEY = 'stats-v1';
  var HOURS_KEY = 'stats-hours-101';
  var sampler = { last: 0, playing: false, pending: 0 };

  function pad2(n) { return n < 10 ? '0' + n : String(n); }
  function dayKey(when) { return when.getFullYear() + '-' + pad2(when.getMonth() + 1) + '-' + pad2(when.getDate()); }

  // Adds listened seconds to the day's and the hour's totals of `when` (local time); returns
  // new tables, leaving the given ones untouched.
  function addListened(daily, hourly, when, seconds) {
    var d = Object.assign({}, daily || {});
    var h = Object.assign({}, hourly || {});
    var day = dayKey(when);
    var hour = day + '-' + pad2(when.getHours());
    d[day] = (Number(d[day]) || 0) + seconds;
    h[hour] = (Number(h[hour]) || 0) + seconds;
    return { daily: d, hourly: h };
  }

  function table(key) {
    var t = LocalExtras.get(key, {});
    return t && typeof t === 'object' ? t : {};
  }

  // One sample of the listening clock. Gaps of 30 s or more (a sleeping computer) add nothing.
  function sample(force, nowMs) {
    var now = typeof nowMs === 'number' ? nowMs : Date.now();
    if (sampler.playing && sampler.last) {
      var gap = (now - sampler.last) / 1000;
      if (gap > 0 && gap < 30) sampler.pending += gap;
    }
    sampler.last = now;
    if (sampler.pending >= 5 || (force && sampler.pending >= 0.5)) {
      var next = addListened(table(STATS_KEY), table(HOURS_KEY), new Date(now), sampler.pending);
      sampler.pending = 0;
      LocalExtras.put(STATS_KEY, next.daily);
      LocalExtras.put(HOURS_KEY, next.hourly);
    }
  }

  function stopSampling() {
    sample(true);
    sampler.playing = false;
    endAcceleration();
  }

  // The bars of one period: { total, bars: [{ label, seconds }], note }.
  function statsView(kind, daily, hourly, when) {
    var bars = [];
    var total = 0;
    var day = dayKey(when);
    var month = day.slice(0, 7);
    var year = day.slice(0, 4);
    var value = function (t, k) { var v = Number(t[k]); return isFinite(v) && v > 0 ? v : 0; };
    if (kind === 'day') {
      for (var h = 0; h < 24; h++) bars.push({ label: pad2(h) + ':00', seconds: value(hourly, day + '-' + pad2(h)) });
      total = value(daily, day);
    } else if (kind === 'month') {
      var last = new Date(when.getFullYear(), when.getMonth() + 1, 0).getDate();
      for (var d = 1; d <= last; d++) bars.push({ label: String(d), seconds: value(daily, month + '-' + pad2(d)) });
    } else {
      var names = new Intl.DateTimeFormat(I18n.locale(), { month: 'short' });
      for (var m = 0; m < 12; m++) bars.push({ label: names.format(new Date(when.getFullYear(), m, 1)), seconds: 0 });
      Object.keys(daily).forEach(function (k) {
        if (k.slice(0, 5) === year + '-') {
          var i = Number(k.slice(5, 7)) - 1;
          if (i >= 0 && i < 12) bars[i].seconds += value(daily, k);
        }
      });
    }
    var sum = bars.reduce(function (a, b) { return a + b.seconds; }, 0);
    if (kind !== 'day') total = sum;
    return { total: total, bars: bars, note: kind === 'day' && sum < total - 0.5 };
  }

  function statsDialog() {
    sample(true);
    var d = dialog('Estatísticas de audição');
    var kind = 'day';
    function draw() {
      d.body.replaceChildren();
      var tabs = el('div', 'tabs');
      [['day', 'Dia'], ['month', 'Mês'], ['year', 'Ano']].forEach(function (k) {
        tabs.appendChild(App.button(tr(k[1]), kind === k[0] ? 'active' : '', function () { kind = k[0]; draw(); }));
      });
      d.body.appendChild(tabs);
      var v = statsView(kind, table(STATS_KEY), table(HOURS_KEY), new Date());
      d.body.appendChild(el('p', 'stats-total', tr('Tempo total') + ': ' + App.formatTime(v.total)));
      if (v.note) d.body.appendChild(el('p', 'stats-note', tr('O histórico anterior não inclui a hora.')));
      var top = Math.max(1, Math.max.apply(null, v.bars.map(function (b) { return b.seconds; })));
      var list = el('div', 'stats-bars');
      list.tabIndex = 0; // a scrolled list is reached and scrolled from the keyboard too
      v.bars.forEach(function (b) {
        var line = el('div', 'stats-row');
        line.appendChild(el('span', 'stats-label', b.label));
        var track = el('span', 'stats-track');
        var fill = el('span', 'stats-fill');
        // A property set from script, not markup, so the page's policy allows it.
        fill.style.width = Math.round(b.seconds / top * 100) + '%';
        track.appendChild(fill);
        line.appendChild(track);
        line.appendChild(el('span', 'stats-time', App.formatTime(b.seconds)));
        list.appendChild(line);
      });
      d.body.appendChild(list);
    }
    draw();
  }

  function install() {
    var a = App.audio();
    a.addEventListener('playing', function () { sample(false); sampler.playing = true; startSilence(); });
    ['pause', 'ended', 'waiting', 'seeking', 'emptied'].forEach(function (type) { a.addEventListener(type, stopSampling); });
    a.addEventListener('seeked', function () {
      if (!a.paused && a.readyState >= 3) { sample(false); sampler.playing = true; }
    });
    setInterval(function () { sample(false); }, 5000);
  }

  // ---------------------------------------------------------------- silence reduction
  var SILENCE_KEY = 'silence-general';
  var QUIET = 0.006;
  var silence = { graph: null, failed: false, began: 0, timer: 0 };

  // The podcast's own choice wins over the general switch.
  function silenceEnabled() {
    var cur = App.current();
    if (!cur || !cur.podcast) return false;
    var own = podcastOptions()[cur.podcast.feed];
    if (own && typeof own.silence === 'boolean') return own.silence;
    return LocalExtras.get(SILENCE_KEY, false) === true;
  }

  function startSilence() {
    if (!silenceEnabled()) return;
    if (!silence.graph && !silence.failed) {
      try {
        var Context = window.AudioContext || window.webkitAudioContext;
        var ctx = new Context();
        var source = ctx.createMediaElementSource(App.audio());
        var analyser = ctx.createAnalyser();
        analyser.fftSize = 1024;
        source.connect(analyser);
        analyser.connect(ctx.destination);
        silence.graph = { ctx: ctx, analyser: analyser, samples: new Float32Array(1024) };
      } catch (e) {
        silence.failed = true; // no audio analysis here: playback stays as it is
        return;
      }
    }
    if (!silence.graph) return;
    silence.graph.ctx.resume().catch(function () {});
    if (!silence.timer) silence.timer = setInterval(silenceTick, 120);
  }

  function silenceTick() {
    var a = App.audio();
    var g = silence.graph;
    if (!g || !silenceEnabled() || a.paused || a.readyState < 3 || a.seeking || g.ctx.state !== 'running') {
      endAcceleration();
      return;
    }
    g.analyser.getFloatTimeDomainData(g.samples);
    var sum = 0;
    for (var i = 0; i < g.samples.length; i++) sum += g.samples[i] * g.samples[i];
    var rms = Math.sqrt(sum / g.samples.length);
    if (rms >= QUIET) {
      endAcceleration();
      return;
    }
    var now = Date.now();
    if (!silence.began) silence.began = now;
    if (now - silence.began > 700) {
      var s = speed();
      accelerated = true;
      var fast = Math.max(s, Math.min(3, 2.5 * s));
      if (a.playbackRate !== fast) a.playbackRate = fast;
    }
  }

  function endAcceleration() {
    silence.began = 0;
    if (!accelerated) return;
    accelerated = false;
    syncSpeed();
  }

  return {
    speeds: SPEEDS.slice(),
    speed: speed,
    speedLabel: speedLabel,
    syncSpeed: syncSpeed,
    option: option,
    podcastSettings: podcastSettings,
    queuePersist: queuePersist,
    queueRestore: queueRestore,
    enqueue: enqueue,
    queueMenu: queueMenu,
    queueDialog: queueDialog,
    chapters: chapters,
    markers: markers,
    controls: controls,
    install: install,
    settingsPanel: settingsPanel,
    statsDialog: statsDialog,
    addListened: addListened,
    statsView: statsView,
    sample: sample,
    silenceTick: silenceTick
  };
})();
