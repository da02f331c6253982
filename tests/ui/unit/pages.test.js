'use strict';
// The pages' pure functions, run in a bare script context (no document, so the shell does
// not start): formatting, escaping, the address rule, the listened share, translation.
const test = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const path = require('node:path');
const vm = require('node:vm');

const UI = path.join(__dirname, '..', '..', '..', 'app', 'ui');

function load(files, extra) {
  const ctx = vm.createContext(Object.assign({
    URL, TextEncoder, Intl, crypto: globalThis.crypto, console, Promise, setTimeout, clearTimeout
  }, extra || {}));
  for (const f of files) vm.runInContext(fs.readFileSync(path.join(UI, f), 'utf8'), ctx, { filename: f });
  return ctx;
}

const shell = load(['i18n.js', 'extras.js', 'app.js']);
const App = vm.runInContext('App', shell);

test('formatTime writes m:ss below an hour and h:mm:ss from one hour on', () => {
  const cases = [
    [0, '0:00'], [5.9, '0:05'], [65, '1:05'], [599, '9:59'], [3599, '59:59'], [3600, '1:00:00'],
    [3725.7, '1:02:05'], [604800, '168:00:00'], [-3, '0:00'], [NaN, '0:00'], [Infinity, '0:00'],
    ['abc', '0:00'], [null, '0:00'], [undefined, '0:00']
  ];
  for (const [input, want] of cases) assert.equal(App.formatTime(input), want, `formatTime(${input})`);
});

test('esc escapes the five markup characters and blanks missing values', () => {
  assert.equal(App.esc(`<b a="1">Tom & 'Jerry'</b>`), '&lt;b a=&quot;1&quot;&gt;Tom &amp; &#39;Jerry&#39;&lt;/b&gt;');
  assert.equal(App.esc('&amp;'), '&amp;amp;');
  assert.equal(App.esc(null), '');
  assert.equal(App.esc(undefined), '');
  assert.equal(App.esc(42), '42');
});

test('safeURL keeps only absolute https addresses, normalised', () => {
  const cases = [
    ['https://example.com/a.png', 'https://example.com/a.png'],
    ['HTTPS://Example.COM/a b.png', 'https://example.com/a%20b.png'],
    ['https://example.com', 'https://example.com/'],
    ['http://example.com/a.png', ''],
    ['javascript:alert(1)', ''],
    ['JaVaScRiPt:alert(1)', ''],
    ['data:image/png;base64,AAAA', ''],
    ['//example.com/a.png', ''],
    ['/logo.png', ''],
    ['logo.png', ''],
    ['', ''],
    [null, ''],
    [{ toString: () => 'https://x.test/' }, '']
  ];
  for (const [input, want] of cases) assert.equal(App.safeURL(input), want, `safeURL(${String(input)})`);
  assert.equal(App.art({ artwork: 'http://img.test/a.png' }), 'logo.png');
  assert.equal(App.art({ artwork: 'https://img.test/a.png' }), 'https://img.test/a.png');
  assert.equal(App.art(null), 'logo.png');
});

test('listenedPercent: 100 when completed, else a whole share clamped to 1..100, else none', () => {
  const cases = [
    [[0, 0, true], 100], [[10, 100, true], 100], [[30, 60, false], 50], [[59.9, 60, false], 99],
    [[0.1, 1000, false], 1], [[2000, 1000, false], 100], [[0, 100, false], null],
    [[10, 0, false], null], [[-5, 100, false], null], [[NaN, 100, false], null], [[undefined, 100, false], null]
  ];
  for (const [args, want] of cases) assert.equal(App.listenedPercent(...args), want, `listenedPercent(${args})`);
});

test('dateText shows "Sem data" for missing or invalid dates and a dated text otherwise', () => {
  for (const bad of [0, -1, NaN, null, undefined, 'x', 1e20]) assert.equal(App.dateText(bad), 'Sem data', `dateText(${bad})`);
  assert.match(App.dateText(Date.UTC(2024, 4, 17, 12)), /2024/);
});

