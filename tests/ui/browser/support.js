'use strict';
// Shared pieces of the browser journeys: the service under test, Debian's chromium driven by
// playwright-core, and a page that records every console error, page error and
// content-security-policy violation so that each journey can fail on them.
const assert = require('node:assert/strict');
const { spawn, execFileSync } = require('node:child_process');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const readline = require('node:readline');
const test = require('node:test');
const { chromium } = require('playwright-core');

const ROOT = path.resolve(__dirname, '..', '..', '..');
const BUILD = process.env.KELVANE_BUILD || path.join(ROOT, 'build', 'default');
const ARTIFACTS = path.join(__dirname, '..', 'artifacts');

// The test harness (the real service wired to a fake publisher and directory) when it was
// built, else the plain application without its window.
function serviceCommand(dataDir, extra) {
  const harness = [path.join(BUILD, 'testing', 'kelvane-harness'), path.join(BUILD, 'testing', 'kelvane-test-harness')]
    .find((p) => fs.existsSync(p));
  if (harness) return { file: harness, args: ['--data-dir', dataDir].concat(extra || []), harness: true };
  return { file: path.join(BUILD, 'app', 'kelvane-podcasts'), args: ['--serve-only', '--data-dir', dataDir], harness: false };
}

// Starts the service on a fresh data folder; resolves once it printed its entry address.
// A fresh library opens the first-run interests dialog; journeys about other things start
// from a library that went through it, unless `firstRun` asks for the dialog. `args` are
// more options for the harness, `env` more environment.
async function startService(options) {
  const o = Object.assign({ firstRun: false, args: [], env: {} }, options || {});
  if (process.env.KELVANE_UI_ENTRY) return attach(process.env.KELVANE_UI_ENTRY);
  const dataDir = fs.mkdtempSync(path.join(os.tmpdir(), 'kelvane-ui-'));
  const cmd = serviceCommand(dataDir, o.args);
  const child = spawn(cmd.file, cmd.args, { stdio: ['pipe', 'pipe', 'pipe'], env: Object.assign({}, process.env, { XDG_CACHE_HOME: dataDir }, o.env) });
  let stderr = '';
  child.stderr.on('data', (d) => { stderr += d; });
  child.stdin.on('error', () => {}); // a service already gone reads no more controls
  // The harness answers each control line with one line, in order, after the entry address.
  const answers = [];
  let entered = false;
  const entry = await new Promise((resolve, reject) => {
    const timer = setTimeout(() => reject(new Error('no entry address from ' + cmd.file + '\n' + stderr)), 20000);
    const lines = readline.createInterface({ input: child.stdout });
    lines.on('line', (line) => {
      if (entered) {
        if (answers.length) answers.shift()(line);
        return;
      }
      const m = /(http:\/\/127\.0\.0\.1:\d+\/\?t=[0-9a-f]{64})/.exec(line);
      if (m) { entered = true; clearTimeout(timer); resolve(m[1]); }
    });
    child.on('exit', (code) => { clearTimeout(timer); reject(new Error(cmd.file + ' exited with ' + code + '\n' + stderr)); });
  });
  child.removeAllListeners('exit');
  const origin = new URL(entry).origin;
  const missing = await missingRoutes(entry);
  const bodies = await acceptsBodies(entry);
  if (!o.firstRun && bodies && !missing.includes('settings')) await onboard(entry);
  return {
    entry, origin, dataDir, harness: cmd.harness, child, missing, bodies,
    // Sends one control line to the harness ("publish …", "publisher stop|start"); resolves
    // on its "ok", rejects with its error.
    control(line) {
      if (!cmd.harness) return Promise.reject(new Error('the plain service has no controls'));
      return new Promise((resolve, reject) => {
        answers.push((answer) => (answer === 'ok' ? resolve() : reject(new Error(line + ': ' + answer))));
        child.stdin.write(line + '\n');
      });
    },
    async stop() {
      if (child.exitCode === null) {
        child.kill('SIGTERM');
        await new Promise((r) => { child.once('exit', r); setTimeout(r, 3000); });
        if (child.exitCode === null && child.signalCode === null) child.kill('SIGKILL');
      }
      fs.rmSync(dataDir, { recursive: true, force: true });
    }
  };
}

// A service someone already started (trying the pages by hand against a running copy).
async function attach(entry) {
  return {
    entry, origin: new URL(entry).origin, harness: true, missing: [], bodies: true, child: null, async stop() {},
    control: () => Promise.reject(new Error('an attached service takes no controls'))
  };
}

// Routes the pages call that this build of the service does not answer yet (other parts of
// the product add them). Their 404s are reported as diagnostics instead of failing a journey.
const PAGE_ROUTES = ['local-extras', 'search', 'feed', 'chapters', 'refresh', 'settings', 'media',
  'listening-sync', 'pair-status', 'exclude', 'opml'];
