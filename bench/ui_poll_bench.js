'use strict';
// The pages' 3-second library poll with a 10,000-entry library, in Debian's chromium: the
// main thread's busy time (Chrome's TaskDuration) around each poll while the library stays unchanged
// (the poll's conditional read answers 304), beside the same while node changes one entry
// between polls (every poll reads and parses the whole state, as every poll did before).
// Run by bench/ui_bench.sh after the pages' bench, or alone:
//   node bench/ui_poll_bench.js [polls per run, default 7]
const { spawn, execFileSync } = require('node:child_process');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const readline = require('node:readline');

const ROOT = path.resolve(__dirname, '..');
const BUILD = process.env.KELVANE_BUILD || path.join(ROOT, 'build', 'default');
const { launch, openPage } = require(path.join(ROOT, 'tests', 'ui', 'browser', 'support.js'));
const POLLS = Number(process.argv[2] || 7);
const ENTRIES = 10000;
const POLL_MS = 3000;

async function startService() {
  const dataDir = fs.mkdtempSync(path.join(os.tmpdir(), 'kelvane-poll-bench-'));
  execFileSync('python3', [path.join(ROOT, 'bench', 'service_library.py'), 'make', dataDir, String(ENTRIES)]);
  const bin = path.join(BUILD, 'app', 'kelvane-podcasts');
  const env = Object.assign({}, process.env, { XDG_CACHE_HOME: dataDir });
  delete env.DISPLAY;
  delete env.WAYLAND_DISPLAY;
  const child = spawn(bin, ['--serve-only', '--data-dir', dataDir], { stdio: ['ignore', 'pipe', 'pipe'], env });
  const entry = await new Promise((resolve, reject) => {
    readline.createInterface({ input: child.stdout }).once('line', resolve);
    child.once('exit', (code) => reject(new Error(bin + ' exited with ' + code)));
  });
  child.removeAllListeners('exit');
  const origin = new URL(entry).origin;
  const cookie = 'kelvane_session=' + new URL(entry).searchParams.get('t');
  return {
    entry, origin, dataDir,
    post(route, data) {
      return fetch(origin + '/api/' + route, {
        method: 'POST', headers: { cookie, origin, 'content-type': 'application/json' }, body: JSON.stringify(data)
      });
    },
    stop() {
      child.kill('SIGTERM');
      return new Promise((r) => child.once('exit', r)).then(() => fs.rmSync(dataDir, { recursive: true, force: true }));
    }
  };
}

function stats(list) {
  const s = list.slice().sort((a, b) => a - b);
  return { min: s[0], median: s[Math.floor(s.length / 2)], max: s[s.length - 1] };
}

async function main() {
  const service = await startService();
  let browser;
  try {
    const key = Object.keys(JSON.parse(fs.readFileSync(path.join(service.dataDir, 'library.json'), 'utf8')).entries)[0];
    browser = await launch();
    const { page } = await openPage(browser, null);
    const cdp = await page.context().newCDPSession(page);
    await cdp.send('Performance.enable');
    const busy = async () => (await cdp.send('Performance.getMetrics')).metrics.find((m) => m.name === 'TaskDuration').value * 1000;
    const polls = [];
    page.on('response', (r) => { if (new URL(r.url()).pathname === '/api/state') polls.push(r.status()); });
    await page.goto(service.entry);
    await page.waitForSelector('#content .page-head h1');
    await page.waitForTimeout(2 * POLL_MS);

    // Main-thread time over a window of about 0.8 s holding one poll: from shortly before
    // the next poll is due (the polls come every 3 s) until its reply is read and drawn.
    async function sample(change) {
      const out = [];
      for (let i = 0; i < POLLS; i++) {
        const seen = polls.length;
        while (polls.length === seen) await page.waitForTimeout(20);
        if (change) await service.post('progress', { key, position: 100 + i + Math.random(), duration: 3600 });
        await page.waitForTimeout(POLL_MS - 500);
        const before = await busy();
        const next = polls.length;
        while (polls.length === next) await page.waitForTimeout(20);
        await page.waitForTimeout(300);  // the reply's reading, parsing and drawing
        out.push({ ms: (await busy()) - before, status: polls[polls.length - 1] });
      }
      return out;
    }
    const unchanged = await sample(false);
    const changed = await sample(true);
    const show = (label, list) => {
      const s = stats(list.map((x) => x.ms));
      const statuses = [...new Set(list.map((x) => x.status))].join('/');
      console.log(label.padEnd(58) + s.median.toFixed(1).padStart(8) + ' (' + s.min.toFixed(1) + '-' + s.max.toFixed(1) + ')  replies ' + statuses);
      return s;
    };
    console.log('\nmain-thread time per 3-second poll, ' + ENTRIES + ' entries, milliseconds: median (min-max) of ' + POLLS);
    const u = show('library unchanged (conditional read)', unchanged);
    show('baseline: library changed before each poll (whole read)', changed);
    console.log('target: unchanged under 5 ms: ' + (u.median < 5 ? 'ok' : 'MISSED'));
  } finally {
    if (browser) await browser.close();
    await service.stop();
  }
}

main().catch((e) => { console.error(e); process.exitCode = 1; });
