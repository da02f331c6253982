'use strict';
// The pages with a large library: the podcast page of a 10,000-episode feed and the home page
// with 200 subscriptions, timed in Debian's chromium (playwright-core) against the test
// harness, beside fetching the JSON those pages are drawn from. Run by bench/ui_bench.sh.
//   node bench/ui_bench.js [runs, default 7]
const { spawn } = require('node:child_process');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const readline = require('node:readline');

const ROOT = path.resolve(__dirname, '..');
const BUILD = process.env.KELVANE_BUILD || path.join(ROOT, 'build', 'default');
// Chromium and the page set-up of the browser journeys (outside artwork drawn locally).
const { launch, openPage } = require(path.join(ROOT, 'tests', 'ui', 'browser', 'support.js'));

const RUNS = Number(process.argv[2] || 7);
const EPISODES = 10000;
const SUBSCRIPTIONS = 200;
const LONG_FEED = 'https://feeds.test/longo.xml';
const SAMPLE_FEEDS = ['ciencia', 'historia', 'tecnologia'];
const TARGET = 2;

// The harness with a long feed of EPISODES items; resolves with its entry address.
async function startHarness() {
  const dataDir = fs.mkdtempSync(path.join(os.tmpdir(), 'kelvane-ui-bench-'));
  const bin = path.join(BUILD, 'testing', 'kelvane-harness');
  const child = spawn(bin, ['--data-dir', dataDir, '--no-audio', '--long-episodes', String(EPISODES)],
    { stdio: ['ignore', 'pipe', 'pipe'], env: Object.assign({}, process.env, { XDG_CACHE_HOME: dataDir }) });
  let stderr = '';
  child.stderr.on('data', (d) => { stderr += d; });
  const entry = await new Promise((resolve, reject) => {
    readline.createInterface({ input: child.stdout }).once('line', resolve);
    child.once('exit', (code) => reject(new Error(bin + ' exited with ' + code + '\n' + stderr)));
  });
  child.removeAllListeners('exit');
  return {
    entry, origin: new URL(entry).origin,
    stop() {
      child.kill('SIGTERM');
      return new Promise((r) => child.once('exit', r)).then(() => fs.rmSync(dataDir, { recursive: true, force: true }));
    }
  };
}

// Requests with the pages' session cookie, as node sees the service.
async function session(service) {
  const first = await fetch(service.entry, { redirect: 'manual' });
  const cookie = (first.headers.get('set-cookie') || '').split(';')[0];
  return {
    async get(route) {
      const res = await fetch(service.origin + '/api/' + route, { headers: { cookie } });
      const body = await res.text();
      if (res.status !== 200) throw new Error(route + ': ' + res.status + ' ' + body);
      return body;
    },
    async post(route, data) {
      const res = await fetch(service.origin + '/api/' + route, {
        method: 'POST', headers: { cookie, origin: service.origin, 'content-type': 'application/json' }, body: JSON.stringify(data)
      });
      const body = await res.text();
      if (res.status !== 200) throw new Error(route + ': ' + res.status + ' ' + body);
      return JSON.parse(body);
    }
  };
}

// 200 subscriptions: the long feed and 199 addresses of the sample feeds (the publisher
// ignores the query, so the start-up refresh reads real feeds); 200 of the long feed's
// episodes with listening history (started, a quarter finished), so that the rows carry badges;
// past the first run's interests dialog, as a library of that size would be.
async function seed(api, long) {
  await api.post('settings', { onboarded: true });
  const podcast = Object.assign({}, long.podcast, { feed: LONG_FEED });
  await api.post('subscription', { podcast, on: true });
  for (let i = 1; i < SUBSCRIPTIONS; i++) {
    const slug = SAMPLE_FEEDS[i % SAMPLE_FEEDS.length];
    await api.post('subscription', {
      podcast: { title: 'Podcast ' + i, feed: 'https://feeds.test/' + slug + '.xml?n=' + i, artwork: 'https://feeds.test/art/' + slug + '.png', author: 'Autor ' + i },
      on: true
    });
  }
  for (let i = 0; i < 200; i++) {
    const { key } = await api.post('entry', { podcast, episode: long.episodes[i], op: 'play', on: true });
    await api.post('progress', { key, position: 30 + i, duration: 1800, done: i % 4 === 0 });
  }
}