async function missingRoutes(entry) {
  const first = await fetch(entry, { redirect: 'manual' });
  const cookie = (first.headers.get('set-cookie') || '').split(';')[0];
  const origin = new URL(entry).origin;
  const missing = [];
  for (const route of PAGE_ROUTES) {
    // The media route answers an unknown episode with a plain 404 too; a POST tells them apart.
    const init = route === 'media' ? { method: 'POST', headers: { cookie, origin } } : { headers: { cookie } };
    const res = await fetch(origin + '/api/' + route, init);
    const text = await res.text();
    if (res.status === 404 && text.trim() === '404 page not found') missing.push(route);
  }
  return missing;
}

// Whether the service reads request bodies (a build that refuses them answers a plain
// "400 Bad Request" before any route sees the request).
async function acceptsBodies(entry) {
  const first = await fetch(entry, { redirect: 'manual' });
  const cookie = (first.headers.get('set-cookie') || '').split(';')[0];
  const origin = new URL(entry).origin;
  const res = await fetch(origin + '/api/cancel', {
    method: 'POST', headers: { cookie, origin, 'content-type': 'application/json' }, body: JSON.stringify({ key: 'x' })
  });
  return (res.headers.get('content-type') || '').startsWith('application/json');
}

async function onboard(entry) {
  const first = await fetch(entry, { redirect: 'manual' });
  const cookie = (first.headers.get('set-cookie') || '').split(';')[0];
  const origin = new URL(entry).origin;
  const res = await fetch(origin + '/api/settings', {
    method: 'POST', headers: { cookie, origin, 'content-type': 'application/json' }, body: JSON.stringify({ onboarded: true })
  });
  if (res.status !== 200) throw new Error('onboarding the test library failed: ' + res.status + ' ' + await res.text());
}

function chromiumPath() {
  return execFileSync('sh', ['-c', 'command -v chromium'], { encoding: 'utf8' }).trim();
}

function launch() {
  return chromium.launch({
    executablePath: chromiumPath(),
    args: ['--disable-background-networking', '--disable-component-update', '--no-first-run', '--disable-sync',
      '--autoplay-policy=no-user-gesture-required']
  });
}

// Artwork from outside hosts never leaves the machine: each address gets a drawn square.
function artwork(url) {
  let h = 0;
  for (const c of url) h = (h * 31 + c.charCodeAt(0)) >>> 0;
  const hue = h % 360;
  const svg = `<svg xmlns="http://www.w3.org/2000/svg" viewBox="0 0 120 120">` +
    `<defs><linearGradient id="g" x1="0" y1="0" x2="1" y2="1"><stop offset="0" stop-color="hsl(${hue},70%,58%)"/>` +
    `<stop offset="1" stop-color="hsl(${(hue + 50) % 360},65%,30%)"/></linearGradient></defs>` +
    `<rect width="120" height="120" fill="url(#g)"/><circle cx="84" cy="36" r="20" fill="#fff" fill-opacity=".28"/>` +
    `<path d="M18 96c18-28 36-28 54 0s30 14 36 0" fill="none" stroke="#fff" stroke-opacity=".5" stroke-width="7" stroke-linecap="round"/></svg>`;
  return svg;
}

// A page of its own context, with the problems it reports collected in `problems`.
async function openPage(browser, service, options) {
  const o = Object.assign({ width: 1350, height: 880, colorScheme: 'dark' }, options || {});
  const context = await browser.newContext({
    viewport: { width: o.width, height: o.height }, colorScheme: o.colorScheme, locale: 'pt-PT',
    permissions: ['clipboard-read', 'clipboard-write']
  });
  const problems = [];
  const allowed = (o.allow || []).slice();
  if (service && service.missing.length) {
    allowed.push(new RegExp('status of 404 .*"url":"[^"]*/api/(' + service.missing.join('|') + ')[?"]'));
  }
  const note = (text) => { if (!allowed.some((re) => re.test(text))) problems.push(text); };
  await context.addInitScript(() => {
    document.addEventListener('securitypolicyviolation', (e) => {
      console.error('CSP violation: ' + e.violatedDirective + ' ' + e.blockedURI);
    });
  });
  await context.route((url) => url.hostname !== '127.0.0.1', (route) => {
    const req = route.request();
    // Images, and the artwork the system media controls fetch.
    if (['image', 'other'].includes(req.resourceType())) return route.fulfill({ contentType: 'image/svg+xml', body: artwork(req.url()) });
    return route.abort();
  });
  const page = await context.newPage();
  page.on('console', (m) => { if (m.type() === 'error') note('console: ' + m.text() + ' @ ' + JSON.stringify(m.location())); });
  page.on('pageerror', (e) => note('page error: ' + e.message));
  page.on('dialog', (d) => { note('unexpected dialog: ' + d.message()); d.dismiss(); });
  if (service) {
    await page.goto(service.entry);
    await page.waitForSelector('#content .page-head, #content .empty');
  }
  return { page, context, problems };
}