test('hash is the lowercase hex SHA-256 of the UTF-8 bytes', async () => {
  assert.equal(await App.hash('abc'), 'ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad');
  assert.equal(await App.hash('ç'), require('node:crypto').createHash('sha256').update('ç', 'utf8').digest('hex'));
});

test('I18n.resolve follows the tag list, the Portuguese rule, the primary subtag and English last', () => {
  const I18n = vm.runInContext('I18n', shell);
  const cases = [
    ['de', 'fr-FR', 'de'], ['zh-Hans', '', 'zh-Hans'], ['pt-PT', 'en', 'pt-PT'],
    ['system', 'pt-BR', 'pt-PT'], ['system', 'PT', 'pt-PT'], ['system', 'fr-CA', 'fr'],
    ['system', 'ja', 'en'], ['system', 'de-AT', 'de'], ['system', 'zh-TW', 'zh-Hans'],
    ['system', 'en-GB', 'en'], ['system', '', 'pt-PT'], ['system', 'ar', 'ar'], ['xx', 'sv-FI', 'sv'],
    ['system', 'Hans', 'en']
  ];
  for (const [value, preferred, want] of cases) {
    assert.equal(I18n.resolve(value, preferred), want, `resolve(${value}, ${preferred})`);
  }
  assert.equal(I18n.tags.length, 30);
});

test('tr looks up the late additions, then the language, then English, then the source', () => {
  const ctx = load(['i18n.js'], { navigator: { languages: ['fr-CA'] } });
  const I18n = vm.runInContext('I18n', ctx);
  const tr = vm.runInContext('tr', ctx);
  I18n.tables.en = { 'Retomar ': 'Resume ', 'Início': 'Home', 'Tempo total': 'Total' };
  I18n.tables.de = { 'Início': 'Start' };
  I18n.tables.fr = { 'Início': 'Accueil' };
  I18n.late['Tempo total'] = 'Total time';

  assert.equal(I18n.locale(), 'pt-PT');
  assert.equal(tr('Início'), 'Início', 'Portuguese has no table');
  assert.equal(tr('Tempo total'), 'Tempo total', 'late additions are not for Portuguese');

  assert.equal(I18n.set('system'), 'fr', 'the platform language decides "system"');
  assert.equal(tr('Início'), 'Accueil');
  assert.equal(tr('Tempo total'), 'Total time', 'late additions come first');

  I18n.set('de');
  assert.equal(tr('Início'), 'Start');
  assert.equal(tr('Retomar '), 'Resume ', 'falls back to English, blanks kept');
  assert.equal(tr('Sem tradução nenhuma'), 'Sem tradução nenhuma', 'falls back to the source');
  assert.equal(tr(null), '');
});

// The queue window kept in the local extras, with a stand-in for the shell's player state.
function queueContext(items, currentIndex) {
  const writes = [];
  const playing = currentIndex === null ? null : { episode: items[currentIndex].episode, podcast: items[currentIndex].podcast };
  const fakeApp = {
    queue: () => items,
    current: () => playing,
    setQueue: (q) => { items = q; },
    api: async (route, body) => { if (body) writes.push(body); return {}; },
    toast: () => {},
    safeURL: App.safeURL,
    entryFor: () => null
  };
  const ctx = load(['extras.js'], { App: fakeApp, tr: (t) => t });
  return { ctx, writes, queue: () => items };
}

function item(i) {
  return {
    podcast: { title: 'P', feed: 'https://pub.test/p.xml', artwork: '', author: '' },
    episode: { id: 'e' + i, title: 'E' + i, url: `https://pub.test/e${i}.mp3`, date: i, duration: 60,
      description: 'long text', chapters: [{ start: 0, title: 'Início' }] }
  };
}