async function timeNode(fn) {
  const t0 = performance.now();
  await fn();
  return performance.now() - t0;
}

// In the page: waits until `test` holds for #content (checked after each change of it), then
// for the next frame to be painted. Times are the page's performance.now().
function pageHelpers() {
  window.__bench = {
    until(test) {
      return new Promise((resolve) => {
        const done = () => {
          const dom = performance.now();
          requestAnimationFrame(() => setTimeout(() => resolve({ dom, painted: performance.now() }), 0));
        };
        const root = () => document.getElementById('content');
        if (root() && test()) return done();
        const mo = new MutationObserver(() => {
          if (root() && test()) { mo.disconnect(); done(); }
        });
        mo.observe(document, { childList: true, subtree: true });
      });
    },
    feedShown() {
      return !!document.querySelector('#content .feed-head') && !!document.querySelector('#content .rows .row');
    },
    homeShown() {
      const h1 = document.querySelector('#content > .page-head h1');
      return !!h1 && h1.textContent === 'Início' && document.querySelectorAll('#content .section').length >= 2 &&
        !!document.querySelector('#content .rows .row');
    }
  };
  // A whole load of the page: from the navigation's start (time 0) to the home rows, and to
  // the end of the page's first library request (the data those rows are drawn from).
  window.__homeLoaded = window.__bench.until(window.__bench.homeShown).then((t) => {
    const state = performance.getEntriesByType('resource').find((e) => new URL(e.name).pathname === '/api/state');
    return Object.assign(t, { state: state ? state.responseEnd : NaN });
  });
}

function stats(list) {
  const s = list.slice().sort((a, b) => a - b);
  return { min: s[0], median: s[Math.floor(s.length / 2)], max: s[s.length - 1] };
}

const rows = [];
function record(label, list) {
  const s = stats(list);
  rows.push({ label, s });
  return s;
}

function ms(x) { return x.toFixed(1).padStart(8); }

function printTable() {
  console.log('\n' + 'milliseconds'.padEnd(64) + '     min   median      max');
  for (const r of rows) console.log(r.label.padEnd(64) + ms(r.s.min) + ' ' + ms(r.s.median) + ' ' + ms(r.s.max));
}