async function screenshot(page, name) {
  fs.mkdirSync(ARTIFACTS, { recursive: true });
  await page.screenshot({ path: path.join(ARTIFACTS, name + '.png') });
}

// A state as it looks in both themes at 1350 and 560 px (`name`-scheme-width.png), checked for
// anything sticking out sideways, then back to dark at 1350 px.
const LOOKS = [['dark', 1350], ['light', 1350], ['dark', 560], ['light', 560]];
async function screenshotLooks(page, name) {
  for (const [scheme, width] of LOOKS) {
    await page.emulateMedia({ colorScheme: scheme });
    await page.setViewportSize({ width, height: 880 });
    await page.waitForFunction((s) => document.documentElement.dataset.theme === s, scheme);
    if (width < 570) await page.waitForFunction(() => document.getElementById('sidebar').getBoundingClientRect().right <= 0);
    await page.waitForTimeout(150);
    await assertNoOverflow(page, `${name}, ${scheme}, ${width} px`);
    await screenshot(page, `${name}-${scheme}-${width}`);
  }
  await page.emulateMedia({ colorScheme: 'dark' });
  await page.setViewportSize({ width: 1350, height: 880 });
}

// Nothing may stick out sideways: neither the page nor any row or heading, nor an open dialog.
async function assertNoOverflow(page, label) {
  const wide = await page.evaluate(() => {
    const out = [];
    const limit = document.documentElement.clientWidth;
    if (document.documentElement.scrollWidth > limit) out.push('page ' + document.documentElement.scrollWidth);
    document.querySelectorAll('#content .row, #content h1, #content .row-title, #content .section-head, #content .head-buttons')
      .forEach((n) => { if (n.getBoundingClientRect().right > limit + 1) out.push(n.className || n.tagName); });
    document.querySelectorAll('dialog[open]').forEach((d) => {
      const box = d.getBoundingClientRect();
      if (box.left < -1 || box.right > limit + 1 || d.scrollWidth > d.clientWidth + 1) out.push('dialog ' + (d.id || d.className));
    });
    return out;
  });
  assert.deepEqual(wide, [], label);
}

// axe-core over the page as it is now (open dialogs included): the violations of serious or
// critical impact, one line each, as "rule: target". The engine is handed to the page through
// the debugging protocol, which the page's content security policy does not govern.
const AXE = require('axe-core').source;
async function accessibilityProblems(page) {
  if (!(await page.evaluate(() => typeof window.axe === 'object'))) await page.evaluate(AXE);
  const violations = await page.evaluate(async () => {
    const found = await window.axe.run(document, { resultTypes: ['violations'] });
    return found.violations.map((v) => ({ id: v.id, impact: v.impact, targets: v.nodes.map((n) => n.target.join(' ')) }));
  });
  return violations.filter((v) => v.impact === 'serious' || v.impact === 'critical')
    .flatMap((v) => v.targets.map((t) => v.id + ': ' + t));
}

// Opens a podcast page from the search results' card with that title.
async function openPodcast(page, term, title) {
  await page.fill('#search-input', term);
  await page.press('#search-input', 'Enter');
  await page.locator('#content .card', { hasText: title }).locator('.card-open').click();
  await page.waitForFunction((t0) => document.querySelector('#content h1') &&
    document.querySelector('#content h1').textContent === t0 && document.querySelector('#content .row'), title);
}

// A request to the service with the page's session, as the pages make it.
async function call(page, route, body) {
  return page.evaluate(async ([r, b]) => {
    const res = await fetch('/api/' + r, b === undefined ? {} : { method: 'POST', headers: { 'Content-Type': 'application/json' }, body: JSON.stringify(b) });
    const text = await res.text();
    return { status: res.status, text };
  }, [route, body]);
}

// One browser and one service for a whole test file: started before its first journey,
// handed to `use`, and stopped after its last journey.
function sharedForFile(use, options) {
  let browser = null;
  let service = null;
  test.before(async () => {
    browser = await launch();
    service = await startService(options);
    use(browser, service);
  });
  test.after(async () => {
    if (browser) await browser.close();
    if (service) await service.stop();
  });
}

// Skips a journey (and returns true) when the service under test is not the harness, lacks
// one of `routes`, or, with `bodies`, does not read request bodies yet.
function skipUnless(t, service, routes, { bodies = false } = {}) {
  const missing = routes.filter((r) => service.missing.includes(r));
  if (!service.harness || (bodies && !service.bodies) || missing.length) {
    t.skip('waits for the test harness' + (missing.length ? ' and the routes ' + missing.join(', ') : ''));
    return true;
  }
  return false;
}

module.exports = {
  startService, launch, openPage, screenshot, screenshotLooks, call, assertNoOverflow, sharedForFile, skipUnless,
  accessibilityProblems, openPodcast, ARTIFACTS
};