test('queuePersist keeps 15 items before the current one and 149 after, without chapters or text', async () => {
  const items = Array.from({ length: 400 }, (_, i) => item(i));
  const { ctx, writes } = queueContext(items, 100);
  const LocalExtras = vm.runInContext('LocalExtras', ctx);
  const PlayerV1 = vm.runInContext('PlayerV1', ctx);
  await LocalExtras.init();
  await PlayerV1.queuePersist();
  assert.equal(writes.length, 1);
  const saved = writes[0].value;
  assert.equal(writes[0].key, 'queue-v1');
  assert.equal(saved.length, 165);
  assert.equal(saved[0].episode.id, 'e85');
  assert.equal(saved[164].episode.id, 'e249');
  assert.equal(JSON.stringify(saved[0].episode.chapters), '[]');
  assert.equal(saved[0].episode.description, '');
  assert.equal(items[85].episode.description, 'long text', 'the live queue keeps its texts');

  await PlayerV1.queuePersist();
  assert.equal(writes.length, 1, 'an unchanged queue is not written again');
});

test('enqueue puts an episode right after the current one or at the end, once', async () => {
  const items = [item(0), item(1), item(2)];
  const q = queueContext(items, 1);
  const LocalExtras = vm.runInContext('LocalExtras', q.ctx);
  const PlayerV1 = vm.runInContext('PlayerV1', q.ctx);
  await LocalExtras.init();
  const ids = () => q.queue().map((x) => x.episode.id).join(',');
  PlayerV1.enqueue(item(5).podcast, item(5).episode, true);
  assert.equal(ids(), 'e0,e1,e5,e2');
  PlayerV1.enqueue(item(0).podcast, item(0).episode, false);
  assert.equal(ids(), 'e1,e5,e2,e0');
  PlayerV1.enqueue(item(1).podcast, item(1).episode, false);
  assert.equal(ids(), 'e1,e5,e2,e0', 'the current episode is left alone');
});

test('queueRestore takes the saved queue only when it holds the loaded episode, minus unsafe and dismissed items', async () => {
  const saved = [item(0), item(1), item(2), item(3)];
  saved[2].episode.url = 'http://pub.test/plain.mp3';
  const dismissedURL = saved[3].episode.url;
  const run = async (loaded) => {
    let queue = [loaded];
    const fakeApp = {
      queue: () => queue,
      current: () => loaded,
      setQueue: (q) => { queue = q; },
      api: async () => ({ 'queue-v1': saved }),
      toast: () => {},
      safeURL: App.safeURL,
      entryFor: (episode) => (episode.url === dismissedURL ? { dismissed: true } : null)
    };
    const ctx = load(['extras.js'], { App: fakeApp, tr: (t) => t });
    await vm.runInContext('LocalExtras', ctx).init();
    vm.runInContext('PlayerV1', ctx).queueRestore();
    return queue.map((x) => x.episode.id).join(',');
  };
  assert.equal(await run(item(1)), 'e0,e1', 'restored without the http and the dismissed items');
  assert.equal(await run(item(7)), 'e7', 'a queue without the loaded episode is not restored');
});

test('I18n.options lists "system" first, then every tag by its own name', () => {
  const ctx = load(['i18n.js'], { navigator: { languages: ['pt-PT'] } });
  const I18n = vm.runInContext('I18n', ctx);
  I18n.set('system');
  const options = I18n.options();
  assert.equal(options.length, 31);
  assert.equal(options[0].value, 'system');
  assert.equal(options[0].label, 'Igual ao sistema');
  assert.equal(options[1].label, 'Português (Portugal)');
  assert.equal(options.find((o) => o.value === 'de').label, 'Deutsch');
  assert.equal(options.find((o) => o.value === 'fr').label, 'Français');
});