async function main() {
  const service = await startHarness();
  let browser;
  try {
    const api = await session(service);
    const feedRoute = 'feed?url=' + encodeURIComponent(LONG_FEED);
    // The route reads and parses the feed on every request (no cache); the first request
    // after the start also opens the connection to the publisher.
    let body;
    const cold = await timeNode(async () => { body = await api.get(feedRoute); });
    const long = JSON.parse(body);
    if (long.episodes.length !== EPISODES) throw new Error('the long feed has ' + long.episodes.length + ' episodes');
    console.log('long feed: ' + long.episodes.length + ' episodes, ' + (body.length / 1048576).toFixed(1) + ' MiB of JSON');
    await seed(api, long);
    const state = JSON.parse(await api.get('state')).state;
    console.log('library: ' + Object.keys(state.subscriptions).length + ' subscriptions, ' +
      Object.keys(state.entries).length + ' entries');

    const nodeFeed = [];
    const nodeState = [];
    for (let i = 0; i < RUNS; i++) {
      nodeFeed.push(await timeNode(() => api.get(feedRoute)));
      nodeState.push(await timeNode(() => api.get('state')));
    }

    browser = await launch();
    const { page } = await openPage(browser, null);
    // The start-up refresh reads every subscription; measurements wait until it is over.
    let refreshes = 0;
    page.on('request', (r) => { if (r.url().includes('/api/refresh')) refreshes++; });
    const settled = (r) => { if (r.url().includes('/api/refresh')) refreshes--; };
    page.on('requestfinished', settled);
    page.on('requestfailed', settled);
    const quiet = async () => {
      await page.waitForTimeout(50);
      while (refreshes > 0) await page.waitForTimeout(50);
    };
    await page.addInitScript(pageHelpers);
    const loads = [];
    const loadDom = [];
    const loadState = [];
    await page.goto(service.entry);
    for (let i = 0; i <= RUNS; i++) {
      if (i > 0) await page.reload();
      const t = await page.evaluate(() => window.__homeLoaded);
      if (i > 0) { loads.push(t.painted); loadDom.push(t.dom); loadState.push(t.state); }  // the first load fills chromium's caches
      await quiet();
    }

    const pageFeed = [];
    const pageState = [];
    for (let i = 0; i < RUNS; i++) {
      pageFeed.push(await page.evaluate(async (route) => {
        const t0 = performance.now();
        await (await fetch('/api/' + route)).json();
        return performance.now() - t0;
      }, feedRoute));
      pageState.push(await page.evaluate(async () => {
        const t0 = performance.now();
        await (await fetch('/api/state')).json();
        return performance.now() - t0;
      }));
    }

    // The podcast page, opened by its address in the search box (the same openFeed a card
    // calls), from home, and back to home by its button; then again, with "Mostrar mais
    // episódios" once before going back (home then replaces 300 rows).
    const openFeed = () => page.evaluate(async (url) => {
      const t0 = performance.now();
      document.getElementById('search-input').value = url;
      document.getElementById('global-search').requestSubmit();
      const r = await window.__bench.until(window.__bench.feedShown);
      const shown = document.querySelectorAll('#content .rows .row').length;
      if (shown !== 150) throw new Error('the podcast page shows ' + shown + ' rows');
      return { dom: r.dom - t0, painted: r.painted - t0 };
    }, LONG_FEED);
    const goHome = () => page.evaluate(async () => {
      const t0 = performance.now();
      document.querySelector('#nav [data-view="home"]').click();
      const r = await window.__bench.until(window.__bench.homeShown);
      return { dom: r.dom - t0, painted: r.painted - t0 };
    });
    const open = [];
    const openDom = [];
    const more = [];
    const home = [];
    const homeDom = [];
    const homeAfterMore = [];
    for (let i = 0; i < RUNS; i++) {
      const t = await openFeed();
      open.push(t.painted);
      openDom.push(t.dom);
      await quiet();
      const h = await goHome();
      home.push(h.painted);
      homeDom.push(h.dom);
      await quiet();
      await openFeed();
      more.push(await page.evaluate(async () => {
        const t0 = performance.now();
        const button = [...document.querySelectorAll('#content button')].find((b) => b.textContent === 'Mostrar mais episódios');
        button.click();
        const r = await window.__bench.until(() => document.querySelectorAll('#content .rows .row').length === 300);
        return r.painted - t0;
      }));
      await quiet();
      homeAfterMore.push((await goHome()).painted);
      await quiet();
    }

    record('GET /api/feed, 10,000 episodes, from node: first (cold)', [cold]);
    record('GET /api/feed from node (warm)', nodeFeed);
    const feedBase = record('GET /api/feed + json() in the page (baseline)', pageFeed);
    record('podcast page: search submit -> 150 rows in the DOM', openDom);
    const feedPage = record('podcast page: search submit -> 150 rows painted', open);
    record('podcast page: "Mostrar mais episódios" -> 300 rows painted', more);
    record('GET /api/state from node', nodeState);
    const stateBase = record('GET /api/state + json() in the page (baseline)', pageState);
    record('home: "Início" button -> sections in the DOM', homeDom);
    const homeNav = record('home: "Início" button -> sections painted', home);
    const homeNavMore = record('home: "Início" button after 300 rows -> sections painted', homeAfterMore);
    const loadBase = record('home: page load -> its /api/state received (baseline)', loadState);
    record('home: page load (navigation start) -> sections in the DOM', loadDom);
    const homeLoad = record('home: page load (navigation start) -> sections painted', loads);
    printTable();
    console.log('\nratios of medians (target < ' + TARGET + 'x):');
    const ratio = (label, a, b) => {
      const r = a.median / b.median;
      console.log('  ' + label.padEnd(60) + r.toFixed(2) + 'x' + (r < TARGET ? '  ok' : '  MISSED'));
    };
    ratio('podcast page / its feed fetched in the page', feedPage, feedBase);
    ratio('home by its button / the state fetched in the page', homeNav, stateBase);
    ratio('the same after 300 rows / the state fetched in the page', homeNavMore, stateBase);
    ratio('home page load / the same load until its /api/state arrived', homeLoad, loadBase);
  } finally {
    if (browser) await browser.close();
    await service.stop();
  }
}

main().catch((e) => { console.error(e); process.exitCode = 1; });