test('titleOrder sorts subscription titles as the store does, in every script', () => {
  const table = JSON.parse(fs.readFileSync(path.join(__dirname, '..', '..', 'data', 'library', 'title_order.json'), 'utf8'));
  const sorted = table.sorted.slice().reverse().sort(App.titleOrder);
  assert.deepEqual(sorted, table.sorted);
  assert.equal(App.titleOrder('Ação', 'aÇÃO'), 0);
});

test('sortRows orders by date either way and breaks ties by identifier', () => {
  const row = (id, date) => ({ podcast: {}, episode: { id, date } });
  const rows = [row('b', 2), row('c', 1), row('a', 2), row('d', 3)];
  const ids = (order) => App.sortRows(rows, order).map((r) => r.episode.id).join(',');
  assert.equal(ids('oldest'), 'c,a,b,d');
  assert.equal(ids('newest'), 'd,a,b,c');
  assert.equal(ids('default'), 'd,a,b,c');
  assert.equal(rows[0].episode.id, 'b', 'the given list is left as it was');
});

function statsContext() {
  const writes = [];
  const fakeApp = { api: async (route, body) => { if (body) writes.push(body); return {}; }, toast: () => {} };
  const ctx = load(['extras.js'], { App: fakeApp, tr: (t) => t, I18n: { locale: () => 'pt-PT' } });
  return { LocalExtras: vm.runInContext('LocalExtras', ctx), PlayerV1: vm.runInContext('PlayerV1', ctx), writes };
}

test('listened seconds go to the local day and hour, and after midnight to the new date', () => {
  const { PlayerV1 } = statsContext();
  let t = PlayerV1.addListened({}, {}, new Date(2026, 0, 31, 23, 59, 58), 2);
  t = PlayerV1.addListened(t.daily, t.hourly, new Date(2026, 1, 1, 0, 0, 1), 1.5);
  t = PlayerV1.addListened(t.daily, t.hourly, new Date(2026, 1, 1, 0, 30, 0), 3);
  assert.deepEqual(JSON.parse(JSON.stringify(t.daily)), { '2026-01-31': 2, '2026-02-01': 4.5 });
  assert.deepEqual(JSON.parse(JSON.stringify(t.hourly)), { '2026-01-31-23': 2, '2026-02-01-00': 4.5 });
});

test('the sampler writes after 5 s of playing, a forced sample from 0.5 s, and a 40 s gap adds nothing', async () => {
  const handlers = {};
  const audio = { paused: false, readyState: 4, addEventListener: (type, fn) => { handlers[type] = fn; } };
  const writes = [];
  const fakeApp = {
    api: async (route, body) => { if (body) writes.push(body); return {}; }, toast: () => {}, audio: () => audio,
    state: () => ({ settings: { speed: 1 } }), current: () => null
  };
  const ctx = load(['extras.js'], { App: fakeApp, tr: (t) => t, I18n: { locale: () => 'pt-PT' }, setInterval: () => 0 });
  const LocalExtras = vm.runInContext('LocalExtras', ctx);
  const PlayerV1 = vm.runInContext('PlayerV1', ctx);
  await LocalExtras.init();
  PlayerV1.install();
  let now = new Date(2026, 5, 10, 14, 0, 0).getTime();
  ctx.now = () => now;
  vm.runInContext('Date.now = function () { return now(); };', ctx);
  const day = () => LocalExtras.get('stats-v1', {})['2026-06-10'] || 0;
  const at = (seconds, type) => { now += seconds * 1000; handlers[type](); };

  at(0, 'playing');
  PlayerV1.sample(false, now += 3000);
  assert.equal(day(), 0, '3 s stay in the accumulator');
  PlayerV1.sample(false, now += 2500);
  assert.equal(day(), 5.5);
  assert.equal(LocalExtras.get('stats-hours-101', {})['2026-06-10-14'], 5.5);
  PlayerV1.sample(false, now += 40000);
  at(0.3, 'pause');
  assert.equal(day(), 5.5, 'the 40 s gap is ignored and 0.3 s is below a forced write');
  at(0, 'playing');
  at(0.7, 'waiting');
  assert.equal(day(), 6.5, 'the forced sample writes the 0.3 s and 0.7 s');
  at(10, 'seeking');
  assert.equal(day(), 6.5, 'paused time adds nothing');
  await new Promise((r) => setTimeout(r, 0));
  assert.ok(writes.some((w) => w.key === 'stats-v1') && writes.some((w) => w.key === 'stats-hours-101'));
});

test('statsView builds 24 hours, the month\'s days and 12 months, with the missing-hours note', () => {
  const { PlayerV1 } = statsContext();
  const when = new Date(2024, 1, 10, 12);
  const daily = { '2024-02-10': 100, '2024-02-03': 50, '2024-07-01': 7, '2023-02-10': 999 };
  const hourly = { '2024-02-10-09': 30, '2024-02-10-12': 20 };
  const day = PlayerV1.statsView('day', daily, hourly, when);
  assert.equal(day.bars.length, 24);
  assert.equal(day.bars[9].label, '09:00');
  assert.equal(day.bars[9].seconds, 30);
  assert.equal(day.total, 100);
  assert.equal(day.note, true, 'hours add up to 50 of 100');
  assert.equal(PlayerV1.statsView('day', { '2024-02-10': 50.4 }, hourly, when).note, false);
  const month = PlayerV1.statsView('month', daily, hourly, when);
  assert.equal(month.bars.length, 29, 'February 2024 has 29 days');
  assert.equal(month.bars[2].seconds, 50);
  assert.equal(month.total, 150);
  const year = PlayerV1.statsView('year', daily, hourly, when);
  assert.equal(year.bars.length, 12);
  assert.equal(year.bars[1].seconds, 150);
  assert.equal(year.bars[6].seconds, 7);
  assert.equal(year.total, 157);
});

test('home picks alternate between the interests\' lists, skip subscribed and repeated feeds, and stop at 5', () => {
  const pod = (name) => ({ title: name, feed: `https://pub.test/${name}.xml` });
  const lists = {
    'Música': ['m1', 'shared', 'm3', 'm4'].map(pod),
    'Humor': ['h1', 'h2', 'shared', 'sub', 'h5'].map(pod),
    'História': ['x1'].map(pod)
  };
  const skip = (p) => p.title === 'sub';
  const titles = (interests) => App.pickSuggestions(interests, lists, skip).map((p) => p.title).join(',');
  assert.equal(titles(['Música', 'Humor']), 'm1,h1,shared,h2,m3');
  assert.equal(titles(['Humor', 'Música']), 'h1,m1,h2,shared,m3');
  assert.equal(titles(['História']), 'x1');
  assert.equal(titles(['Ciência']), '', 'an interest not loaded yet offers nothing');
  assert.equal(titles([]), '');
  const long = { 'Música': Array.from({ length: 60 }, (_, i) => pod('m' + i)).map((p, i) => (i < 55 ? Object.assign(p, { title: 'sub' }) : p)) };
  assert.equal(App.pickSuggestions(['Música'], long, skip).length, 5, 'skipped items do not use up the 50 places');
});

test('exclusion events: a podcast by its feed, an episode by its address without its long texts', () => {
  const podcast = { title: 'Rádio', feed: 'https://pub.test/r.xml', artwork: 'https://pub.test/r.png', author: 'A', collection: 'extra' };
  const episode = {
    id: 'g1', title: 'Um', url: 'https://pub.test/1.mp3', date: 5, link: 'https://pub.test/1', duration: 60,
    description: 'x'.repeat(40000), chapters: [{ start: 0, title: 'c' }], chaptersUrl: 'https://pub.test/c.json'
  };
  const plain = (v) => JSON.parse(JSON.stringify(v));
  const record = { title: 'Rádio', feed: 'https://pub.test/r.xml', artwork: 'https://pub.test/r.png', author: 'A' };
  assert.deepEqual(plain(App.exclusionEvent(podcast, null, '1')),
    { kind: 'excludePodcast', id: 'https://pub.test/r.xml', value: '1', podcast: record });
  assert.deepEqual(plain(App.exclusionEvent({ feed: 'https://pub.test/r.xml' }, undefined, '0')),
    { kind: 'excludePodcast', id: 'https://pub.test/r.xml', value: '0', podcast: { title: '', feed: 'https://pub.test/r.xml', artwork: '', author: '' } });
  const ep = plain(App.exclusionEvent(podcast, episode, '1'));
  assert.deepEqual(ep, {
    kind: 'excludeEpisode', id: 'https://pub.test/1.mp3', value: '1', podcast: record,
    episode: { id: 'g1', title: 'Um', url: 'https://pub.test/1.mp3', date: 5, link: 'https://pub.test/1', duration: 60 }
  });
  assert.ok(JSON.stringify(ep).length < 32768, 'fits the route\'s body limit whatever the description');
  assert.equal(episode.description.length, 40000, 'the episode shown stays whole');
});

test('withoutExcluded drops exactly the excluded episode addresses', () => {
  const row = (url) => ({ podcast: { feed: 'https://pub.test/r.xml' }, episode: { url } });
  const rows = ['https://pub.test/1.mp3', 'https://pub.test/2.mp3', 'https://pub.test/3.mp3'].map(row);
  const urls = (list) => list.map((r) => r.episode.url.slice(-5));
  assert.deepEqual(urls(App.withoutExcluded(rows, { 'https://pub.test/2.mp3': { kind: 'excludeEpisode' } })), ['1.mp3', '3.mp3']);
  assert.deepEqual(urls(App.withoutExcluded(rows, {})), ['1.mp3', '2.mp3', '3.mp3']);
  assert.deepEqual(urls(App.withoutExcluded(rows, undefined)), ['1.mp3', '2.mp3', '3.mp3']);
});

test('podcast options: the last override removed drops the podcast; equal values and failed writes', async () => {
  const writes = [];
  let fail = false;
  const fakeApp = {
    api: async (route, body) => {
      if (!body) return { 'podcast-options': { 'https://pub.test/a.xml': { speed: 1.5 } } };
      writes.push(JSON.parse(JSON.stringify(body)));
      if (fail) throw new Error('down');
      return {};
    },
    toast: (text) => writes.push({ toast: text }),
    current: () => null, audio: () => ({}), state: () => ({ settings: { speed: 1 } }), updatePlayer: () => {}
  };
  const ctx = load(['extras.js'], { App: fakeApp, tr: (t) => t, I18n: { locale: () => 'pt-PT' } });
  const LocalExtras = vm.runInContext('LocalExtras', ctx);
  const PlayerV1 = vm.runInContext('PlayerV1', ctx);
  const options = () => JSON.parse(JSON.stringify(LocalExtras.get('podcast-options', {})));
  await LocalExtras.init();

  assert.equal(await PlayerV1.option('https://pub.test/a.xml', 'auto', false), true);
  assert.deepEqual(options(), { 'https://pub.test/a.xml': { speed: 1.5, auto: false } });
  await PlayerV1.option('https://pub.test/a.xml', 'auto', false);
  assert.equal(writes.length, 1, 'the same value again sends nothing');
  await PlayerV1.option('https://pub.test/a.xml', 'speed', null);
  await PlayerV1.option('https://pub.test/a.xml', 'auto', null);
  assert.deepEqual(options(), {});
  assert.deepEqual(writes[writes.length - 1], { key: 'podcast-options', value: {} });

  fail = true;
  assert.equal(await PlayerV1.option('https://pub.test/b.xml', 'silence', true), false);
  assert.deepEqual(writes[writes.length - 1], { toast: 'Não foi possível guardar a preferência local.' });
  assert.equal(LocalExtras.get('podcast-options', 'gone'), 'gone', 'the failed key leaves the client copy');
});
